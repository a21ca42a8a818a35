#!/usr/bin/env bash
# The floor for bench_os_cosimage: dd copies an A4 300 ppi RGB page's bytes
# (2480 x 3508 x 3 = 26,100,480) from one file to another, in 16 MiB blocks
# (the image writers' chunk size), as often as asked; prints the mean time.
# Usage: bench/bench_image_dd.sh [runs] (files in $VELLUM_BENCH_DIR, else /tmp)
set -euo pipefail
runs=${1:-20}
dir=${VELLUM_BENCH_DIR:-/tmp}
in="$dir/vellum_bench_dd_in.raw"
out="$dir/vellum_bench_dd_out.raw"
bytes=26100480
head -c "$bytes" /dev/urandom >"$in"
dd if="$in" of="$out" bs=16M status=none # warm the page cache
start=$(date +%s%N)
for ((i = 0; i < runs; i++)); do
  dd if="$in" of="$out" bs=16M status=none
done
end=$(date +%s%N)
ns=$(((end - start) / runs))
echo "dd bs=16M, $bytes bytes: $((ns / 1000)) us per copy, $((bytes * 1000 / ns)) MB/s (mean of $runs)"
rm -f "$in" "$out"
