#!/usr/bin/env bash
# The rate at which this disk takes a batch's bytes from parallel writers: 4
# dd streams (unless told) write pages of an A4 300 ppi RGB TIFF's size
# (26,100,480 bytes) as files of their own, each synced (conv=fdatasync) and
# removed once written, until they have written as many pages as asked; the
# folder is synced at the end. The peer of the batch's long runs in
# bench/bench_batch.sh (VELLUM_BENCH_PRUNE), whose pages reach the disk the
# same way (one file a page, synced, named).
# Usage: bench/bench_disk_dd.sh [pages] [streams] (files in $VELLUM_BENCH_DIR, else /tmp)
set -euo pipefail
pages=${1:-1000}
streams=${2:-4}
bytes=26100480
dir=$(mktemp -d "${VELLUM_BENCH_DIR:-/tmp}/vellum_bench_disk.XXXXXX")
trap 'rm -rf "$dir"' EXIT
head -c "$bytes" /dev/urandom >"$dir/page.raw"
echo "== $pages pages of $bytes bytes from $streams dd writers, load $(cut -d' ' -f1-3 /proc/loadavg)"
stream() {
  local s=$1 i
  for ((i = s; i < pages; i += streams)); do
    dd if="$dir/page.raw" of="$dir/out_$i.raw" bs=16M conv=fdatasync status=none
    rm -f "$dir/out_$i.raw"
  done
}
start=$(date +%s.%N)
for ((s = 0; s < streams; s++)); do
  stream "$s" &
done
wait
sync -f "$dir"
end=$(date +%s.%N)
awk -v p="$pages" -v b="$bytes" -v s="$start" -v e="$end" \
  'BEGIN { t = e - s; printf "   %.2f s, %.0f MB/s, %.1f pages/min\n", t, p * b / t / 1e6, p / t * 60 }'
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
