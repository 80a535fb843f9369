#!/bin/sh
# A clean copy of the source tree in <dest> (made, must not exist yet): the
# files git knows, untracked ones too; without git the tree less its build
# folders.
#   copy-source.sh <source dir> <dest>
set -eu
source=$1 dest=$2
mkdir -p "$dest"
if [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$source" && pwd -P)" ]; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard) |
    tar -C "$source" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$dest" -xf -
else
  tar -C "$source" --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - . | tar -C "$dest" -xf -
fi
