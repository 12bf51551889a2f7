#!/bin/sh
# The licence notice step fails, naming the package and the table, for a linked package whose
# SPDX identifier the table lacks, and writes nothing.
#   notice_test.sh <notice.py> <probe map> <build dir> <source dir> <table>
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
grep -v '^openssl ' "$5" > "$tmp/table.txt"
if python3 "$1" --map "$2" --build-dir "$3" --source-dir "$4" --table "$tmp/table.txt" \
    --text "$tmp/notice.txt" --cpp "$tmp/notice.cpp" 2> "$tmp/err"; then
  echo "the step passed without openssl's identifier"; exit 1
fi
want="license notice: no SPDX identifier for the source package(s) openssl; add them to $tmp/table.txt"
[ "$(cat "$tmp/err")" = "$want" ] || { echo "got: $(cat "$tmp/err")"; exit 1; }
[ ! -e "$tmp/notice.txt" ] && [ ! -e "$tmp/notice.cpp" ] || { echo "it wrote a notice"; exit 1; }
