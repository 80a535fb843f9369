#!/bin/sh
# The README's build without the tests, on the build dependencies alone (the
# test-only packages hidden): it configures, builds only what is shipped,
# and installs with clean library search paths; then once more without the
# Java bridge and with the JDK hidden too.
#   no-test-packages-test.sh <source dir> <build dir> [<cmake argument>...]
# Ends with 77 where the packages cannot be hidden.
set -eu
src=$1 build=$2
shift 2
here=$(dirname "$0")
fail() { echo "FAIL: $*" >&2; exit 1; }
hidden() {
  status=0
  sh "$here/without-test-packages.sh" "$@" || status=$?
  [ "$status" -ne 77 ] || exit 77
  return "$status"
}
# sh -c "$configure_and_build" sh <source dir> <build dir> <cmake argument>...
# shellcheck disable=SC2016
configure_and_build='src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja "$@" >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
  cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || { tail -n 60 "$build/build.log"; exit 1; }'

rm -rf "$build"
mkdir -p "$build"
start=$(date +%s)
# built as a Debian package build configures (build type None: no optimiser
# flags of ours, which also takes a third off the time of this test)
hidden sh -c "$configure_and_build" sh "$src" "$build" -DQV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=None "$@" ||
  fail "configure and build with the test packages hidden"
echo "configured and built in $(($(date +%s) - start)) s"

stage=$build/stage
for f in bin/movelyn bin/lib/libQuoveraSDKembedded.so.3 bin/lib/libqvcommorvio5.so bin/lib/libqvusborvio5.so; do
  [ -e "$stage/$f" ] || fail "no $f in the staged tree"
done
# nothing of the tests, the benchmarks or their fixtures
for f in bin/qv-cui-demo bin/qvemu-armband bench; do
  [ ! -e "$stage/$f" ] || fail "$f built without the tests"
done
[ ! -e "$build/tests" ] || fail "test programs built without the tests"

sh "$here/runpath-check.sh" "$build" || fail "staged library search paths"
root=$build/install-root
DESTDIR=$root cmake --install "$build" >"$build/install.log" || { cat "$build/install.log"; fail "install"; }
sh "$here/runpath-check.sh" --installed "$root" || fail "installed library search paths"
rm -rf "$root"

hidden --no-jdk sh -c "$configure_and_build" sh "$src" "$build" -DQV_BUILD_JAVA_BRIDGE=OFF ||
  fail "configure and build without the Java bridge, the JDK hidden too"
nm -D --defined-only "$stage/bin/lib/libqvcommorvio5.so" | grep -q ' Java_' && fail "the Java bridge is still built"
echo "the build without the tests on the build dependencies alone: passed"
