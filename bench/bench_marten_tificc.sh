#!/usr/bin/env bash
# The engine library beside tificc on an A4 300 ppi RGB page (2480 x 3508),
# sRGB to Adobe RGB (1998): tificc (one core, TIFF in and out) timed by
# hyperfine, the engine by bench_marten on 1, 2, 4 and all cores.
# Usage: bench/bench_marten_tificc.sh [build folder] (default build/release;
# files in $VELLUM_BENCH_DIR, else /tmp)
set -euo pipefail
build=${1:-build/release}
dir=${VELLUM_BENCH_DIR:-/tmp}
export VELLUM_BENCH_DIR=$dir
profile="$build/files/AdobeRGB1998.icc"
raw="$dir/vellum_bench_tificc_page.rgb"
in="$dir/vellum_bench_tificc_page.tif"
out="$dir/vellum_bench_tificc_out.tif"
for tool in tificc hyperfine convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh --tests)" >&2; exit 1; }
done
[ -f "$profile" ] || { echo "no $profile: build the release preset first" >&2; exit 1; }
head -c $((2480 * 3508 * 3)) /dev/urandom >"$raw"
convert -size 2480x3508 -depth 8 "rgb:$raw" -compress none "$in"
echo "== tificc, one core"
hyperfine --warmup 2 --runs 10 "tificc -t 1 -i '*sRGB' -o '$profile' '$in' '$out'"
echo "== engine library (bench_marten, MARTEN_THREADS = argument)"
"$build/bench/bench_marten" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
rm -f "$raw" "$in" "$out" "$dir/vellum_bench_marten_page.raw"
