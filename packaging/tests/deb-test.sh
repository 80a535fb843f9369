#!/bin/sh
# cpack -G DEB: the package's computed dependencies and contents, then the
# package unpacked into a temporary root and one whole synchronisation with
# its movelyn against the emulated armband and the service stand-ins.
#   deb-test.sh <build dir> <armband bench> <sync walker library> <desktop-session.sh>
set -eu
build=$1 bench=$2 walker=$3 session=$4
work=$(mktemp -d /tmp/qvpkg-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for d in libc6 libqt6widgets6 libudev1 libcurl4 libssl3 libsecret-1-0 libglib2.0-0; do
  echo "$depends" | grep -q "$d" || fail "no computed dependency on $d"
done
dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/bin/movelyn ./usr/lib/udev/rules.d/70-quovera-armband.rules ./usr/share/movelyn/qvserver.conf \
         ./usr/include/quovera/QVFlatAPI.h; do
  grep -q " $f\$" "$work/contents" || fail "$f not in the package"
done
grep -q ' ./usr/lib/[^/]*/quovera/libpacket.so$' "$work/contents" || fail "libpacket.so not in the private folder"
if grep -q ' ./usr/lib/[^/]*/libpacket.so$' "$work/contents"; then fail "libpacket.so in the public folder"; fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/example.quendra.Movelyn.desktop" || fail "desktop entry"
else
  echo "desktop-file-validate not installed: desktop entry not validated"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml || fail "metainfo"
else
  echo "appstreamcli not installed: metainfo not validated"
fi

# the unpacked program finds its libraries and resources by itself
log="$work/sync.log"
status=0
sh "$session" umockdev-wrapper "$bench" --sync "$root/usr/share/movelyn" --preload "$walker" -- \
  "$root/usr/bin/movelyn" >"$log" 2>&1 || status=$?
grep -E '^(walk|partner operations|processing requests):' "$log" || true
[ "$status" -eq 0 ] && grep -q '^walk: success$' "$log" || { tail -n 40 "$log"; fail "synchronisation (status $status)"; }
grep '^partner operations:' "$log" | grep -q ' UploadData' || fail "no upload to the partner service"
grep '^processing requests:' "$log" | grep -q ' DataRequest' || fail "no data request to the processing service"
echo "package, contents and one synchronisation with the unpacked movelyn: passed"
