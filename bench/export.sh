#!/bin/sh
# Measures the export run and the export load against a local sqld at two sizes (256 MB and
# 1 GB of mail-like rows and attachments by default; pass others in MB) beside sqlite3 .backup
# with gzip, tar with gzip, gzip -dc and the bare database load, and the export with its
# archive deflated on one thread as before. A measurement, not a test: run it by hand on an
# idle machine with a few GB free in the temporary folder; the cores and the load are printed
# with each size.
set -eu
cd "$(dirname "$0")/.."
build=${ZARNU_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnu_export_bench -- -j3
scripts/peers.sh "$build/peers"
[ $# -gt 0 ] || set -- 256 1024
for mb in "$@"; do
  echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  ZARNU_BUILD_DIR="$(cd "$build" && pwd)" "$build/bench/zarnu_export_bench" "$mb"
  echo
done
