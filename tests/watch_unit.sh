#!/bin/bash
# systemd reads examples/gridwright-sprites-watch.service as it stands: every directive known,
# its command there and executable, its manual page found. Run by ctest as:
#   watch_unit.sh <repository> <gridwright-sprites>
set -euo pipefail
root=$1 tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/man/man1"
cp "$root/docs/man/gridwright-sprites.1" "$work/man/man1/"
# Only the program's place differs from an installed one.
sed "s|/usr/bin/gridwright-sprites|$tool|" "$root/examples/gridwright-sprites-watch.service" \
  >"$work/gridwright-sprites-watch.service"
# An unknown directive is only a warning to systemd (it ignores the line): any is a failure here.
said=$(MANPATH="$work/man" SYSTEMD_LOG_LEVEL=warning \
  systemd-analyze verify "$work/gridwright-sprites-watch.service" 2>&1)
if [ -n "$said" ]; then
  echo "$said"
  exit 1
fi
