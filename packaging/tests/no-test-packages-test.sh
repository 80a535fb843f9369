#!/bin/sh
# The README's build without the tests, on the build dependencies alone (the
# test-only packages hidden). The whole build of what is shipped is the
# Debian package's (deb-build.sh, hidden the same way); here the README's
# configure makes no test, benchmark or fixture target, and without the Java
# bridge the JDK is not needed: configured with it hidden, the dispatcher
# builds and has no Java natives.
#   no-test-packages-test.sh <source dir> <build dir> [<cmake argument>...]
# Ends with 77 where the packages cannot be hidden.
set -eu
src=$1 build=$2
shift 2
here=$(dirname "$0")
fail() { echo "FAIL: $*" >&2; exit 1; }
hidden() {
  status=0
  # at the priority of the tests beside it: a lower one starves on a full
  # machine past its time-out
  sh "$here/without-test-packages.sh" "$@" || status=$?
  [ "$status" -ne 77 ] || exit 77
  return "$status"
}
# sh -c "$configure" sh <source dir> <build dir> <cmake argument>...
# shellcheck disable=SC2016
configure='src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja "$@" >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }'

rm -rf "$build"
mkdir -p "$build"
hidden sh -c "$configure" sh "$src" "$build" -DQV_BUILD_TESTS=OFF "$@" ||
  fail "configure with the test packages hidden"
ninja -C "$build" -t targets all >"$build/targets"
for t in qvcommorvio5 QuoveraSDKembedded movelyn; do
  grep -q "^$t: " "$build/targets" || fail "no target $t"
done
# nothing of the tests, the benchmarks or their fixtures
for t in qv-cui-demo qvemu-armband platform_tests bench_startup; do
  if grep -q "^$t: " "$build/targets"; then fail "$t configured without the tests"; fi
done
[ ! -e "$build/CTestTestfile.cmake" ] || fail "tests configured without the tests"

rm -rf "$build"
mkdir -p "$build"
# unoptimised and without debug information (build type None): here only
# whether it builds, and what it exports, count
# shellcheck disable=SC2016
hidden --no-jdk sh -c "$configure"' && cmake --build "$build" --target qvcommorvio5 >"$build/build.log" 2>&1 ||
  { tail -n 60 "$build/build.log"; exit 1; }' sh "$src" "$build" -DQV_BUILD_TESTS=OFF -DQV_BUILD_JAVA_BRIDGE=OFF -DCMAKE_BUILD_TYPE=None "$@" ||
  fail "configure and build the dispatcher without the Java bridge, the JDK hidden too"
lib=$build/stage/bin/lib/libqvcommorvio5.so
[ -f "$lib" ] || fail "no $lib"
if nm -D --defined-only "$lib" | grep -q ' Java_'; then fail "the Java bridge is still built"; fi
echo "the configure without the tests, and the dispatcher without the JDK, on the build dependencies alone: passed"
