#!/bin/sh
# The autopkgtests of debian/tests/control, run as autopkgtest runs them
# (from a copy of the source tree, with AUTOPKGTEST_TMP, output on stderr a
# failure unless the test allows it) against the packages that deb-build.sh
# made, "installed" in a private mount namespace: their /usr and /etc laid
# over the system's, which stays as it is. Every other package a test
# depends on must be installed here (scripts/setup.sh). Ends with 77 where no
# private mount namespace can be made.
#   autopkgtest-run.sh <source dir> <packages dir> <version>
set -eu
src=$1 debs=$2 version=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
unshare -m true 2>/dev/null || { echo "SKIP: no private mount namespace here (needs root)"; exit 77; }
work=$(mktemp -d /tmp/qvpkg-autopkgtest-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

arch=$(dpkg --print-architecture)
ours=
for p in libquoverasdkembedded3 libquoverasdkembedded-dev movelyn; do
  deb="$debs/${p}_${version}_$arch.deb"
  [ -f "$deb" ] || fail "no $(basename "$deb")"
  dpkg-deb -x "$deb" "$work/root"
  ours="$ours $p"
done
mkdir -p "$work/root/usr" "$work/root/etc"
sh "$here/copy-source.sh" "$src" "$work/source"

# one line per test: <name> <restrictions, comma-separated> <depends, comma-separated>
awk '
  function flush() { if (tests != "") { n = split(tests, t, /[ ,]+/); for (i = 1; i <= n; i++) if (t[i] != "")
                       print t[i] "\t" (restr == "" ? "-" : restr) "\t" (deps == "" ? "-" : deps) }
                     tests = restr = deps = ""; field = "" }
  /^#/ { next }
  /^[ \t]*$/ { flush(); next }
  /^[^ \t]/ { field = tolower($0); sub(/:.*/, "", field); sub(/^[^:]*:[ \t]*/, "") }
  { v = $0; gsub(/^[ \t]+|[ \t]+$/, "", v)
    if (field == "tests") tests = tests " " v
    else if (field == "restrictions") restr = restr " " v
    else if (field == "depends") deps = deps "," v }
  END { flush() }
' "$src/debian/tests/control" | sed 's/\t *,*/\t/g; s/  */ /g' >"$work/tests"
[ -s "$work/tests" ] || fail "no test in debian/tests/control"

count=0
while IFS="$(printf '\t')" read -r name restrictions depends; do
  # the other packages it needs are here (the first of alternatives)
  for d in $(echo "$depends" | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/:.*//; s/[[:space:]]//g' | grep -v '^-\?$'); do
    case " $ours " in *" $d "*) continue ;; esac
    dpkg-query -W -f='${Status}\n' "$d" 2>/dev/null | grep -q ' installed$' || fail "$name: $d is not installed"
  done
  tmp="$work/tmp-$name"
  mkdir "$tmp"
  status=0
  # shellcheck disable=SC2016
  unshare -m sh -c 'mount -t overlay qvpkg -o "lowerdir=$1/usr:/usr" /usr &&
      mount -t overlay qvpkg -o "lowerdir=$1/etc:/etc" /etc && cd "$2" && AUTOPKGTEST_TMP=$3 exec "debian/tests/$4"' \
    sh "$work/root" "$work/source" "$tmp" "$name" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  cat "$work/$name.out"
  if [ "$status" -ne 0 ]; then cat "$work/$name.err"; fail "autopkgtest $name: status $status"; fi
  case ",$(echo "$restrictions" | tr ' ' ','),"  in
    *,allow-stderr,*) cat "$work/$name.err" ;;
    *) if [ -s "$work/$name.err" ]; then cat "$work/$name.err"; fail "autopkgtest $name wrote on stderr"; fi ;;
  esac
  echo "autopkgtest $name: passed"
  count=$((count + 1))
done <"$work/tests"
echo "$count autopkgtests against the packages: passed"
