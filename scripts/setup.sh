#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent; run as root (or through sudo) on Debian 12. Another program
# that holds the package system's lock (an apt-get, unattended upgrades at a
# fresh machine's first boot) is waited for, up to QV_APT_LOCK_WAIT seconds
# (300 by default). Sourced, it defines its functions and does nothing.

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libudev-dev umockdev libumockdev-dev
  gsoap libgsoap-dev libssl-dev openssl ca-certificates
  libxml2-dev zlib1g-dev libcurl4-openssl-dev
  qt6-base-dev libsecret-1-dev libglib2.0-dev
  xvfb xauth xdg-utils gnome-keyring dbus-daemon libx11-dev libxcb1-dev twm openbox x11-utils libqt6svg6
  openjdk-17-jdk-headless
  locales libexpat1-dev python3-spyne python3-lxml
  desktop-file-utils appstream appstream-util udev file
  clang libclang-rt-14-dev clang-format
  debhelper lintian blhc default-jdk-headless
)

# Whether dpkg's status line ("want flag state") is that of an installed
# package. Its triggers still to run (triggers-pending, triggers-awaited:
# another apt-get is busy) leave it installed; unpacked, half-configured or
# half-installed ones, or one that must be reinstalled, are not.
installed_status() {
  local want flag state rest
  read -r want flag state rest <<<"$1"
  [ -n "$want" ] && [ -z "$rest" ] && [ "$flag" = ok ] || return 1
  case "$state" in
    installed | triggers-pending | triggers-awaited) return 0 ;;
    *) return 1 ;;
  esac
}

# The packages of the arguments that are not installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    installed_status "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" || echo "$p"
  done
}

# The one line said when the package system stayed locked.
locked_note() {
  echo "setup.sh: another program is using the package system (an apt-get, or unattended upgrades after" \
    "a first boot) and still held its lock after ${lock_wait} s; run the command again once it has finished" \
    "(see: ps -C apt-get,apt,dpkg,unattended-upgr -o pid,etime,args)" >&2
}

# Runs an apt-get command. Its lock held by another program is waited for up
# to lock_wait seconds: apt-get waits for dpkg's lock itself
# (DPkg::Lock::Timeout); the lock of the package lists (apt-get update), which
# that does not cover, is tried again each second. Ends with the command's
# status, or with 75 and the one line of locked_note when the lock stayed
# taken.
apt_get() {
  local end=$((SECONDS + lock_wait)) err status
  err=$(mktemp)
  while :; do
    status=0
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>"$err" || status=$?
    if [ "$status" -eq 0 ] || ! grep -qE 'Could not get lock|Unable to (acquire the dpkg frontend lock|lock)' "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return "$status"
    fi
    if [ "$SECONDS" -ge "$end" ]; then
      rm -f "$err"
      locked_note
      return 75
    fi
    sleep 1
  done
}

main() {
  lock_wait=${QV_APT_LOCK_WAIT:-300}
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

  local missing
  mapfile -t missing < <(missing_packages "${packages[@]}")
  local need_locale=0
  locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' || need_locale=1
  if [ ${#missing[@]} -eq 0 ] && [ "$need_locale" -eq 0 ]; then return 0; fi

  if [ ${#sudo_cmd[@]} -gt 0 ] && ! command -v sudo >/dev/null; then
    [ ${#missing[@]} -eq 0 ] || echo "setup.sh: these packages are missing: ${missing[*]}" >&2
    [ "$need_locale" -eq 0 ] || echo "setup.sh: the locale de_DE.UTF-8 is missing" >&2
    echo "setup.sh: installing needs root, and sudo is not installed: run 'bash scripts/setup.sh' as root," \
      "then the command again as yourself" >&2
    return 1
  fi

  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    local status=0
    apt_get update -qq || status=$?
    [ "$status" -eq 0 ] || { [ "$status" -eq 75 ] || echo "setup.sh: apt-get update failed (see above)" >&2; return "$status"; }
    apt_get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
    [ "$status" -eq 0 ] || {
      [ "$status" -eq 75 ] || echo "setup.sh: apt-get install of ${missing[*]} failed (see above)" >&2
      return "$status"
    }
  fi

  # a decimal-comma locale for the number-format tests
  if [ "$need_locale" -eq 1 ]; then
    "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  main
fi
