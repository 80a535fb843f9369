# The test's time limit, kept by the script itself (sourced): ctest kills a
# test that outlasts its TIMEOUT, and shows only what it printed, so a long
# step whose output goes to a log ends a little before that limit and says
# where it stood. QVPKG_TIME_LIMIT: the test's TIMEOUT in seconds (unset: no
# limit of its own).
qvpkg_started=$(date +%s)
# within <log> <what> <command>...: runs the command with its output appended
# to <log>; one still running 30 s before the limit is ended (TERM, then
# KILL), and the log's last lines are shown. Its exit status is the
# command's (124 when it was ended).
within() {
  _log=$1 _what=$2
  shift 2
  if [ -z "${QVPKG_TIME_LIMIT:-}" ]; then
    "$@" >>"$_log" 2>&1
    return
  fi
  _left=$((qvpkg_started + QVPKG_TIME_LIMIT - 30 - $(date +%s)))
  [ "$_left" -gt 0 ] || _left=1
  _status=0
  timeout -k 10 "$_left" "$@" >>"$_log" 2>&1 || _status=$?
  if [ "$_status" -eq 124 ] || [ "$_status" -eq 137 ]; then
    echo "FAIL: $_what still ran $(($(date +%s) - qvpkg_started)) s after the test started" \
      "(its limit: $QVPKG_TIME_LIMIT s); where it stood, the last lines of $_log:" >&2
    # ninja's last step, which a long compile may have pushed out of the tail
    grep -E '^\[[0-9]+/[0-9]+\] ' "$_log" | tail -n 1 >&2 || true
    tail -n 30 "$_log" >&2
    _status=124
  fi
  return "$_status"
}
