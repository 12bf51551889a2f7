#!/bin/sh
# Measures the database dump and load against a local sqld (a database of about 130 MB) beside
# `sqlite3 .backup` and `sqlite3 .dump | sqlite3` on the same file, and prints rows/s and MB/s
# (MB of the local SQLite file); then dumps a table of incompressible blobs (ZARNU_BENCH_BLOB_MB,
# 256 unless set) with the previous and the in-place reader side by side, and loads it back with
# the tool's CPU share and minor faults per GB. ZARNU_BENCH_BLOBS_ONLY=1 runs only that part.
# A measurement, not a test: run it by hand on an idle machine.
set -eu
cd "$(dirname "$0")/.."
build=${ZARNU_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnu_dbcopy_bench -- -j3
scripts/peers.sh "$build/peers"
ZARNU_BUILD_DIR="$(cd "$build" && pwd)" "$build/bench/zarnu_dbcopy_bench"
