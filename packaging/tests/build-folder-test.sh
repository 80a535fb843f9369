#!/bin/sh
# Builds do not depend on their folder: a shipped library as the Debian
# package's build staged it (deb-build.sh keeps it) is built again from a
# copy of the source in a folder of another name and length, configured as
# the package configures it (debian/rules, here without its tests) with its
# flags, and the two files are the same byte for byte.
#   build-folder-test.sh <source dir> <work dir> <the package build's staged lib<name>.so[.<version>]> [<jobs>]
set -eu
src=$1 work=$2 reference=$3 jobs=${4:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$reference" ] || fail "no $reference"
name=$(basename "$reference")
target=${name#lib}
target=${target%%.so*}
# a compiler cache could hand this build objects of another folder
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
obj=obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
tree="$work/a-folder-of-another-length/movelyn"

rm -rf "$work"
sh "$here/copy-source.sh" "$src" "$tree"
# below the timed end-to-end tests beside it, yet not so low that a loaded
# machine starves it past its time-out
(cd "$tree" && DH_OPTIONS=--buildsystem=cmake+ninja DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
   nice -n 5 debian/rules override_dh_auto_configure >"$work/build.log" 2>&1) ||
  { tail -n 40 "$work/build.log"; fail "configure in $tree"; }
nice -n 5 cmake --build "$tree/$obj" -j "$jobs" --target "$target" >>"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "build of $target in $tree"; }
built="$tree/$obj/stage/bin/lib/$name"
if ! cmp "$reference" "$built"; then
  for f in "$reference" "$built"; do
    echo "$f:"
    readelf -nd "$f" | grep -E 'RUNPATH|RPATH|Build ID'
  done
  fail "$name depends on the folder it was built in"
fi
echo "$name of the package build and built again in $tree: $(wc -c <"$built") bytes, the same: passed"
rm -rf "$work"
