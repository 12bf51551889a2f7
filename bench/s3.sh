#!/bin/sh
# Measures the S3 upload of export archives against moto on loopback: the rate and the growth of
# the process's peak memory for a 64 MiB archive (one request) and a larger one (parts of 16 MiB;
# ZARNU_BENCH_MB sets its size, default 256). A measurement, not a test: run it by hand.
set -eu
cd "$(dirname "$0")/.."
build=${ZARNU_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnu_s3_bench -- -j3
ZARNU_LOOPBACK_ONLY=1 "$build/bench/zarnu_s3_bench"
