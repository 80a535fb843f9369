#!/bin/sh
# One version everywhere: the project's in debian/changelog, the pkg-config
# file, the metainfo's newest release and "movelyn --version".
#   version-test.sh <version> <debian/changelog> <quovera-sdk.pc> <metainfo> <movelyn>
set -eu
version=$1 changelog=$2 pc=$3 metainfo=$4 movelyn=$5
fail() { echo "FAIL: $*" >&2; exit 1; }
check() {  # <what> <found>
  [ "$2" = "$version" ] || fail "$1 says '$2', the project $version"
}
check debian/changelog "$(dpkg-parsechangelog -l "$changelog" -S Version)"
check quovera-sdk.pc "$(sed -n 's/^Version: *//p' "$pc")"
check "the metainfo's newest release" "$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d'"' -f2)"
[ "$("$movelyn" --version)" = "Movelyn $version" ] || fail "movelyn --version says '$("$movelyn" --version)'"
echo "version $version in the changelog, the pkg-config file, the metainfo and movelyn --version: passed"
