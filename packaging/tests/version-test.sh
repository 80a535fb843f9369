#!/bin/sh
# One version everywhere: the project's in debian/changelog (its upstream
# part: after an epoch "1:", without a Debian revision "-1", and before the
# first "+" or "~", which start the suffixes a native package is given: a
# stable update "+deb12u1", a non-maintainer upload "+nmu1", a rebuild
# "+b1", a local "+rev1", a pre-release "~rc1"), the pkg-config file, the
# metainfo's newest release and "movelyn --version". With --changelog the changelog's upstream version is
# the one the others must have (the installed packages' check).
#   version-test.sh <version> | --changelog  <debian/changelog> <quovera-sdk.pc> <metainfo> <movelyn>
set -eu
version=$1 changelog=$2 pc=$3 metainfo=$4 movelyn=$5
fail() { echo "FAIL: $*" >&2; exit 1; }
upstream=$(dpkg-parsechangelog -l "$changelog" -S Version | sed 's/^[0-9]*://; s/-[^-]*$//; s/[+~].*//')
[ "$version" != --changelog ] || version=$upstream
check() {  # <what> <found>
  [ "$2" = "$version" ] || fail "$1 says '$2', the project $version"
}
check "debian/changelog (its upstream part)" "$upstream"
check quovera-sdk.pc "$(sed -n 's/^Version: *//p' "$pc")"
check "the metainfo's newest release" "$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d'"' -f2)"
[ "$("$movelyn" --version)" = "Movelyn $version" ] || fail "movelyn --version says '$("$movelyn" --version)'"
echo "version $version in the changelog, the pkg-config file, the metainfo and movelyn --version: passed"
