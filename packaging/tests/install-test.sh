#!/bin/sh
# A DESTDIR install: its layout, relative RPATHs, the public headers alone
# in C11 and C++17, and an integrator's C program built only with
# pkg-config's flags that reads the emulated armband.
#   install-test.sh <build dir> <prefix> <libdir> <settings dir> <armband bench> <read_armband.c> <sdk key>
set -eu
build=$1 prefix=$2 libdir=$3 settings=$4 bench=$5 source=$6 key=$7
root=$(mktemp -d /tmp/qvpkg-install-XXXXXX)
trap 'rm -rf "$root"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$root" cmake --install "$build" >"$root/install.log" || { cat "$root/install.log"; fail "install"; }
p="$root$prefix"
pub="$p/$libdir"
priv="$pub/quovera"

# layout
[ -x "$p/bin/movelyn" ] || fail "no bin/movelyn"
[ -f "$pub/libQuoveraSDKembedded.so.3.0.0" ] || fail "no versioned framework library"
[ -L "$pub/libQuoveraSDKembedded.so.3" ] && [ -L "$pub/libQuoveraSDKembedded.so" ] || fail "no framework links"
readelf -d "$pub/libQuoveraSDKembedded.so.3.0.0" | grep -q 'Library soname: \[libQuoveraSDKembedded.so.3\]' ||
  fail "framework SONAME"
for lib in packet qvplatform qvurl qvusborvio5 qvcommorvio5 qvfirmwareorvio5 qvserialorvio24 qvserialorvio25 \
           qvserialorvio26 qvupgradeorvio24 qvupgradeorvio25 qvupgradeorvio26; do
  [ -f "$priv/lib$lib.so" ] || fail "lib$lib.so not in the private folder"
  [ ! -e "$pub/lib$lib.so" ] || fail "lib$lib.so in the public library folder"
done
for f in qvserver.conf movelyn-config.plist; do
  [ -f "$root$settings/$f" ] || fail "no $f in $settings"
  [ ! -e "$p/share/movelyn/$f" ] || fail "$f in share/movelyn"
done
for f in share/movelyn/radar1.png \
         share/applications/example.quendra.Movelyn.desktop share/icons/hicolor/scalable/apps/movelyn.svg \
         lib/udev/rules.d/70-quovera-armband.rules "$libdir/pkgconfig/quovera-sdk.pc" \
         include/quovera/QVFlatAPI.h include/quovera/QVTypes.h include/quovera/QVErrors.h; do
  [ -f "$p/$f" ] || fail "no $f"
done
ls "$p"/share/metainfo/*.metainfo.xml >/dev/null || fail "no metainfo"

# every installed ELF file: a RUNPATH relative to its own place, none into the build
sh "$(dirname "$0")/runpath-check.sh" --installed "$p" || fail "installed library search paths"

# the public headers, each alone
for h in QVErrors.h QVTypes.h QVFlatAPI.h; do
  printf '#include <quovera/%s>\n' "$h" >"$root/h.c"
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$p/include" -c "$root/h.c" -o /dev/null || fail "$h in C11"
  c++ -x c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -I"$p/include" -c "$root/h.c" -o /dev/null ||
    fail "$h in C++17"
done
# ... and they declare only what the library exports
nm -D --defined-only "$pub/libQuoveraSDKembedded.so.3" | awk '{print $3}' | sort -u >"$root/exported"
for name in $(grep -oE '^(QVERROR|[a-z_ ]+\*?) +[A-Za-z_]+\(' "$p/include/quovera/QVFlatAPI.h" | sed 's/.* //; s/(//'); do
  grep -qx "$name" "$root/exported" || fail "$name is declared but not exported"
done
printf '#include <quovera/QVFlatAPI.h>\nvoid f(tagQVSUBJECTCONFIG* s) { InitSubjectConfig(s); }\n' >"$root/init.c"
if cc -std=c11 -Werror=implicit-function-declaration -I"$p/include" -c "$root/init.c" -o /dev/null 2>/dev/null; then
  fail "the public header declares InitSubjectConfig, which the library does not export"
fi

# an integrator's program, built with pkg-config's flags only
export PKG_CONFIG_LIBDIR="$pub/pkgconfig"
flags=$(pkg-config --cflags --libs quovera-sdk) || fail "pkg-config quovera-sdk"
echo "pkg-config: $flags"
case "$flags" in *"$pub"*) ;; *) fail "pkg-config does not point into the install" ;; esac
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$source" $flags -o "$root/read-armband" || fail "build with pkg-config"
out=$(umockdev-wrapper "$bench" -- env LD_LIBRARY_PATH="$pub" "$root/read-armband" "$key" \
        "$root$settings/qvserver.conf" 2>&1) || { echo "$out"; fail "the C program against the emulated armband"; }
echo "$out" | grep -q '^devices: 1$' || { echo "$out"; fail "no armband listed"; }
echo "$out" | grep -q '^serial [0-9]' || { echo "$out"; fail "no armband configuration"; }
echo "$out" | grep '^serial'
echo "install tree, headers, pkg-config and the C program: passed"
