#!/bin/sh
# The udev rule, applied by "udevadm test" to umockdev devices: the
# armband's tty gets the uaccess tag and the ModemManager ignore flag,
# another vendor's tty neither, and udev reports no error in the rule. The
# rule is put in /run/udev/rules.d of a mount namespace of the test's own,
# where /run and /dev are tmpfs: the udev database that udevadm test writes
# and the /dev/char link it makes (umockdev does not redirect either) stay
# there. Where "/" is no mount point (a chroot, as autopkgtest's unshare
# backend runs a testbed in) the namespace cannot be made private from "/"
# down: its mounts are then made private one by one. A tmpfs on /run or
# /dev where neither is a mount point lies on the mount that holds "/",
# which cannot be named there: it stays in the namespace only where that
# mount is shared with none outside it, as in a testbed whose mount
# namespace came with a user namespace of its own (it receives the mounts
# before it as slaves, and its own ones are private). An ordinary user makes
# the namespace in a user namespace of the user's own. Skips (77) without
# udevadm, umockdev-run or such a namespace.
#   udev-test.sh <rules file> <vendor id, lower-case hex>
set -eu
rules=$1 vendor=$2
skip() { echo "SKIP: $*"; exit 77; }
command -v udevadm >/dev/null || skip "udevadm is not installed"
command -v umockdev-run >/dev/null || skip "umockdev-run is not installed"
if unshare -m true 2>/dev/null; then
  ns="unshare -m" private=yes
  echo "in a mount namespace made private from \"/\" down"
elif unshare -U -r -m true 2>/dev/null; then
  # an ordinary user: root of a user namespace of one's own
  ns="unshare -U -r -m" private=yes
  echo "in a mount namespace made private from \"/\" down, in a user namespace of its own"
elif unshare -m --propagation unchanged true 2>/dev/null; then
  ns="unshare -m --propagation unchanged" private=no
  echo "\"/\" is no mount point: in a mount namespace whose mounts are made private one by one"
  # the system's user namespace maps every id to itself
  if awk 'NR == 1 && $1 == 0 && $2 == 0 && $3 == 4294967295 { whole = 1 } END { exit !(whole && NR == 1) }' \
    /proc/self/uid_map; then
    for m in /run /dev; do
      awk -v m="$m" '$5 == m { found = 1 } END { exit !found }' /proc/self/mountinfo ||
        skip "\"/\" is no mount point here, nor is $m, in the system's user namespace: a tmpfs there could reach the testbed's own $m"
    done
  else
    echo "in a user namespace of its own: a tmpfs on /run and /dev stays in the test's mount namespace"
  fi
else
  skip "no mount namespace of its own here (needs root or a user namespace of one's own)"
fi
work=$(mktemp -d /tmp/qvpkg-udev-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

# <file> <vendor>: a USB device with one CDC interface and its tty (a minor
# number that a real armband seldom has: the check that nothing reached the
# system's /run and /dev looks for it)
describe() {
  d=/devices/pci0000:00/0000:00:14.0/usb1/1-1
  cat >"$1" <<DEV
P: $d/1-1:1.0/tty/ttyACM255
N: ttyACM255
E: DEVNAME=/dev/ttyACM255
E: SUBSYSTEM=tty
E: MAJOR=166
E: MINOR=255

P: $d/1-1:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface
E: DRIVER=cdc_acm

P: $d
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
A: idVendor=$2
A: idProduct=0018

DEV
}
describe "$work/armband.umockdev" "$vendor"
describe "$work/other.umockdev" 0403
tty=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM255
usb=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1

leftovers() { ls -d /run/udev/data/c166:255 /run/udev/tags/*/c166:255 /dev/char/166:255 2>/dev/null || true; }
before=$(leftovers)

# <device description> <syspath> <output>
run_test() {
  # shellcheck disable=SC2016
  $ns sh -c 'set -eu
    rules=$1 device=$2 syspath=$3 private=$4
    if [ "$private" = no ]; then
      awk "{ print \$5 }" /proc/self/mountinfo | while read -r m; do mount --make-private "$(printf "%b" "$m")"; done
    fi
    mount -t tmpfs qvpkg-run /run
    mkdir -p /run/udev/rules.d
    cp "$rules" /run/udev/rules.d/
    # /dev: the nodes that programs use, bound from the hidden /dev (the
    # current folder), and a pty instance of its own for umockdev
    cd /dev
    mount -t tmpfs -o mode=0755 qvpkg-dev /dev
    for n in null zero full random urandom tty; do
      [ -e "$n" ] || continue
      : >"/dev/$n"
      mount --no-canonicalize --bind "$n" "/dev/$n"
    done
    cd /
    mkdir /dev/pts
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 qvpkg-pts /dev/pts
    ln -s pts/ptmx /dev/ptmx
    exec umockdev-run -d "$device" -- udevadm test --action=add "$syspath"' sh \
    "$rules" "$1" "$2" "$private" >"$3" 2>&1 || { cat "$3"; echo "FAIL: udevadm test $2"; exit 1; }
}
run_test "$work/armband.umockdev" "$tty" "$work/armband.out"
run_test "$work/armband.umockdev" "$usb" "$work/armband-usb.out"
run_test "$work/other.umockdev" "$tty" "$work/other.out"

name=$(basename "$rules")
if grep -i "$name.*\(invalid\|error\|unknown\|failed\)" "$work/armband.out"; then echo "FAIL: the rule has errors"; exit 1; fi
grep -q "Reading rules file: .*$name" "$work/armband.out" || { cat "$work/armband.out"; echo "FAIL: rule not read"; exit 1; }
check() {  # <output> <pattern> <yes|no> <what>
  if grep -q "$2" "$1"; then found=yes; else found=no; fi
  [ "$found" = "$3" ] || { echo "FAIL: $4"; exit 1; }
}
check "$work/armband.out" '^TAGS=.*:uaccess:' yes "the armband's tty has no uaccess tag"
check "$work/armband.out" '^ID_MM_DEVICE_IGNORE=1$' yes "the armband's tty is not ignored by ModemManager"
check "$work/armband-usb.out" '^ID_MM_DEVICE_IGNORE=1$' yes "the armband's USB device is not ignored by ModemManager"
check "$work/other.out" '^TAGS=.*:uaccess:' no "another vendor's tty has the uaccess tag"
check "$work/other.out" '^ID_MM_DEVICE_IGNORE=1$' no "another vendor's tty is ignored by ModemManager"
[ "$(leftovers)" = "$before" ] || { leftovers; echo "FAIL: udevadm test wrote to the system's /run or /dev"; exit 1; }
echo "udev rule: uaccess and ModemManager ignore for vendor $vendor only: passed"
