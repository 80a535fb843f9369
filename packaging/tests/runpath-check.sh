#!/bin/sh
# The library search paths of every ELF program and library under the given
# folders (CMake's CMakeFiles/ and the --skip folders left out): no empty and
# no relative entry, which the loader would take from the current directory.
# Test files may name absolute folders; with --origin every entry starts with
# $ORIGIN and leads into the file's own folder or below it, never out of it
# (the staged tree: its files must not depend on the build folder, and a
# copy of any of its folders, put where others can write beside it, must
# search only inside itself); with --installed every entry starts with
# $ORIGIN and every file needs a RUNPATH, so that the tree can be moved.
#   runpath-check.sh [--origin | --installed] [--skip <dir>]... <dir>...
set -euf
origin=0 installed=0 staged=0 skips=''
nl='
'
while [ $# -gt 0 ]; do
  case "$1" in
    --origin) origin=1; staged=1; shift ;;
    --installed) origin=1; installed=1; shift ;;
    --skip) skips="$skips$2$nl"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: runpath-check.sh [--origin | --installed] [--skip <dir>]... <dir>..." >&2; exit 2; }
dirs="$*"
# find's words after the folders (each skipped one a word of its own, spaces and all)
set -- "$@" \( -name CMakeFiles
while IFS= read -r d; do
  [ -z "$d" ] || set -- "$@" -o -path "$d"
done <<EOF
$skips
EOF

# /dev/null makes readelf name each file ("File: ..."), however few; files
# that are not ELF print nothing to stdout
find "$@" \) -prune -o -type f \( -perm -u=x -o -name '*.so' -o -name '*.so.*' \) \
    -exec readelf -d /dev/null {} + 2>/dev/null |
  awk -v origin="$origin" -v installed="$installed" -v staged="$staged" -v dirs="$dirs" '
    # 1 when the path below $ORIGIN (after it) leads above the file'"'"'s folder
    function climbs(rest,    part, n, i, depth) {
      n = split(rest, part, "/")
      depth = 0
      for (i = 1; i <= n; i++) {
        if (part[i] == "" || part[i] == ".") continue
        if (part[i] == "..") { if (--depth < 0) return 1 } else depth++
      }
      return 0
    }
    function done_file() {
      if (file != "" && dynamic && installed && !paths) { print file ": no RUNPATH"; bad = 1 }
      file = ""; dynamic = 0; paths = 0
    }
    /^File: / { done_file(); file = substr($0, 7); next }
    /^Dynamic section at/ { dynamic = 1; checked++; next }
    /\(R(UN)?PATH\)/ {
      paths = 1
      rp = $0; sub(/^[^[]*\[/, "", rp); sub(/\]$/, "", rp)
      if ((":" rp ":") ~ /::/) { print file ": empty entry in [" rp "]"; bad = 1 }
      n = split(rp, entry, ":")
      for (i = 1; i <= n; i++) {
        d = entry[i]
        if (d == "") continue
        if (d == "$ORIGIN" || d ~ /^\$ORIGIN\// || d == "${ORIGIN}" || d ~ /^\$\{ORIGIN\}\//) {
          rest = d; sub(/^\$(ORIGIN|\{ORIGIN\})/, "", rest)
          if (staged && climbs(rest)) { print file ": entry " d " leads out of its folder"; bad = 1 }
          continue
        }
        if (d ~ /^\//) { if (origin) { print file ": absolute entry " d; bad = 1 } continue }
        print file ": relative entry " d; bad = 1
      }
    }
    END {
      done_file()
      if (!checked) { print "no ELF program or library under " dirs; exit 1 }
      if (bad) { print "FAIL: library search paths that reach the current directory or leave the tree"; exit 1 }
      print "library search paths of " checked " ELF files: passed"
    }'
