#!/bin/sh
# version-test.sh on changelogs whose top entry carries the project's version
# with a Debian revision, a rebuild or an epoch (passes), or another upstream
# version (fails).
#   version-revision-test.sh <version> <debian/changelog> <quovera-sdk.pc> <metainfo> <movelyn>
set -eu
version=$1 changelog=$2 pc=$3 metainfo=$4 movelyn=$5
here=$(dirname "$0")
work=$(mktemp -d /tmp/qvpkg-version-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
bad=0
while read -r entry expected; do
  # the top entry's version replaced, the rest of the changelog as it is
  sed "1s/([^)]*)/($entry)/" "$changelog" >"$work/changelog"
  if sh "$here/version-test.sh" "$version" "$work/changelog" "$pc" "$metainfo" "$movelyn" >"$work/out" 2>&1; then
    got=pass
  else
    got=fail
  fi
  [ "$got" = "$expected" ] || { cat "$work/out"; echo "FAIL: changelog version $entry: $got, not $expected"; bad=1; }
done <<CASES
$version pass
$version-1 pass
$version+b1 pass
$version-1+b2 pass
1:$version-2 pass
$version.1-1 fail
$version~rc1-1 fail
9$version fail
CASES
[ "$bad" -eq 0 ] || exit 1
echo "the changelog's upstream version is compared, its revision, rebuild and epoch are not: passed"
