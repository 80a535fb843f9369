#!/bin/sh
# runpath-check.sh on small libraries linked with the search paths of the
# table, in each of its modes: the staged tree's (--origin), the installed
# tree's (--installed) and the build's (no option).
#   runpath-check-test.sh
set -eu
here=$(dirname "$0")
work=$(mktemp -d /tmp/qvpkg-runpath-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
bad=0 n=0
# <mode | -> <RUNPATH, "none" for none> <pass | fail>
while read -r mode runpath expected; do
  n=$((n + 1))
  dir="$work/$n"
  mkdir "$dir"
  if [ "$runpath" = none ]; then
    cc -shared -o "$dir/libcase.so" -x c /dev/null
  else
    cc -shared -o "$dir/libcase.so" -x c /dev/null -Wl,--enable-new-dtags "-Wl,-rpath,$runpath"
  fi
  set --
  [ "$mode" = - ] || set -- "$mode"
  if sh "$here/runpath-check.sh" "$@" "$dir" >"$dir/out" 2>&1; then got=pass; else got=fail; fi
  [ "$got" = "$expected" ] ||
    { cat "$dir/out"; echo "FAIL: runpath-check.sh $mode on [$runpath]: $got, not $expected"; bad=1; }
done <<'CASES'
--origin $ORIGIN pass
--origin $ORIGIN/lib pass
--origin ${ORIGIN}/lib pass
--origin $ORIGIN/lib/////////////////////////// pass
--origin $ORIGIN/lib/./../lib pass
--origin $ORIGIN:$ORIGIN/quovera pass
--origin $ORIGIN/lib:$ORIGIN/../lib/x86_64-linux-gnu/quovera fail
--origin $ORIGIN/../bin/lib fail
--origin $ORIGIN/lib/../.. fail
--origin ${ORIGIN}/.. fail
--origin $ORIGIN/lib: fail
--origin /usr/lib fail
--origin lib fail
--origin none pass
--installed $ORIGIN/../lib/x86_64-linux-gnu/quovera pass
--installed $ORIGIN pass
--installed /usr/lib/x86_64-linux-gnu/quovera fail
--installed none fail
- /some/build/folder/stage/bin/lib pass
- $ORIGIN/../bin/lib pass
- lib fail
- :/usr/lib fail
CASES
[ "$bad" -eq 0 ] || exit 1
echo "$n search paths judged as the staged, the installed and the build tree need: passed"
