#!/bin/sh
# zarnu is one fully static executable: it runs in an empty root that holds nothing else. It
# takes in neither ICU nor libxml2 (libarchive's xar writer would bring both, with ICU's data
# table of about 30 MB), and stripped as the install strips it, it stays within 20 MB.
set -eu
bin=$1
ldd "$bin" 2>&1 | grep -q 'not a dynamic executable'
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp "$bin" "$root/zarnu"
out=$(chroot "$root" /zarnu --version)
[ "$out" = "zarnu version $2" ] || { echo "got: $out"; exit 1; }

if nm "$bin" | grep -E ' (icudt[0-9]+_dat|xml[A-Z][A-Za-z0-9_]*)$' > "$root/symbols"; then
  echo "ICU or libxml2 linked in:"; head "$root/symbols"; exit 1
fi
strip -o "$root/stripped" "$bin"
if grep -aq 'icudt[0-9]*l' "$root/stripped"; then echo "ICU's data name in the binary"; exit 1; fi
size=$(stat -c %s "$root/stripped")
[ "$size" -le 20000000 ] || { echo "stripped size $size bytes, more than 20 MB"; exit 1; }
