#!/usr/bin/env bash
# ImageMagick beside bench_thumbnail on the same kind of page, an A4 300 ppi
# RGB page (2480 x 3508): -sample 50% with the offset the program's 2:1
# reduction uses, and -scale to a four-window thumbnail, timed by hyperfine
# (each run includes reading and writing the raw page). Usage:
# bench/bench_thumbnail_magick.sh [build folder] (default build/release; files
# in $VELLUM_BENCH_DIR, else /tmp)
set -euo pipefail
build=${1:-build/release}
dir=${VELLUM_BENCH_DIR:-/tmp}
for tool in hyperfine convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh --tests)" >&2; exit 1; }
done
raw="$dir/vellum_bench_thumbnail_page.rgb"
head -c $((2480 * 3508 * 3)) /dev/urandom >"$raw"
echo "== ImageMagick"
hyperfine --warmup 2 --runs 10 \
  "convert -size 2480x3508 -depth 8 'rgb:$raw' -define sample:offset=50x100 -sample 50% 'rgb:$dir/vellum_bench_thumbnail_half.rgb'" \
  "convert -size 2480x3508 -depth 8 'rgb:$raw' -scale 131x185! 'rgb:$dir/vellum_bench_thumbnail_box.rgb'" \
  "convert -size 2480x3508 -depth 8 'rgb:$raw' 'rgb:$dir/vellum_bench_thumbnail_copy.rgb'"
echo "== bench_thumbnail"
"$build/bench/bench_thumbnail" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
rm -f "$raw" "$dir"/vellum_bench_thumbnail_*.rgb
