#!/usr/bin/env bash
# scripts/setup.sh against stand-ins of dpkg-query, apt-get, sudo and locale
# (no root, nothing installed): which dpkg states count as installed, what it
# installs, and how it waits for a package system that another program holds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
setup="$here/../setup.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# the state check alone
# shellcheck source=../setup.sh
. "$setup"
while IFS='|' read -r status expected; do
  got=no
  installed_status "$status" && got=yes
  [ "$got" = "$expected" ] || fail "'$status' counted installed: $got, expected $expected"
done <<'CASES'
install ok installed|yes
install ok triggers-pending|yes
install ok triggers-awaited|yes
hold ok installed|yes
deinstall ok installed|yes
install ok unpacked|no
install ok half-configured|no
install ok half-installed|no
install ok config-files|no
install reinstreq installed|no
unknown ok not-installed|no
|no
install ok|no
install ok installed extra|no
CASES

# the whole script: a package system of packages in the states of $work/status
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/bin/sh
pkg=$(eval echo "\${$#}")
line=$(grep "^$pkg|" "$QV_FAKE/status") || { echo "dpkg-query: no packages found matching $pkg" >&2; exit 1; }
printf '%s' "${line#*|}"
FAKE
# apt-get: logs its arguments; fails on the lock as often as $QV_FAKE/locked says
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "$*" >>"$QV_FAKE/apt.log"
left=$(cat "$QV_FAKE/locked" 2>/dev/null || echo 0)
if [ "$left" -gt 0 ]; then
  echo $((left - 1)) >"$QV_FAKE/locked"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 2682 (apt-get)" >&2
  exit 100
fi
FAKE
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
printf '#!/bin/sh\necho C.utf8; echo de_DE.utf8\n' >"$work/bin/locale"
chmod +x "$work/bin/"*
export QV_FAKE=$work PATH="$work/bin:$PATH"

# every package of the list in the given state, the named ones in their own
# (pkg|state lines)
states() {
  local all=$1 p
  shift
  for p in "${packages[@]}"; do echo "$p|$all"; done >"$work/status"
  for p in "$@"; do sed -i "s/^${p%%|*}|.*/$p/" "$work/status"; done
}
run() {
  : >"$work/apt.log"
  status=0
  out=$(bash "$setup" 2>&1) || status=$?
}

# another apt-get is running its triggers: nothing to install, nothing locked
states "install ok installed" "desktop-file-utils|install ok triggers-pending" "udev|install ok triggers-awaited"
echo 5 >"$work/locked"
run
[ "$status" -eq 0 ] || fail "triggers-pending: exit $status: $out"
[ ! -s "$work/apt.log" ] || fail "triggers-pending: apt-get ran: $(cat "$work/apt.log")"

# a missing and a half-configured package are installed, and only they
states "install ok installed" "twm|unknown ok not-installed" "file|install ok half-configured"
echo 0 >"$work/locked"
run
[ "$status" -eq 0 ] || fail "missing: exit $status: $out"
grep -qx -- "-o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends twm file" "$work/apt.log" ||
  fail "missing: apt-get was called as: $(cat "$work/apt.log")"

# the lock held for the first two tries, then given up: waited for
echo 2 >"$work/locked"
run
[ "$status" -eq 0 ] || fail "lock given up: exit $status: $out"
[ "$(grep -c ' update -qq$' "$work/apt.log")" -eq 3 ] || fail "lock given up: $(cat "$work/apt.log")"
grep -q ' install ' "$work/apt.log" || fail "lock given up: nothing installed"

# the lock kept past the wait: one line that says so and what to do, exit 75
echo 1000 >"$work/locked"
QV_APT_LOCK_WAIT=0 run
[ "$status" -eq 75 ] || fail "lock kept: exit $status, expected 75"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "lock kept: more than one line: $out"
case "$out" in
  *"another program is using the package system"*"run the command again"*) ;;
  *) fail "lock kept: said: $out" ;;
esac
grep -q 'DPkg::Lock::Timeout=0 ' "$work/apt.log" || fail "lock kept: no bounded wait: $(cat "$work/apt.log")"

[ "$failures" -eq 0 ] && echo "setup.sh: all cases passed"
exit $((failures > 0))
