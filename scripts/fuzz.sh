#!/bin/sh
# Builds the fuzz targets (fuzz/, see fuzz/kit.h) with clang, libFuzzer and the address and
# undefined-behaviour sanitizers in build-fuzz, a build folder of their own, and fuzzes one
# target, or each in turn, for SECONDS (60 by default) each:
#   scripts/fuzz.sh state 600
#   scripts/fuzz.sh all 1800
#   scripts/fuzz.sh list
# Arguments after SECONDS go to libFuzzer (-runs=10000000, -jobs=N, ...). A fuzzer reads the
# committed seeds in fuzz/TARGET/corpus and fuzz/TARGET/crashes and writes the inputs it finds to
# build-fuzz/corpus/TARGET; an input that fails a target lands in build-fuzz/artifacts/TARGET/.
# Once the fault is mended, copy that input to fuzz/TARGET/crashes/, where the replay tests of
# the ordinary test build keep it. Needs clang++ with its fuzzer runtime (Debian: clang and
# libclang-rt-dev), which it installs when it runs as root and they are missing; the ordinary
# build and scripts/test.sh do not need them.
set -eu
cd "$(dirname "$0")/.."
build=build-fuzz

targets() {
  for f in fuzz/*.cpp; do
    name=$(basename "$f" .cpp)
    case "$name" in kit | replay_test) continue ;; esac
    echo "$name"
  done
}

if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz.sh TARGET|all|list [SECONDS [libFuzzer arguments]]" >&2
  exit 2
fi
target=$1
shift
if [ "$target" = list ]; then
  targets
  exit 0
fi
seconds=${1:-60}
[ $# -gt 0 ] && shift
if [ "$target" != all ] && ! targets | grep -qx "$target"; then
  echo "no fuzz target $target; scripts/fuzz.sh list names them" >&2
  exit 2
fi

# clang++ that can link a libFuzzer program with both sanitizers.
probe() {
  command -v clang++ >/dev/null 2>&1 || return 1
  dir=$(mktemp -d)
  printf '#include <cstdint>\n#include <cstddef>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' >"$dir/p.cpp"
  ok=0
  clang++ -fsanitize=fuzzer,address,undefined "$dir/p.cpp" -o "$dir/p" >/dev/null 2>&1 || ok=1
  rm -rf "$dir"
  return $ok
}
if ! probe; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "fuzz.sh: clang++ with libFuzzer is missing; installing clang and libclang-rt-dev" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang libclang-rt-dev
  fi
  if ! probe; then
    echo "fuzz.sh needs clang++ with libFuzzer and the sanitizers: apt-get install clang libclang-rt-dev" >&2
    exit 1
  fi
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNU_FUZZ=ON -DZARNU_TESTS=ON >/dev/null
if [ "$target" = all ]; then
  cmake --build "$build" --target zarnu_fuzzers
  list=$(targets)
else
  cmake --build "$build" --target "zarnu_fuzz_$target"
  list=$target
fi

for t in $list; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  seeds="fuzz/$t/corpus"
  [ -d "fuzz/$t/crashes" ] && seeds="$seeds fuzz/$t/crashes"
  echo "fuzz.sh: fuzzing $t for ${seconds}s" >&2
  # shellcheck disable=SC2086
  "$build/fuzz/zarnu_fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 \
    -artifact_prefix="$build/artifacts/$t/" "$@" "$build/corpus/$t" $seeds
done
