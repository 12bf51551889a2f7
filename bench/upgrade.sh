#!/bin/sh
# Measures an upgrade's downtime on a real Docker Engine (a private one that the test kit starts
# and removes again): the longest stretch in which the app's port answered no 200 (probed every
# 50 ms) and sqld's time from its stop to healthy again, with a snapshot of about 10 MB and
# about 500 MB of sqld data, and once without a snapshot. A measurement, not a test: run it by
# hand on an idle machine, as root.
set -eu
cd "$(dirname "$0")/.."
build=${ZARNU_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnu_upgrade_bench -- -j3
scripts/peers.sh "$build/peers"
ZARNU_LOOPBACK_ONLY=1 ZARNU_BUILD_DIR="$(cd "$build" && pwd)" "$build/bench/zarnu_upgrade_bench"
