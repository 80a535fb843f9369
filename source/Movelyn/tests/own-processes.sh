# Signals for a test script's own processes only (sourced). The shell reaps
# a child that has ended whenever it waits for any other, so its number may
# already belong to another program of the machine (another test's, say): a
# process counts as the script's own while it runs as the script's child.
# own <pid>: the process runs (is no zombie) and is a child of this script
own() {
  # the fields after the command name, which may itself hold ") "
  _stat=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  set -- $_stat
  [ "$#" -ge 2 ] && [ "$1" != Z ] && [ "$2" = "$$" ]
}
# signal <signal> <pid>...: sends the signal to those of them that are own
signal() {
  _sig=$1
  shift
  for _p in "$@"; do
    if own "$_p"; then kill "-$_sig" "$_p" 2>/dev/null; fi
  done
  return 0
}
