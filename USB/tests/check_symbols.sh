#!/usr/bin/env bash
# check_symbols.sh <library> <exports file>: the library's dynamic symbols are
# exactly the listed exports, it has a NEEDED entry on libpacket.so, no GNU
# unique symbols, and no undefined reference to AddLogMsg or GetPortType.
set -euo pipefail
lib=$1
exports=$2
fail=0
want=$(grep -v '^#' "$exports" | sed '/^\s*$/d' | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$want" != "$have" ]; then
  echo "exports differ:"; diff <(echo "$want") <(echo "$have") || true; fail=1
fi
readelf -d "$lib" | grep -q 'NEEDED.*\[libpacket.so\]' || { echo "no NEEDED libpacket.so"; fail=1; }
if readelf -Ws "$lib" | grep -q UNIQUE; then echo "unique symbols:"; readelf -Ws "$lib" | grep UNIQUE; fail=1; fi
if nm -D --undefined-only "$lib" | grep -Eq ' (AddLogMsg|GetPortType)$'; then
  echo "binds the common runtime's names:"; nm -D --undefined-only "$lib" | grep -E ' (AddLogMsg|GetPortType)$'; fail=1
fi
exit $fail
