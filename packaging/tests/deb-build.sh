#!/bin/sh
# The Debian packages as dpkg-buildpackage makes them, from a clean copy of
# the source tree (copy-source.sh), into <out>: the source package (.dsc and
# its tarball, for lintian), the .deb and .ddeb files, the .changes and
# .buildinfo, build.log, and the build's staged framework library in stage/
# (which build-folder-test.sh builds again in another folder).
#   deb-build.sh <source dir> <out> [<jobs>]
set -eu
source=$1 out=$2 jobs=${3:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/deadline.sh"
rm -rf "$out"
sh "$here/copy-source.sh" "$source" "$out/movelyn"
# the build's command, in a folder of any name
set -- dpkg-buildpackage -b -us -uc
hide="$here/without-test-packages.sh" control="$out/movelyn/debian/control"
if sh "$hide" --keep-build-depends "$control" true >/dev/null 2>&1; then
  set -- sh "$hide" --keep-build-depends "$control" "$@"
else
  echo "the test packages cannot be hidden here: built with them in sight"
fi
(cd "$out" && dpkg-source -b movelyn) >"$out/source.log" 2>&1 ||
  { cat "$out/source.log"; echo "FAIL: dpkg-source" >&2; exit 1; }
start=$(date +%s)
status=0
: >"$out/build.log"
# below the timed end-to-end tests beside it, yet not so low that a loaded
# machine starves it past its time-out
within "$out/build.log" dpkg-buildpackage env -C "$out/movelyn" DEB_BUILD_OPTIONS="parallel=$jobs" nice -n 5 "$@" ||
  status=$?
echo "dpkg-buildpackage with $jobs jobs: $(($(date +%s) - start)) s, status $status"
# the one build of the shipped code with gcc (the suite's is clang's): a
# warning of the compiler in our own files fails here, as -Werror would
# (debian/rules keeps warnings no errors for a packager's newer compiler);
# one placed in a system header is the optimiser's guess inside the
# standard library, as gcc 12's -Warray-bounds in std::string
if [ "$status" -eq 0 ] && grep -E "^$out/movelyn/[^ :]+:[0-9]+:([0-9]+:)? warning: " "$out/build.log"; then
  echo "FAIL: the compiler warned in the package build" >&2
  status=1
fi
if [ "$status" -eq 0 ]; then
  mkdir "$out/stage"
  # the file itself, named by its full version (the others are its links)
  cp "$out/movelyn/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)"/stage/bin/lib/libQuoveraSDKembedded.so.*.*.* \
    "$out/stage/" || status=$?
fi
rm -rf "$out/movelyn"
[ "$status" -eq 0 ] || { [ "$status" -eq 124 ] || tail -n 80 "$out/build.log"; echo "FAIL: dpkg-buildpackage" >&2; exit 1; }
ls -l "$out"
