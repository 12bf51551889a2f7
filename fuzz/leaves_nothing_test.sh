#!/bin/sh
# Runs a replay test (its program: $1) with a temporary folder of its own, and fails when the
# program leaves anything in it once it has exited.
dir=$(mktemp -d)
TMPDIR=$dir "$1" >/dev/null
status=$?
left=$(ls -A "$dir")
rm -rf "$dir"
[ "$status" = 0 ] || exit "$status"
if [ -n "$left" ]; then
  echo "left in its temporary folder: $left" >&2
  exit 1
fi
