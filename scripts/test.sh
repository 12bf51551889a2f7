#!/bin/sh
# Builds the tests, fetches the pinned test peers that Debian does not package, and runs every
# test. Run scripts/setup.sh once first.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja ${ZARNU_CMAKE_ARGS:-}
cmake --build build
scripts/peers.sh build/peers
cd build
ctest --output-on-failure --timeout 900 -j "$(nproc)" "$@"
