#!/bin/sh
# Measures an upgrade's downtime on a real Docker Engine (a private one that the test kit starts
# and removes again) for this tree's zarnu and, side by side in the same run on the same engine,
# for the zarnu of a baseline commit (ZARNU_BENCH_BASE, by default e125045, the commit before the
# upgrade was made quick), built in a temporary git worktree under /tmp that goes again at the
# end. For each scenario (a snapshot with 4 MB and with 185 MB of blobs in the app's database,
# and none) and build in turn it reports the downtime window, the engine's own create and start time in it
# and the tool's own share (the rest), how late the tool moved on after sqld's health event and
# after the app's first 200, and at the end the ratio of the tools' own shares.
# ZARNU_BENCH_ROUNDS repeats each scenario, ZARNU_BENCH_SCENARIOS picks some ("0,2"),
# ZARNU_BENCH_TRACE=1 lists the tool's requests in each window, and ZARNU_BENCH_BASE_BIN names a
# baseline zarnu built already (then nothing is built for it). A measurement, not a test: run it
# by hand, as root.
set -eu
cd "$(dirname "$0")/.."
base=${ZARNU_BENCH_BASE:-e125045}
bench=zarnu_upgrade_bench
# shellcheck source=bench/baseline.sh
. bench/baseline.sh
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
ZARNU_LOOPBACK_ONLY=1 ZARNU_BUILD_DIR="$bdir" "$bdir/bench/zarnu_upgrade_bench" \
  "new=$bdir/cmd/zarnu/zarnu" "base=$basebin"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
