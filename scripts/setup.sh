#!/bin/sh
# Installs the build dependencies (Debian 12, as root), builds zarnu alone (a Release build in
# build-release, no tests: scripts/test.sh builds those in build) and installs it, stripped, as
# /usr/local/bin/zarnu.
set -eu
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update
grep -v '^#' scripts/packages.txt | xargs apt-get install -y --no-install-recommends
# The tests fetch the libSQL server with npm. Debian's Node.js comes without it; a Node.js
# installed from elsewhere brings its own, which Debian's npm package would conflict with.
command -v npm >/dev/null || apt-get install -y --no-install-recommends npm
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNU_TESTS=OFF \
  ${ZARNU_CMAKE_ARGS:-}
cmake --build build-release --target zarnu
cmake --install build-release --prefix /usr/local --strip
/usr/local/bin/zarnu --version
