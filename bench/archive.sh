#!/bin/bash
# Export archive throughput: writes and reads an archive of one 1 GiB file and compares it with
# `tar | gzip -6` and `gzip -dc` on the same data, and the writer that deflates in parallel
# with the same writer on one zlib stream (ZARNU_DEFLATE_THREADS=1, as it was before), in the
# same run. Run after a build:
#
#   bench/archive.sh [BUILD_DIR]
#
# ZARNU_BENCH_MB sets the size (default 1024); ZARNU_BENCH_DATA=random (the default) gives
# incompressible bytes, like a database of attachments, =rows text like a database dump. The
# machine's cores and load are printed before and after: the figures to compare are the ratios.
#
# The archive writer syncs its archive and the reader its decrypted file before they are
# renamed into place, so the baselines are shown with and without a sync of their output. The
# cost of the encryption alone shows against "zlib gzip -6" and "zlib gunzip": the same zlib
# compression in the same program (on as many threads as the writer), without the sealing and
# the tar.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mb=${ZARNU_BENCH_MB:-1024}
bench=$build/bench/zarnu_archive_bench
[ -x "$bench" ] || { echo "build $bench first: ninja -C $build zarnu_archive_bench" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zarnu-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

case ${ZARNU_BENCH_DATA:-random} in
random) head -c $((mb << 20)) /dev/urandom > "$work/app.sqlite" ;;
rows)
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
    for _ in range(max(1, mb // 16)):
        f.write(block)
PY
;;
*) echo "ZARNU_BENCH_DATA is random or rows" >&2; exit 2 ;;
esac
bytes=$(stat -c %s "$work/app.sqlite")

now() { date +%s.%N; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%7.3f s  %7.1f MB/s", s, b / s / 1e6 }'; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }

machine() { echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }
machine

t0=$(now); tar -C "$work" -cf - app.sqlite | gzip -6 > "$work/base.tar.gz"; t1=$(now)
sync "$work/base.tar.gz"; t2=$(now)
gzip -dc "$work/base.tar.gz" > "$work/base.tar"; t3=$(now)
sync "$work/base.tar"; t4=$(now)
rm -f "$work/base.tar"

# Each run of the bench program: the archive written and read, and zlib alone. The first with
# one zlib stream on the caller's thread, as the writer was before; the second as it is.
run() { # NAME [ENV...]
  mkdir "$work/$1"
  env "${@:2}" "$bench" "$work/$1" "$work/app.sqlite" > "$work/$1.out"
  cmp -s "$work/app.sqlite" "$work/$1/extracted/app.sqlite" || { echo "extracted file differs" >&2; exit 1; }
  cmp -s "$work/app.sqlite" "$work/$1/plain" || { echo "decompressed file differs" >&2; exit 1; }
}
field() { awk -v k="$2" '$1 == k { print $NF }' "$work/$1.out"; }
run single ZARNU_DEFLATE_THREADS=1
rm -rf "$work/single"
run parallel
threads=$(field parallel threads)

tgz=$(elapsed "$t0" "$t1")
echo "data: ${ZARNU_BENCH_DATA:-random}, $bytes bytes; tar.gz $(stat -c %s "$work/base.tar.gz") bytes; archive $(field single archive) bytes on 1 thread, $(field parallel archive) on $threads"
line() { printf "%-6s %-32s %s\n" "$1" "$2" "$3"; }
line "write" "tar | gzip -6" "$(rate "$tgz")"
line "write" "tar | gzip -6, synced" "$(rate "$(elapsed "$t0" "$t2")")"
line "write" "zlib gzip -6, synced" "$(rate "$(field single gzip)")"
line "write" "zlib gzip -6, $threads threads" "$(rate "$(field parallel gzip)")"
line "write" "archive, 1 thread (before)" "$(rate "$(field single write)")   cpu $(field single writecpu) s, peak RSS $(field single rss) MB"
line "write" "archive, $threads threads" "$(rate "$(field parallel write)")   cpu $(field parallel writecpu) s, peak RSS $(field parallel rss) MB"
line "read" "gzip -dc" "$(rate "$(elapsed "$t2" "$t3")")"
line "read" "gzip -dc, synced" "$(rate "$(elapsed "$t2" "$t4")")"
line "read" "zlib gunzip, synced" "$(rate "$(field parallel gunzip)")"
line "read" "archive (1-thread archive)" "$(rate "$(field single read)")   cpu $(field single readcpu) s"
line "read" "archive ($threads-thread archive)" "$(rate "$(field parallel read)")   cpu $(field parallel readcpu) s"
awk -v s="$(field single write)" -v p="$(field parallel write)" -v t="$tgz" \
  'BEGIN { printf "archive write / tar | gzip -6: %.2f on %d threads, %.2f on 1 thread (before); speed-up %.1fx\n", p / t, '"$threads"', s / t, s / p }'
awk -v w="$(field parallel write)" -v g="$(field parallel gzip)" -v r="$(field parallel read)" -v u="$(field parallel gunzip)" \
  'BEGIN { printf "encryption and tar over zlib: write %+.1f%%, read %+.1f%%\n", (w / g - 1) * 100, (r / u - 1) * 100 }'
machine
