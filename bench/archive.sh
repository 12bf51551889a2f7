#!/bin/bash
# Export archive throughput: writes and reads an archive of one 1 GiB file and compares it with
# `tar | gzip -6` and `gzip -dc` on the same data. Run after a build:
#
#   bench/archive.sh [BUILD_DIR]        (ZARNU_BENCH_MB sets the size, default 1024)
#
# The archive writer syncs its archive and the reader its decrypted file before they are
# renamed into place, so the baselines are shown with and without a sync of their output. The
# cost of the encryption alone shows against "zlib gzip -6" and "zlib gunzip": the same zlib
# compression in the same program, without the sealing and the tar.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mb=${ZARNU_BENCH_MB:-1024}
bench=$build/bench/zarnu_archive_bench
[ -x "$bench" ] || { echo "build $bench first: ninja -C $build zarnu_archive_bench" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zarnu-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Text like a database dump: rows of numbers, words and hex ids. 16 MiB of distinct rows are
# repeated, farther apart than gzip's 32 KiB window, so it compresses like unique data.
python3 - "$work/app.sqlite" "$mb" <<'PY'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
words = ["mail", "inbox", "draft", "sent", "thread", "label", "quota", "alias", "domain",
         "reply", "forward", "archive", "spam", "filter", "contact", "folder"]
rows = []
size = 0
while size < 16 << 20:
    row = "INSERT INTO message VALUES(%d,'%s','%s %s %s',%d,'%032x');\n" % (
        rng.randrange(10**9), rng.choice(words), rng.choice(words), rng.choice(words),
        rng.choice(words), rng.randrange(10**6), rng.getrandbits(128))
    rows.append(row)
    size += len(row)
block = "".join(rows).encode()[:16 << 20]
with open(path, "wb") as f:
    for _ in range(mb // 16):
        f.write(block)
PY
bytes=$(stat -c %s "$work/app.sqlite")

now() { date +%s.%N; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%7.3f s  %7.1f MB/s", s, b / s / 1e6 }'; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }

t0=$(now); tar -C "$work" -cf - app.sqlite | gzip -6 > "$work/base.tar.gz"; t1=$(now)
sync "$work/base.tar.gz"; t2=$(now)
gzip -dc "$work/base.tar.gz" > "$work/base.tar"; t3=$(now)
sync "$work/base.tar"; t4=$(now)
rm -f "$work/base.tar"

mkdir "$work/export"
out=$("$bench" "$work/export" "$work/app.sqlite")
write=$(echo "$out" | awk '$1 == "write" { print $2 }')
read=$(echo "$out" | awk '$1 == "read" { print $2 }')
zgzip=$(echo "$out" | awk '$1 == "gzip" { print $2 }')
zgunzip=$(echo "$out" | awk '$1 == "gunzip" { print $2 }')
size=$(echo "$out" | awk '$1 == "archive" { print $3 }')
cmp -s "$work/app.sqlite" "$work/export/extracted/app.sqlite" || { echo "extracted file differs" >&2; exit 1; }
cmp -s "$work/app.sqlite" "$work/export/plain" || { echo "decompressed file differs" >&2; exit 1; }

echo "data: $bytes bytes; tar.gz $(stat -c %s "$work/base.tar.gz") bytes; archive $size bytes"
echo "write  tar | gzip -6           $(rate "$(elapsed "$t0" "$t1")")"
echo "write  tar | gzip -6, synced   $(rate "$(elapsed "$t0" "$t2")")"
echo "write  zlib gzip -6, synced    $(rate "$zgzip")"
echo "write  archive                 $(rate "$write")"
echo "read   gzip -dc                $(rate "$(elapsed "$t2" "$t3")")"
echo "read   gzip -dc, synced        $(rate "$(elapsed "$t2" "$t4")")"
echo "read   zlib gunzip, synced     $(rate "$zgunzip")"
echo "read   archive                 $(rate "$read")"
awk -v w="$write" -v g="$zgzip" -v r="$read" -v u="$zgunzip" \
  'BEGIN { printf "encryption and tar over zlib: write %+.1f%%, read %+.1f%%\n", (w / g - 1) * 100, (r / u - 1) * 100 }'
