#!/usr/bin/env bash
# PDF/raster output side by side with its peers, by hyperfine, on an A4 page
# at 300 ppi (2480 x 3508):
# - the page as JPEG through COsImage's PDF/raster writer against img2pdf of
#   the same JPEG file (both pass the JPEG stream through unchanged);
# - the uncompressed RGB page (26,099,520 bytes) in file output against
#   write() of the same bytes (the writer's aim: at most 1.2 times);
# - that page with AES-256 password encryption against qpdf --encrypt u o 256
#   of the same unencrypted file.
# Usage: bench/bench_pdfras.sh [build folder, default build/release]
# (files in $VELLUM_BENCH_DIR, else /tmp)
set -euo pipefail
build=${1:-build/release}
once="$build/bench/bench_pdfras_once"
dir=$(mktemp -d "${VELLUM_BENCH_DIR:-/tmp}/vellum_bench_pdfras.XXXXXX")
trap 'rm -rf "$dir"' EXIT
w=2480 h=3508
convert -size ${w}x${h} gradient:navy-gold -attenuate 0.3 +noise Uniform -depth 8 "$dir/page.ppm"
tail -c $((w * h * 3)) "$dir/page.ppm" >"$dir/page.raw"
convert "$dir/page.ppm" -quality 90 "$dir/page.jpg"
"$once" rgb "$dir/page.raw" "$dir/plain.pdf" $w $h
hyperfine -N --warmup 3 --runs 20 \
  "$once jpeg $dir/page.jpg $dir/a.pdf $w $h" \
  "img2pdf --output $dir/b.pdf $dir/page.jpg"
hyperfine -N --warmup 3 --runs 20 \
  "$once rgb $dir/page.raw $dir/c.pdf $w $h" \
  "$once write $dir/page.raw $dir/c.raw"
hyperfine -N --warmup 3 --runs 20 \
  "$once aes $dir/page.raw $dir/d.pdf $w $h" \
  "qpdf --encrypt u o 256 -- $dir/plain.pdf $dir/e.pdf"
