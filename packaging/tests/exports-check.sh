#!/bin/sh
# The library exports exactly what its Debian symbols file lists: every
# defined dynamic symbol has an entry, and every entry a defined symbol.
# dpkg-gensymbols reports a lost symbol only when its entry is older than
# the version built, which every entry of a first release is not, so this
# check is the one that sees a lost export of this version. Entries are
# plain names or (c++) demangled names, each with its "@Base" version.
#   exports-check.sh <library> <symbols file>
set -eu
lib=$1 symbols=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$lib" ] || fail "no $lib"
[ -f "$symbols" ] || fail "no $symbols"
work=$(mktemp -d /tmp/qvpkg-exports-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

nm -D --defined-only "$lib" >"$work/nm" || fail "nm -D $lib"
awk '{ print $NF }' "$work/nm" | c++filt | LC_ALL=C sort -u >"$work/exported"
[ -s "$work/exported" ] || fail "$lib exports nothing"

# an entry is " <name>@<version> <min version>" or ' (c++)"<name>@<version>" <min version>'
awk -v file="$symbols" '
  /^ / {
    line = $0; sub(/^ +/, "", line); tags = ""
    if (line ~ /^\(/) { tags = line; sub(/\).*/, "", tags); sub(/^\(/, "", tags); sub(/^\([^)]*\)/, "", line) }
    if (tags != "" && tags != "c++") { print "unsupported tags (" tags ") in " file ": " $0 > "/dev/stderr"; bad = 1; next }
    if (line ~ /^"/) { sub(/^"/, "", line); sub(/" .*$/, "", line) } else sub(/ .*$/, "", line)
    if (line !~ /@Base$/) { print "an entry without @Base in " file ": " $0 > "/dev/stderr"; bad = 1; next }
    sub(/@Base$/, "", line)
    print line
  }
  END { exit bad }
' "$symbols" | LC_ALL=C sort -u >"$work/listed" || fail "$symbols has entries this check does not read"
[ -s "$work/listed" ] || fail "$symbols lists nothing"

LC_ALL=C comm -23 "$work/listed" "$work/exported" >"$work/missing"
LC_ALL=C comm -13 "$work/listed" "$work/exported" >"$work/extra"
if [ -s "$work/missing" ] || [ -s "$work/extra" ]; then
  [ ! -s "$work/missing" ] || { echo "listed in $(basename "$symbols"), not exported by $(basename "$lib"):"; sed 's/^/  /' "$work/missing"; }
  [ ! -s "$work/extra" ] || { echo "exported by $(basename "$lib"), not listed in $(basename "$symbols"):"; sed 's/^/  /' "$work/extra"; }
  fail "the exports and the symbols file differ"
fi
echo "$(wc -l <"$work/exported") exports of $(basename "$lib"), exactly those of $(basename "$symbols"): passed"
