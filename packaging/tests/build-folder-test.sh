#!/bin/sh
# Builds do not depend on their folder: a shipped library as the Debian
# package's build staged it (deb-build.sh keeps it) is built again from a
# copy of the source in a folder of another name and length, configured as
# the package configures it (debian/rules, here without its tests) with its
# flags, and the two files are the same byte for byte. The build needs
# nothing of the package's, so it runs beside it; the comparison follows both.
# Both skip (77) where the folders are not mapped out of the files: a path
# with a character that dpkg-buildflags leaves out of its mapping, but for a
# space, which debian/rules maps itself.
#   build-folder-test.sh build <source dir> <work dir> lib<name>.so[.<version>] [<jobs>]
#   build-folder-test.sh compare <work dir> <the package build's staged lib<name>.so[.<version>]>
set -eu
mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
. "$here/deadline.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
obj=obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
# dpkg-buildflags maps a build folder out of the files (-ffile-prefix-map)
# only where its path holds none but these characters; debian/rules adds the
# mapping where a space is the only other one
mapped() {  # <folder>...
  for f; do
    case $f in *[!-+:.0-9a-zA-Z~/_\ ]*)
      echo "SKIP: the build folder $f is not mapped out of the files (a character beyond" \
        "[-+:.0-9a-zA-Z~/_ ] in its path): built there, they name it"
      exit 77 ;;
    esac
  done
}
case $mode in
  build)
    src=$1 work=$2 name=$3 jobs=${4:-$(nproc)}
    target=${name#lib}
    target=${target%%.so*}
    tree="$work/a-folder-of-another-length/movelyn"
    mapped "$tree"
    # a compiler cache could hand this build objects of another folder
    unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
    rm -rf "$work"
    sh "$here/copy-source.sh" "$src" "$tree"
    : >"$work/build.log"
    # at the priority of the tests beside it: a lower one starves on a full
    # machine past its time-out
    within "$work/build.log" "the configure in $tree" env -C "$tree" DH_OPTIONS=--buildsystem=cmake+ninja \
      DEB_BUILD_OPTIONS="nocheck parallel=$jobs" debian/rules override_dh_auto_configure ||
      { [ $? -eq 124 ] || tail -n 40 "$work/build.log"; fail "configure in $tree"; }
    within "$work/build.log" "the build of $target in $tree" cmake --build "$tree/$obj" -j "$jobs" \
      --target "$target" || { [ $? -eq 124 ] || tail -n 40 "$work/build.log"; fail "build of $target in $tree"; }
    built="$tree/$obj/stage/bin/lib/$name"
    [ -f "$built" ] || fail "no $built"
    # only the file stays, for the comparison
    mv "$built" "$work/$name"
    echo "$tree/$obj/stage/bin/lib/$name" >"$work/$name.from"
    rm -rf "$work/a-folder-of-another-length"
    echo "$name built in $tree: $(wc -c <"$work/$name") bytes"
    ;;
  compare)
    work=$1 reference=$2
    # the package build's folder (deb-build.sh)
    mapped "$work/a-folder-of-another-length/movelyn" "$(dirname "$(dirname "$reference")")/movelyn"
    name=$(basename "$reference")
    built="$work/$name"
    [ -f "$reference" ] || fail "no $reference"
    [ -f "$built" ] || fail "no $built (the build in another folder: build-folder-test.sh build)"
    from=$(cat "$work/$name.from")
    if ! cmp "$reference" "$built"; then
      for f in "$reference" "$built"; do
        echo "$f:"
        readelf -nd "$f" | grep -E 'RUNPATH|RPATH|Build ID'
      done
      fail "$name depends on the folder it was built in"
    fi
    echo "$name of the package build and built again as $from: $(wc -c <"$built") bytes, the same: passed"
    rm -rf "$work"
    ;;
  *) fail "mode build or compare, not $mode" ;;
esac
