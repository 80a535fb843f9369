#!/bin/sh
# The desktop entry and the AppStream metainfo as the distributions' tools
# judge them: desktop-file-validate, appstreamcli (pedantic) and
# appstream-util, relaxed and in its normal mode. The normal mode refuses an
# SPDX licence "WITH" an exception, which AppStream allows: that complaint
# alone is let pass.
#   desktop-files-test.sh <desktop entry> <metainfo>
set -eu
entry=$1 metainfo=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in desktop-file-validate appstreamcli appstream-util; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done
[ -f "$entry" ] || fail "no $entry"
[ -f "$metainfo" ] || fail "no $metainfo"
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
appstreamcli validate --no-net --pedantic "$metainfo" || fail "appstreamcli validate $metainfo"
appstream-util validate-relax --nonet "$metainfo" || fail "appstream-util validate-relax $metainfo"
out=$(appstream-util validate --nonet "$metainfo" 2>&1) || true
if echo "$out" | grep '^•' | grep -v '<project_license> is not valid \[[^]]* WITH [^]]*\]'; then
  fail "appstream-util validate $metainfo"
fi
echo "desktop entry and metainfo: desktop-file-validate, appstreamcli and appstream-util: passed"
