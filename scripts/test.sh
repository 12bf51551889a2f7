#!/bin/sh
# Builds the tests, fetches the pinned test peers that Debian does not package, and runs every
# test. Run scripts/setup.sh once first; the tests are built in its build folder, beside the zarnu
# it built and installed, which is not built again.
set -eu
cd "$(dirname "$0")/.."
# The same configuration as scripts/setup.sh's.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release ${ZARNU_CMAKE_ARGS:-}
cmake --build build
scripts/peers.sh build/peers
cd build
# The tests that need the Docker Engine share a pool of engines, one per two processors (at least
# two); CTest hands each of them one engine of it.
engines=${ZARNU_TEST_ENGINES:-$(( $(nproc) / 2 ))}
[ "$engines" -ge 2 ] || engines=2
export ZARNU_TEST_ENGINES=$engines
{
  printf '{"version":{"major":1,"minor":0},"local":[{"engines":['
  i=0
  while [ "$i" -lt "$engines" ]; do
    [ "$i" -eq 0 ] || printf ','
    printf '{"id":"%d","slots":1}' "$i"
    i=$((i + 1))
  done
  printf ']}]}\n'
} >engines.json
status=0
ctest --output-on-failure --timeout 900 -j "$(nproc)" --resource-spec-file engines.json "$@" ||
  status=$?
# Where the engines could not run on overlay2, their start test said why (its output is shown
# only in the log of the run).
grep -hE '^note: the test Docker Engines? (run on|at) ' Testing/Temporary/LastTest.log \
  2>/dev/null || true
exit "$status"
