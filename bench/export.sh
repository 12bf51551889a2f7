#!/bin/sh
# Measures the export run and the export load against a local sqld (1 GB of incompressible blobs
# by default; pass other sizes in MB, and ZARNU_BENCH_CONTENT=mail for mail-like rows and
# attachments) beside sqlite3 .backup with gzip, tar with gzip, gzip -dc and the bare database
# load, and the export with its archive deflated on one thread as before. Then `zarnu db export`
# of this tree and of a baseline commit (ZARNU_BENCH_BASE, by default e125045, the commit before
# the export was made quick), built in a temporary git worktree under /tmp that goes again at the
# end, export the same databases in turn beside tar with gzip: once on all of the machine's cores
# and once with the whole run held to two (taskset -c 0,1). ZARNU_BENCH_BASE_BIN names a baseline
# zarnu built already (then nothing is built for it). A measurement, not a test: run it by hand on
# an idle machine with a few GB free in the temporary folder; the cores and the load are printed
# with each run.
set -eu
cd "$(dirname "$0")/.."
base=${ZARNU_BENCH_BASE:-e125045}
content=${ZARNU_BENCH_CONTENT:-blobs}
bench=zarnu_export_bench
# shellcheck source=bench/baseline.sh
. bench/baseline.sh
[ $# -gt 0 ] || set -- 1024
for mb in "$@"; do
  for cpus in all 0,1; do
    pin=""
    [ "$cpus" = all ] || pin="taskset -c $cpus"
    echo "cores: $($pin nproc) of $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    # shellcheck disable=SC2086 # the pin is a command and its arguments, or nothing
    ZARNU_BUILD_DIR="$bdir" $pin "$bdir/bench/zarnu_export_bench" "$mb" "$content" \
      "new=$bdir/cmd/zarnu/zarnu" "base=$basebin"
    echo
  done
done
