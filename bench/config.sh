#!/bin/sh
# Measures the downtime of a `zarnu config set` that re-creates the app, on a real Docker Engine
# (a private one that the test kit starts and removes again), for this tree's zarnu and, in turn
# in the same run on the same engine, for the zarnu of a baseline commit (ZARNU_BENCH_BASE, by
# default main's merge base with this tree), built in a temporary git worktree under /tmp that
# goes again at the end. ZARNU_BENCH_ROUNDS sets the rounds (5), ZARNU_BENCH_BASE_BIN names a
# baseline zarnu built already (then nothing is built for it). The engine's storage driver is the
# test kit's: overlay2 where the machine takes it, else vfs; ZARNU_TEST_STORAGE_DRIVER=vfs picks
# vfs. A measurement, not a test: run it by hand, as root.
set -eu
cd "$(dirname "$0")/.."
base=${ZARNU_BENCH_BASE:-$(git merge-base HEAD main)}
bench=zarnu_config_bench
# shellcheck source=bench/baseline.sh
. bench/baseline.sh
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
ZARNU_LOOPBACK_ONLY=1 ZARNU_BUILD_DIR="$bdir" "$bdir/bench/zarnu_config_bench" \
  "new=$bdir/cmd/zarnu/zarnu" "base=$basebin"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
