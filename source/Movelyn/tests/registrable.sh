# registrable <program>: whether no other user can replace the program: it
# and every folder above it belong to this user or root and are not
# writable by group or others. Only such a program is made the link handler.
registrable() {
  _r=$1
  while :; do
    # shellcheck disable=SC2046
    set -- $(stat -c '%u %a %F' "$_r")
    { [ "$1" = "$(id -u)" ] || [ "$1" = 0 ]; } && [ $((0$2 & 022)) -eq 0 ] && [ "$3" != "symbolic" ] || return 1
    [ "$_r" = / ] && return 0
    _r=$(dirname "$_r")
  done
}
