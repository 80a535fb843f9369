#!/bin/sh
# version-test.sh on changelogs whose top entry carries the project's version
# in the forms a package of it takes: a stable update, a non-maintainer
# upload, a rebuild, a local version, a pre-release, an epoch and a Debian
# revision (passes), or another upstream version in any of them (fails).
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
$version+deb12u1 pass
$version+nmu1 pass
$version+rev1 pass
$version+b1 pass
$version~rc1 pass
$version+deb12u1+b1 pass
1:$version pass
1:$version+deb12u2 pass
$version-1 pass
$version-1+b2 pass
1:$version-2 pass
$version.1 fail
$version.1+deb12u1 fail
$version.1-1 fail
${version}1+nmu1 fail
2:$version.1~rc1 fail
9$version fail
CASES
[ "$bad" -eq 0 ] || exit 1
echo "the changelog's upstream version is compared, its epoch, revision and suffixes are not: passed"
