#!/bin/sh
# Runs a command as autopkgtest's unshare backend runs a test: in a chroot
# whose "/" is no mount point. In a mount namespace of its own a tmpfs holds
# the folder root/, in which each top-level folder of the system is bound
# (its links copied) but /run, /tmp and /dev: these are folders of that
# tmpfs, no mount points, as bare as on the backend (/run and /tmp empty;
# /dev with the nodes that programs use bound in, a pty instance of its own
# and /dev/fd). The current folder and each folder that --keep names stay
# in sight at their place wherever they lie (one under /tmp, /run or /dev
# is bound there; any other one is already there); a path may hold spaces,
# not a newline. With --user-namespace the namespace belongs to a user
# namespace of an unprivileged user, who is root there (as the backend's
# testbed is an ordinary user's): nobody when started as root, else the
# caller. With --root-user-namespace (as root) it belongs to a user
# namespace of root's own, in which root stays the owner of root's files
# (for tests that need root). Without either the caller stays root in the
# system's user namespace. Skips (77, a line "SKIP: the testbed's user ...")
# where its namespaces cannot be made, or where the namespace's user cannot
# enter a kept folder (a home that others may not enter, with
# --user-namespace as root).
#   chroot-testbed.sh [--user-namespace | --root-user-namespace] [--keep <folder>]... <command> [<argument>...]
set -eu
userns=no keep=
nl='
'
usage() { echo "usage: chroot-testbed.sh [--user-namespace | --root-user-namespace] [--keep <folder>]... <command>..." >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --user-namespace) userns=user; shift ;;
    --root-user-namespace) userns=root; shift ;;
    --keep) [ $# -gt 1 ] || usage; keep="$keep$2$nl"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || usage
# the mount namespace that binds the kept folders (as the caller, who can
# reach them), and the one made in it for the testbed
case $(id -u):$userns in
  0:user) ns="unshare -m" testbed_ns="setpriv --reuid=nobody --regid=nogroup --clear-groups unshare -U -r -m"
    owner=nobody ;;
  *:user) ns="unshare -U -r -m" testbed_ns='' owner=$(id -un) ;;
  0:root) ns="unshare -U -r -m" testbed_ns='' owner=root ;;
  0:no) ns="unshare -m" testbed_ns='' owner=root ;;
  *) echo "chroot-testbed.sh: needs root (or --user-namespace)" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
if ! $ns true 2>/dev/null || { [ -n "$testbed_ns" ] && ! $testbed_ns true 2>/dev/null; }; then
  echo "SKIP: the testbed's user namespace or mount namespace cannot be made here: ${testbed_ns:-$ns}"
  exit 77
fi

# the folders to bind: each one's real path under /tmp, /run or /dev, none
# inside another (it comes with that one)
here=$(pwd -P)
# (started in the system's /tmp itself: in the testbed's)
case $here in /tmp | /run | /dev) at= ;; *) at=$here ;; esac
kept='' found=''
while IFS= read -r k; do
  [ -n "$k" ] || continue
  real=$(cd "$k" 2>/dev/null && pwd -P) || { echo "chroot-testbed.sh: no folder $k" >&2; exit 2; }
  kept="$kept$real$nl"
  case $real in
    /tmp | /run | /dev) echo "chroot-testbed.sh: $real would be the system's, not the testbed's own" >&2; exit 2 ;;
    /tmp/* | /run/* | /dev/*) found="$found$real$nl" ;;
  esac
done <<EOF
$keep$at
EOF
bind=
while IFS= read -r k; do
  [ -n "$k" ] || continue
  needed=yes
  while IFS= read -r p; do
    case $k in "$p" | "$p"/*) [ -z "$p" ] || needed=no ;; esac
  done <<EOF
$bind
EOF
  while IFS= read -r p; do
    case $k in "$p"/*) [ -z "$p" ] || needed=no ;; esac
  done <<EOF
$found
EOF
  [ "$needed" = no ] || bind="$bind$k$nl"
done <<EOF
$found
EOF
dir=$(mktemp -d /tmp/qvpkg-chroot-XXXXXX)
chmod 0755 "$dir"
trap 'rmdir "$dir"' EXIT INT TERM
# in the chroot: the folders entered, as the namespace's user
# shellcheck disable=SC2016
enter='here=$1 keep=$2 owner=$3; shift 3
  while IFS= read -r k; do
    [ -z "$k" ] || [ -x "$k" ] ||
      { echo "SKIP: the testbed'"'"'s user ($owner outside it) cannot enter $k: a folder on its way is closed to others"; exit 77; }
  done <<EOF
$keep$here
EOF
  cd "$here"
  exec "$@"'
# the kept folders bound in keep/ of the testbed's tmpfs, which the
# testbed's user owns
# shellcheck disable=SC2016
prepare='set -eu
  dir=$1 owner=$2 bind=$3 testbed_ns=$4 inner=$5; shift 5
  mount -t tmpfs -o mode=0755 qvpkg-testbed "$dir"
  mkdir "$dir/keep"
  i=0
  while IFS= read -r k; do
    [ -n "$k" ] || continue
    i=$((i + 1))
    mkdir "$dir/keep/$i"
    mount --rbind "$k" "$dir/keep/$i"
  done <<EOF
$bind
EOF
  [ "$owner" != nobody ] || chown nobody:nogroup "$dir"
  exec $testbed_ns sh -c "$inner" sh "$dir" "$@"'
# shellcheck disable=SC2016
inner='set -eu
  dir=$1 here=$2 keep=$3 bind=$4 enter=$5 owner=$6; shift 6
  root=$dir/root
  mkdir "$root"
  for e in /*; do
    n=${e#/}
    if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$root/$n"
    elif [ -d "$e" ]; then
      case $n in
        run) mkdir -m 0755 "$root/run" ;;
        tmp) mkdir -m 1777 "$root/tmp" ;;
        dev) mkdir -m 0755 "$root/dev" ;;
        *) mkdir "$root/$n"; mount --rbind "$e" "$root/$n" ;;
      esac
    fi
  done
  for n in null zero full random urandom tty; do
    [ -e "/dev/$n" ] || continue
    : >"$root/dev/$n"
    mount --bind "/dev/$n" "$root/dev/$n"
  done
  mkdir -m 0755 "$root/dev/pts"
  mkdir -m 1777 "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 qvpkg-pts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  for n in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${n%%:*}" "$root/dev/${n#*:}"; done
  i=0
  while IFS= read -r k; do
    [ -n "$k" ] || continue
    i=$((i + 1))
    mkdir -p "$root$k"
    mount --rbind "$dir/keep/$i" "$root$k"
  done <<EOF
$bind
EOF
  exec chroot "$root" sh -c "$enter" sh "$here" "$keep" "$owner" "$@"'
status=0
$ns sh -c "$prepare" sh "$dir" "$owner" "$bind" "$testbed_ns" "$inner" "$here" "$kept" "$bind" "$enter" "$owner" "$@" ||
  status=$?
exit "$status"
