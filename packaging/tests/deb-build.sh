#!/bin/sh
# The Debian packages as dpkg-buildpackage makes them, from a clean copy of
# the source tree (the files git knows, untracked ones too; without git the
# tree less its build folders), into <out>: the .deb and .ddeb files, the
# .changes and .buildinfo, and build.log.
#   deb-build.sh <source dir> <out> [<jobs>]
set -eu
source=$1 out=$2 jobs=${3:-$(nproc)}
rm -rf "$out"
mkdir -p "$out/movelyn"
if [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$source" && pwd -P)" ]; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard) |
    tar -C "$source" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$out/movelyn" -xf -
else
  tar -C "$source" --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - . | tar -C "$out/movelyn" -xf -
fi
hide="sh $(cd "$(dirname "$0")" && pwd)/without-test-packages.sh"
if ! $hide true >/dev/null 2>&1; then
  echo "the test packages cannot be hidden here: built with them in sight"
  hide=
fi
start=$(date +%s)
status=0
# at the lowest priority: the suite's timed end-to-end tests run beside it
(cd "$out/movelyn" && DEB_BUILD_OPTIONS="parallel=$jobs" nice -n 19 $hide dpkg-buildpackage -b -us -uc) \
  >"$out/build.log" 2>&1 ||
  status=$?
echo "dpkg-buildpackage with $jobs jobs: $(($(date +%s) - start)) s, status $status"
rm -rf "$out/movelyn"
[ "$status" -eq 0 ] || { tail -n 80 "$out/build.log"; echo "FAIL: dpkg-buildpackage" >&2; exit 1; }
ls -l "$out"
