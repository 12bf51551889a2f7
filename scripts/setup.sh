#!/bin/sh
# Installs the build dependencies (Debian 12, as root), builds zarnu alone (a Release build in
# build, the folder scripts/test.sh then builds the tests in, so that nothing is built twice) and
# installs it, stripped, as /usr/local/bin/zarnu.
set -eu
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update
grep -v '^#' scripts/packages.txt | xargs apt-get install -y --no-install-recommends
# The tests fetch the libSQL server with npm. Debian's Node.js comes without it; a Node.js
# installed from elsewhere brings its own, which Debian's npm package would conflict with.
command -v npm >/dev/null || apt-get install -y --no-install-recommends npm
# The same configuration as scripts/test.sh's.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release ${ZARNU_CMAKE_ARGS:-}
cmake --build build --target zarnu
cmake --install build --prefix /usr/local --strip
/usr/local/bin/zarnu --version
