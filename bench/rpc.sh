#!/bin/bash
# RPC round trips: latency (p50, p99) and calls per second of GetStatus from the Connect client
# for Node.js, against zarnu's RPC server and against connect-node's own server with the same
# descriptor and canned answers, each on Unix sockets. Connect (proto and JSON) on HTTP/1.1 and
# h2c, gRPC on h2c and gRPC-Web on both, with 1 and with 16 concurrent callers. Run after a
# build and scripts/peers.sh:
#
#   bench/rpc.sh [BUILD_DIR]        (ZARNU_BENCH_SECONDS sets the time per line, default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${ZARNU_BENCH_SECONDS:-2}
bench=$build/bench/zarnu_rpc_bench
descriptor=$build/gen/zarnu/updater/v1/updater.binpb
modules=$build/peers/rpc-client/node_modules
[ -x "$bench" ] || { echo "build $bench first: ninja -C $build zarnu_rpc_bench" >&2; exit 1; }
[ -d "$modules" ] || { echo "fetch the RPC client first: scripts/peers.sh $build/peers" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zarnu-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
ln -s "$(cd "$modules" && pwd)" "$work/node_modules"
cp internal/updaterv1connect/testdata/client/client.mjs bench/rpc_server.mjs bench/rpc_load.mjs "$work/"

"$bench" "$work/zarnu.sock" & pids+=($!)
node "$work/rpc_server.mjs" "$descriptor" "$work/node1.sock" "$work/node2.sock" & pids+=($!)
for s in zarnu.sock node1.sock node2.sock; do
  for _ in $(seq 100); do [ -S "$work/$s" ] && break; sleep 0.05; done
  [ -S "$work/$s" ] || { echo "no server on $s" >&2; exit 1; }
done

targets=()
for callers in 1 16; do
  for t in connect,1.1,proto connect,1.1,json connect,2,proto connect,2,json grpc,2,proto \
           grpcweb,1.1,proto grpcweb,2,proto; do
    targets+=("zarnu=$t,$callers,$work/zarnu.sock,$work/zarnu.sock")
    targets+=("connect-node=$t,$callers,$work/node1.sock,$work/node2.sock")
  done
done
printf '%-13s %-8s %-4s %-6s %7s %9s %9s %9s\n' server protocol http codec callers p50_ms p99_ms calls/s
node "$work/rpc_load.mjs" "$descriptor" "$seconds" "${targets[@]}" |
  while read -r name protocol http codec callers p50 p99 rate; do
    printf '%-13s %-8s %-4s %-6s %7s %9s %9s %9s\n' "$name" "$protocol" "$http" "$codec" "$callers" "$p50" "$p99" "$rate"
  done
