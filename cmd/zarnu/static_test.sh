#!/bin/sh
# zarnu is one fully static executable: it runs in an empty root that holds nothing else.
set -eu
bin=$1
ldd "$bin" 2>&1 | grep -q 'not a dynamic executable'
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp "$bin" "$root/zarnu"
out=$(chroot "$root" /zarnu --version)
[ "$out" = "zarnu version $2" ] || { echo "got: $out"; exit 1; }
