#!/bin/sh
# The udev rule, applied by "udevadm test" to umockdev devices: the
# armband's tty gets the uaccess tag and the ModemManager ignore flag,
# another vendor's tty neither, and udev reports no error in the rule. The
# rule is put in /run/udev/rules.d of a private mount namespace only (this
# udevadm has no "verify"). Skips (77) without udevadm, umockdev-run or the
# right to make that namespace. The udev database that udevadm test writes
# lands in the namespace's own /run as well.
#   udev-test.sh <rules file> <vendor id, lower-case hex>
set -eu
rules=$1 vendor=$2
skip() { echo "SKIP: $*"; exit 77; }
command -v udevadm >/dev/null || skip "udevadm is not installed"
command -v umockdev-run >/dev/null || skip "umockdev-run is not installed"
unshare -m true 2>/dev/null || skip "no private mount namespace here (needs root)"
work=$(mktemp -d /tmp/qvpkg-udev-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

# <file> <vendor>: a USB device with one CDC interface and its tty
describe() {
  d=/devices/pci0000:00/0000:00:14.0/usb1/1-1
  cat >"$1" <<DEV
P: $d/1-1:1.0/tty/ttyACM0
N: ttyACM0
E: DEVNAME=/dev/ttyACM0
E: SUBSYSTEM=tty
E: MAJOR=166
E: MINOR=0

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
tty=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0
usb=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1

# <device description> <syspath> <output>
run_test() {
  unshare -m sh -c 'mount -t tmpfs qvpkg /run && mkdir -p /run/udev/rules.d &&
    cp "$1" /run/udev/rules.d/ && umockdev-run -d "$2" -- udevadm test --action=add "$3"' sh \
    "$rules" "$1" "$2" >"$3" 2>&1 || { cat "$3"; echo "FAIL: udevadm test $2"; exit 1; }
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
echo "udev rule: uaccess and ModemManager ignore for vendor $vendor only: passed"
