#!/usr/bin/env bash
# The image queue beside its peer: a folder batch of A4 300 ppi RGB pages
# (2480 x 3508) through the queue into Adobe RGB TIFF and JPEG
# (bench_imagequeue: images per minute and each stage's rate), and the same
# number of pages converted by tificc one file after another (one process a
# page, as a script would do it).
# Usage: bench/bench_imagequeue_tificc.sh [pages] [build folder]
# (default 50 pages, build/release; files in $VELLUM_BENCH_DIR, else /tmp)
set -euo pipefail
pages=${1:-50}
build=${2:-build/release}
dir=${VELLUM_BENCH_DIR:-/tmp}
profile="$build/files/AdobeRGB1998.icc"
raw="$dir/vellum_bench_queue_page.rgb"
in="$dir/vellum_bench_queue_page.tif"
out="$dir/vellum_bench_queue_out.tif"
for tool in tificc convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh --tests)" >&2; exit 1; }
done
[ -f "$profile" ] || { echo "no $profile: build the release preset first" >&2; exit 1; }
echo "== load before: $(uptime)"
echo "== image queue (bench_imagequeue $pages)"
"$build/bench/bench_imagequeue" "$pages" 2480 3508 "$dir/vellum_bench_queue"
head -c $((2480 * 3508 * 3)) /dev/urandom >"$raw"
convert -size 2480x3508 -depth 8 "rgb:$raw" -compress none "$in"
echo "== tificc, $pages pages one after another"
start=$(date +%s.%N)
for ((i = 0; i < pages; i++)); do
  tificc -t 1 -i '*sRGB' -o "$profile" "$in" "$out" 2>/dev/null
done
end=$(date +%s.%N)
awk -v p="$pages" -v s="$start" -v e="$end" 'BEGIN { printf "%-28s %5d pages %8.2f s %8.1f images/min\n", "tificc, one file a run", p, e - s, p / (e - s) * 60 }'
echo "== load after: $(uptime)"
rm -f "$raw" "$in" "$out"
