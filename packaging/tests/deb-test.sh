#!/bin/sh
# The Debian packages that deb-build.sh made: lintian on all of them, blhc
# on their build's log; the split (the framework, its development files and
# the program), their dependencies, conffiles and hardening; an integrator's C program built
# against the -dev package alone, run with the library package alone, which
# loads no Qt; and one whole synchronisation with the unpacked movelyn
# against the emulated armband and the service stand-ins.
#   deb-test.sh <packages dir> <version> <armband bench> <sync walker library> <desktop-session.sh>
#               <read_armband.c> <sdk key>
set -eu
debs=$1 version=$2 bench=$3 walker=$4 session=$5 reader=$6 key=$7
work=$(mktemp -d /tmp/qvpkg-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib="$debs/libquoverasdkembedded3_${version}_$arch.deb"
dev="$debs/libquoverasdkembedded-dev_${version}_$arch.deb"
app="$debs/movelyn_${version}_$arch.deb"
for p in "$lib" "$dev" "$app" "$debs/libquoverasdkembedded3-dbgsym_${version}_$arch.deb" \
         "$debs/movelyn-dbgsym_${version}_$arch.deb" "$debs/movelyn_${version}_$arch.changes" \
         "$debs/movelyn_${version}_$arch.buildinfo" "$debs/movelyn_$version.dsc"; do
  [ -f "$p" ] || { ls "$debs"; fail "no $(basename "$p")"; }
done

# lintian, every tag shown: no error and no warning on the packages, the
# .changes, the .buildinfo and the source package
lintian -E --pedantic -I --fail-on error,warning "$debs/movelyn_${version}_$arch.changes" "$debs/movelyn_$version.dsc" \
  >"$work/lintian" 2>&1 || { cat "$work/lintian"; fail "lintian"; }
grep -v '^running with root privileges' "$work/lintian" || true
echo "lintian: no error, no warning"

# the build's log as blhc reads it, with the packages' information after it
# as sbuild's log has it: every compile and link with all of Debian's
# hardening flags (-pie beside -fPIE too), and no line (a description's
# too) that it would take for a compile it cannot see
{ cat "$debs/build.log"; for p in "$lib" "$dev" "$app"; do dpkg-deb -I "$p"; done; } >"$work/build.log"
blhc --all "$work/build.log" >"$work/blhc" 2>&1 || { cat "$work/blhc"; fail "blhc $debs/build.log"; }
echo "blhc: every compile and link with the hardening flags"

# the split
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|; s|/$||'; }
has() {  # <package> <what> <path pattern...>
  p=$1 what=$2; shift 2
  contents "$p" >"$work/contents"
  for f in "$@"; do grep -qx "$f" "$work/contents" || fail "$f not in the $what package"; done
}
hasnot() {  # <package> <what> <path pattern...>
  p=$1 what=$2; shift 2
  contents "$p" >"$work/contents"
  for f in "$@"; do if grep -x "$f" "$work/contents"; then fail "$f in the $what package"; fi; done
}
L=/usr/lib/$triplet
has "$lib" library $L/libQuoveraSDKembedded.so.3 "$L/libQuoveraSDKembedded.so.$version" $L/quovera/libpacket.so \
  $L/quovera/libqvplatform.so $L/quovera/libqvusborvio5.so $L/quovera/libqvserialorvio24.so \
  $L/quovera/libqvupgradeorvio26.so /usr/lib/udev/rules.d/70-quovera-armband.rules
hasnot "$lib" library $L/libQuoveraSDKembedded.so '/usr/include.*' '/usr/bin.*' '/etc.*' '.*Qt.*' \
  $L/quovera/libqvurl.so
has "$dev" development $L/libQuoveraSDKembedded.so $L/pkgconfig/quovera-sdk.pc /usr/include/quovera/QVFlatAPI.h
hasnot "$dev" development "$L/libQuoveraSDKembedded.so\..*" "$L/quovera.*"
has "$app" program /usr/bin/movelyn /etc/movelyn/qvserver.conf /etc/movelyn/movelyn-config.plist \
  /usr/share/movelyn/radar1.png $L/quovera/libqvurl.so
hasnot "$app" program '/usr/share/movelyn/.*\.\(conf\|plist\)' "$L/libQuoveraSDKembedded.*" '/usr/include.*' \
  $L/quovera/libpacket.so
for p in "$lib" "$dev" "$app"; do
  [ "$(dpkg-deb -f "$p" Version)" = "$version" ] || fail "$(basename "$p") is not version $version"
done

# dependencies: the program and the -dev package on this very library, the library on no Qt
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//'; }
echo "library Depends: $(dpkg-deb -f "$lib" Depends)"
echo "movelyn Depends: $(dpkg-deb -f "$app" Depends)"
depends "$dev" | grep -qx "libquoverasdkembedded3 (= $version)" || fail "-dev does not depend on the library at $version"
depends "$app" | grep -qx "libquoverasdkembedded3 (= $version)" || fail "movelyn does not depend on the library at $version"
for d in libc6 libudev1 libssl3; do depends "$lib" | grep -q "^$d\b" || fail "the library does not depend on $d"; done
if depends "$lib" | grep -i 'qt\|movelyn'; then fail "the library depends on Qt or the program"; fi
for d in libqt6widgets6 libcurl4 libsecret-1-0 libglib2.0-0; do
  depends "$app" | grep -q "^$d\b" || fail "movelyn does not depend on $d"
done
dpkg-deb -I "$lib" shlibs | grep -qx "libQuoveraSDKembedded 3 libquoverasdkembedded3 (>= $version)" ||
  { dpkg-deb -I "$lib" shlibs; fail "the library's shlibs"; }
# the symbols file (the build checks it against the library): the plain
# functions, Clone and the C++ error-name function (by its mangled name, as
# the package lists what the (c++) pattern matched)
dpkg-deb -I "$lib" symbols >"$work/symbols" || fail "the library package has no symbols file"
for s in ' QV_Initialize@Base' ' Clone@Base' ' _Z14GetQVErrorName'; do
  grep -qF "$s" "$work/symbols" || { cat "$work/symbols"; fail "the symbols file has no$s"; }
done

# the settings an administrator edits are conffiles
dpkg-deb -I "$app" conffiles >"$work/conffiles" || fail "movelyn has no conffiles"
for f in /etc/movelyn/qvserver.conf /etc/movelyn/movelyn-config.plist; do
  grep -qx "$f" "$work/conffiles" || { cat "$work/conffiles"; fail "$f is not a conffile"; }
done

# stripped, hardened ELF files; their debug symbols in the -dbgsym packages
root="$work/root"
dpkg-deb -x "$lib" "$root"
dpkg-deb -x "$app" "$root"
elves=0
for f in $(find "$root" -type f); do
  file -b "$f" | grep -q '^ELF' || continue
  elves=$((elves + 1))
  file -b "$f" | grep -q ', stripped' || fail "$f is not stripped"
  readelf -lW "$f" | grep -q GNU_RELRO || fail "$f has no RELRO"
  readelf -dW "$f" | grep -q 'FLAGS.*\bNOW\b' || fail "$f is not bound now"
  readelf -sW --dyn-syms "$f" | grep -q '__stack_chk_fail' || fail "$f has no stack protector"
done
sh "$(dirname "$0")/runpath-check.sh" --installed "$root" || fail "installed library search paths"
readelf -hW "$root/usr/bin/movelyn" | grep -q 'Type: *DYN' && readelf -dW "$root/usr/bin/movelyn" | grep -q 'FLAGS_1.*PIE' ||
  fail "movelyn is not position-independent"
readelf -sW --dyn-syms "$root/usr/bin/movelyn" | grep -q '__[a-z]*_chk@' || fail "movelyn has no fortified calls"
for p in libquoverasdkembedded3 movelyn; do
  contents "$debs/$p-dbgsym_${version}_$arch.deb" >"$work/contents"
  grep -q '^/usr/lib/debug/.build-id/.*\.debug$' "$work/contents" || fail "no debug symbols in $p-dbgsym"
done
echo "$elves ELF files: stripped, full RELRO, bound now, stack protector; movelyn PIE and fortified"

# an integrator's program built against the library and -dev package alone ...
sdk="$work/sdk"
dpkg-deb -x "$lib" "$sdk"
dpkg-deb -x "$dev" "$sdk"
flags=$(PKG_CONFIG_LIBDIR="$sdk$L/pkgconfig" pkg-config --cflags --libs quovera-sdk) || fail "pkg-config quovera-sdk"
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror "$reader" $flags -o "$work/read-armband" || fail "build against -dev"
# ... runs with the library package alone and loads no Qt
only="$work/library-only"
dpkg-deb -x "$lib" "$only"
printf '[Server]\nURI=https://127.0.0.1:9/\n[Network]\nSPEED=fast\n' >"$work/qvserver.conf"
out=$(umockdev-wrapper "$bench" -- env LD_LIBRARY_PATH="$only$L" LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/ld" \
        "$work/read-armband" "$key" "$work/qvserver.conf" 2>&1) || { echo "$out"; fail "the C program with the library alone"; }
echo "$out" | grep -q '^serial [0-9]' || { echo "$out"; fail "no armband configuration"; }
cat "$work"/ld.* >"$work/loaded"
grep -q "calling init: $only$L/libQuoveraSDKembedded.so.3\$" "$work/loaded" || fail "the framework did not come from the library package"
grep -q "calling init: $only$L/quovera/.*libqvserialorvio2[0-9].so\$" "$work/loaded" ||
  fail "the serial library did not come from the library package"
if grep 'calling init: .*libQt' "$work/loaded"; then fail "the C program loaded Qt"; fi
echo "$out" | grep '^serial'
echo "C program against -dev, run with the library package alone: $(grep -c 'calling init:' "$work/loaded") libraries, no Qt"

# desktop entry and metainfo
sh "$(dirname "$0")/desktop-files-test.sh" "$root"/usr/share/applications/*.desktop \
  "$root"/usr/share/metainfo/*.metainfo.xml || fail "desktop entry or metainfo"

# the unpacked program finds its libraries, images and settings (in its own etc/movelyn) by itself
log="$work/sync.log"
status=0
sh "$session" umockdev-wrapper "$bench" --sync "$root/etc/movelyn" --preload "$walker" -- \
  "$root/usr/bin/movelyn" >"$log" 2>&1 || status=$?
grep -E '^(walk|partner operations|processing requests):' "$log" || true
[ "$status" -eq 0 ] && grep -q '^walk: success$' "$log" || { tail -n 40 "$log"; fail "synchronisation (status $status)"; }
grep '^partner operations:' "$log" | grep -q ' UploadData' || fail "no upload to the partner service"
grep '^processing requests:' "$log" | grep -q ' DataRequest' || fail "no data request to the processing service"
echo "packages, lintian, split, conffiles, hardening and one synchronisation with the unpacked movelyn: passed"
