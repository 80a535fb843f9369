#!/bin/sh
# Runs a command as on a machine with the build dependencies only: in a private
# mount namespace, the files of the Debian packages that only the tests and
# benchmarks need (scripts/setup.sh installs them, with what they bring
# along) are covered, their own folders by an empty folder and each other
# file by an empty file (pkg-config finds no package in an empty .pc file).
# With --no-jdk the JDK (/usr/lib/jvm) goes too, for a build with
# -DQV_BUILD_JAVA_BRIDGE=OFF; with --keep-build-depends the packages that a
# debian/control's Build-Depends name (and what they depend on) stay in sight,
# as they are in a clean chroot that has the Build-Depends.
#   without-test-packages.sh [--no-jdk] [--keep-build-depends <debian/control>] <command> [<argument>...]
# Ends with 77 where no private mount namespace can be made.
set -eu
test_packages="libgtest-dev libgmock-dev googletest libbenchmark-dev umockdev libumockdev-dev gir1.2-umockdev-1.0
  libexpat1-dev python3-spyne python3-lxml xvfb desktop-file-utils appstream"
jdk_packages="openjdk-17-jdk-headless openjdk-17-jre-headless"

# the namespace we were started in: the mounts below are made only in another
namespace=$(readlink /proc/self/ns/mnt)
if [ "${QV_WITHOUT_TEST_PACKAGES_FROM:-}" = "" ]; then
  # as root a mount namespace; otherwise one in a user namespace of our own,
  # in which we stay who we are (the command runs as this user, without the
  # namespace's capabilities, as a build daemon's user would: root there
  # would not be refused where this user is, nor could it be anyone else)
  userns=
  [ "$(id -u)" -eq 0 ] || userns="-U --map-current-user --keep-caps"
  if ! unshare $userns -m true 2>/dev/null; then
    echo "SKIP: no private mount namespace here (unshare $userns -m)"
    exit 77
  fi
  QV_WITHOUT_TEST_PACKAGES_FROM=$namespace exec unshare $userns -m sh "$0" "$@"
fi
[ "$QV_WITHOUT_TEST_PACKAGES_FROM" != "$namespace" ] || { echo "not in a mount namespace of our own" >&2; exit 1; }
unset QV_WITHOUT_TEST_PACKAGES_FROM

hide="$test_packages"
control=
while [ $# -gt 0 ]; do
  case "$1" in
    --no-jdk) hide="$hide $jdk_packages"; shift ;;
    --keep-build-depends) control=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || {
  echo "usage: without-test-packages.sh [--no-jdk] [--keep-build-depends <debian/control>] <command> [<argument>...]" >&2
  exit 2
}
if [ -n "$control" ]; then
  # the names in Build-Depends (versions, architectures and profiles dropped),
  # then what those depend on, until nothing is added
  keep=$(awk '/^Build-Depends:/ { f = 1; sub(/^Build-Depends:/, ""); print; next }
              f && /^[ \t]/ { print; next } { f = 0 }' "$control" |
    tr ',|' '\n\n' | sed 's/[[(<].*//; s/:.*//; s/[[:space:]]//g' | grep .)
  while :; do
    # shellcheck disable=SC2086
    more=$(dpkg-query -W -f='${Depends}\n' $keep 2>/dev/null | tr ',|' '\n\n' |
      sed 's/(.*//; s/:.*//; s/[[:space:]]//g' | grep . | sort -u)
    all=$(printf '%s\n' $keep $more | sort -u)
    [ "$all" != "$(printf '%s\n' $keep | sort -u)" ] || break
    keep=$all
  done
  kept=
  for p in $hide; do
    if printf '%s\n' $keep | grep -qx "$p"; then kept="$kept $p"; else rest="${rest:-} $p"; fi
  done
  hide=${rest:-}
  [ -z "$kept" ] || echo "kept in sight, as Build-Depends:$kept"
fi

work=$(mktemp -d /tmp/qv-without-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/empty"
: >"$work/empty-file"
# shellcheck disable=SC2086
installed=$(dpkg-query -W -f='${Package} ${Status}\n' $hide 2>/dev/null | awk '/ install ok installed$/ {print $1}' |
  tr '\n' ' ')
[ -n "$installed" ] || { echo "none of the test packages is installed: nothing to hide"; exit 1; }
# shellcheck disable=SC2086
dpkg-query -L $installed | grep '^/' | sort -u >"$work/paths"

# a folder is theirs when no other package lists it; the topmost of those
# are covered whole (parents sort before their children)
awk -v hidden="$installed" -v paths="$work/paths" '
  BEGIN { n = split(hidden, h, " "); for (i = 1; i <= n; i++) ours[h[i]] = 1 }
  FNR == 1 { pkg = FILENAME; sub(/.*\//, "", pkg); sub(/\.list$/, "", pkg); sub(/:.*/, "", pkg) }
  !(pkg in ours) { shared[$0] = 1 }
  END { while ((getline p < paths) > 0) if (!(p in shared)) print p }
' /var/lib/dpkg/info/*.list | sort >"$work/unshared"
: >"$work/folders"
while IFS= read -r p; do
  [ -d "$p" ] && [ ! -L "$p" ] && [ "$(readlink -f "$p")" = "$p" ] || continue
  inside=0
  while IFS= read -r f; do
    case "$p" in "$f"/*) inside=1 ;; esac
  done <"$work/folders"
  [ "$inside" -eq 1 ] || echo "$p" >>"$work/folders"
done <"$work/unshared"
case "$hide" in *openjdk*) echo /usr/lib/jvm >>"$work/folders" ;; esac

folders=0
files=0
while IFS= read -r d; do
  [ -d "$d" ] || continue
  mount --bind "$work/empty" "$d"
  folders=$((folders + 1))
done <"$work/folders"
while IFS= read -r f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  mount --bind "$work/empty-file" "$f"
  files=$((files + 1))
done <"$work/paths"
echo "hidden: $installed($folders folders, $files files)"
if [ "$(id -u)" -eq 0 ]; then "$@"; else setpriv --inh-caps=-all --ambient-caps=-all -- "$@"; fi
