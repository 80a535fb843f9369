#!/bin/sh
# Builds do not depend on their folder: one shipped library, configured as
# the Debian package configures it (debian/rules, without its tests) with its
# flags, is built from copies of the source in two folders of different names
# and lengths, side by side, and the two staged files are the same byte for
# byte.
#   build-folder-test.sh <source dir> <work dir> [<target> [<jobs>]]
set -eu
src=$1 work=$2 target=${3:-qvplatform} jobs=${4:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
# a compiler cache could hand the second build the first one's objects
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
obj=obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
file=stage/bin/lib/lib$target.so
one="$work/a/movelyn" two="$work/folder-of-another-length/b/movelyn"

build() {  # <tree>: configured by debian/rules, then <target> built (at the
           # lowest priority: the suite's timed end-to-end tests run beside it)
  (cd "$1" && DH_OPTIONS=--buildsystem=cmake+ninja DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
     nice -n 19 debian/rules override_dh_auto_configure >"$1.log" 2>&1) &&
    nice -n 19 cmake --build "$1/$obj" -j "$jobs" --target "$target" >>"$1.log" 2>&1
}
rm -rf "$work"
for tree in "$one" "$two"; do
  sh "$here/copy-source.sh" "$src" "$tree"
done
status=0
build "$one" & first=$!
build "$two" || status=$?
wait "$first" || status=$?
for tree in "$one" "$two"; do
  [ -f "$tree/$obj/$file" ] || { tail -n 40 "$tree.log"; fail "no $file in $tree (status $status)"; }
done
if ! cmp "$one/$obj/$file" "$two/$obj/$file"; then
  for f in "$one/$obj/$file" "$two/$obj/$file"; do
    echo "$f:"
    readelf -nd "$f" | grep -E 'RUNPATH|RPATH|Build ID'
  done
  fail "lib$target.so depends on the folder it was built in"
fi
echo "lib$target.so built in two folders: $(wc -c <"$one/$obj/$file") bytes, the same: passed"
rm -rf "$work"
