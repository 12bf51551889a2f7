#!/bin/sh
# Installs the build dependencies (Debian 12, as root), builds zarnu and installs it as
# /usr/local/bin/zarnu.
set -eu
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update
grep -v '^#' scripts/packages.txt | xargs apt-get install -y --no-install-recommends
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ZARNU_CMAKE_ARGS:-}
cmake --build build
cmake --install build --prefix /usr/local
/usr/local/bin/zarnu --version
