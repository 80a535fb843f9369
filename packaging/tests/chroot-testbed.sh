#!/bin/sh
# Runs a command as autopkgtest's unshare backend runs a test: in a chroot
# whose "/" is no mount point. In a mount namespace of its own a tmpfs holds
# the folder root/, in which each top-level folder of the system is bound
# (its links copied); /run and /tmp are tmpfs of their own, in which each
# folder that --keep names (under /tmp) is bound at its place. The current
# folder is kept. With --user-namespace the namespace belongs to a user
# namespace of the unprivileged user nobody, who is root there (as the
# backend's testbed is an ordinary user's); without it the caller stays
# root. Needs root.
#   chroot-testbed.sh [--user-namespace] [--keep <folder under /tmp>]... <command> [<argument>...]
set -eu
userns=no keep=
while [ $# -gt 0 ]; do
  case $1 in
    --user-namespace) userns=yes; shift ;;
    --keep) keep="$keep $2"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: chroot-testbed.sh [--user-namespace] [--keep <folder>]... <command>..." >&2; exit 2; }
dir=$(mktemp -d /tmp/qvpkg-chroot-XXXXXX)
chmod 0755 "$dir"
trap 'rmdir "$dir"' EXIT INT TERM
# shellcheck disable=SC2016
inner='set -eu
  dir=$1 here=$2 keep=$3; shift 3
  mount -t tmpfs -o mode=0755 qvpkg-testbed "$dir"
  mkdir "$dir/root"
  for e in /*; do
    n=${e#/}
    if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$dir/root/$n"
    elif [ -d "$e" ] && [ "$n" != run ] && [ "$n" != tmp ]; then mkdir "$dir/root/$n"; mount --rbind "$e" "$dir/root/$n"
    fi
  done
  mkdir "$dir/root/run" "$dir/root/tmp"
  mount -t tmpfs -o mode=0755 qvpkg-run "$dir/root/run"
  mount -t tmpfs -o mode=1777 qvpkg-tmp "$dir/root/tmp"
  for k in $keep; do mkdir -p "$dir/root$k"; mount --rbind "$k" "$dir/root$k"; done
  exec chroot "$dir/root" sh -c "cd \"\$1\" && shift && exec \"\$@\"" sh "$here" "$@"'
status=0
if [ "$userns" = yes ]; then
  setpriv --reuid=nobody --regid=nogroup --clear-groups unshare -U -r -m sh -c "$inner" sh "$dir" "$PWD" "$keep" "$@" ||
    status=$?
else
  unshare -m sh -c "$inner" sh "$dir" "$PWD" "$keep" "$@" || status=$?
fi
exit "$status"
