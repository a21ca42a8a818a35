#!/usr/bin/env bash
# The unattended batch at the speed of its parts: the same distinct A4 300 ppi
# JPEG pages, kept as an unprocessed batch as the simulated scanner leaves one,
# go three ways, interleaved in every round (each round starts with the next
# peer):
#   batch   vellum -sf <batch> -df <out> -oa -wh: the whole program into
#           uncompressed Adobe RGB TIFF files
#   engine  the engine library alone on the same pages through MrtEntry
#           (bench_batch_engine engine: six pages at the engine at once, the
#           outputs left in memory)
#   cctiff  xargs -P8 running Argyll's cctiff with the same input and output
#           profiles (sRGB to the engine's AdobeRGB1998.icc, relative
#           colorimetric) into uncompressed TIFF files on the same disk
#           (-f T: without it cctiff writes a JPEG input out as JPEG)
#   leastwork  bench_leastwork run: the least work a page needs (read, decode
#           at the engine's settings, convert through a colour memo, write the
#           uncompressed TIFF with its profile under a temporary name,
#           fdatasync, rename; the folder synced at the end), 8 pages in
#           flight; in the first round its pixels are checked equal to the
#           batch's (bench_leastwork pixels on both sets of files)
# and prints images per minute, the processor time each spent per page (user
# and system, all threads and children: what a loaded machine cannot blur as
# it blurs the seconds), the batch's peak resident memory, the paired ratios of
# each round, their medians and the load average around each round.
#
# Usage: bench/bench_batch.sh [pages] [rounds] [build folder]
# (default 50 pages, 3 rounds, build/release; files in $VELLUM_BENCH_DIR, else
# /tmp, removed at the end)
# VELLUM_BENCH_PEERS: the peers to run (default "batch engine cctiff").
# VELLUM_BENCH_BASE=<build folder>: another build's program (say today's main
# in its own release build) runs the same batch as the peer "base", added to
# the peers, with the paired ratio batch / base.
# VELLUM_BENCH_PRUNE=S: TIFF files written more than S seconds ago are checked
# with tiffinfo and removed while their run goes on (a page is 26 MB: 1,000
# pages would not fit the disk); the file counts include them. Nothing reads
# the files back, so the batch runs as it does without.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
pages=${1:-50}
rounds=${2:-3}
build=${3:-build/release}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
files="$build/files"
profile="$files/AdobeRGB1998.icc"
srgb=/usr/share/color/argyll/ref/sRGB.icm
for tool in cctiff tiffinfo xargs; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh --tests)" >&2; exit 1; }
done
for f in "$build/vellum" "$build/tools/vellum_makesamples" "$build/bench/bench_batch_engine" "$files/marten.so" "$profile" "$srgb"; do
  [ -e "$f" ] || { echo "no $f: build the release preset first (cmake --build --preset release)" >&2; exit 1; }
done
dir=$(mktemp -d "${VELLUM_BENCH_DIR:-/tmp}/vellum_bench_batch.XXXXXX")
# A pruner still running (a run failed) ends with its marker before the folder goes.
trap 'rm -f "$dir"/*.pruning; wait; rm -rf "$dir"' EXIT

echo "== $pages pages into an unprocessed batch"
mkdir -p "$dir/pages"
"$build/bench/bench_batch_engine" pages "$dir/pages" "$pages"
"$build/tools/vellum_makesamples" "$dir/pages" "$dir/batch" "$dir/work" >/dev/null
rm -rf "$dir/pages" "$dir/work"
[ -f "$dir/batch/_files.txt" ] || { echo "no unprocessed batch made" >&2; exit 1; }

# The program's machine-wide data and the scanner's package, as scripts/run_samples.sh has them.
run="$dir/run"
mkdir -p "$run/appdata/vpl_vexor/vellum/vellum" "$run/appdata/vpl_vexor/vellum_files/packages" "$run/logs" "$run/runtime"
chmod 700 "$run/runtime"
printf '[dsIdentity]\nAllowBatchSource=1\nAllowAdobeRGB=1\nAllowCompressed=1\nDebugPpm=1\n' >"$run/appdata/vpl_vexor/vellum/vellum/const.ini"
cp samples/packages/*.sn.vxp "$run/appdata/vpl_vexor/vellum_files/packages/"

read -r -a peers <<<"${VELLUM_BENCH_PEERS:-batch leastwork engine cctiff}"
leastwork="$build/bench/bench_leastwork"
case " ${peers[*]} " in
  *" leastwork "*) [ -x "$leastwork" ] || { echo "no $leastwork: build the release preset first" >&2; exit 1; } ;;
esac
base=${VELLUM_BENCH_BASE:-}
if [ -n "$base" ]; then
  case "$base" in /*) ;; *) base="$root/$base" ;; esac
  [ -x "$base/vellum" ] || { echo "no $base/vellum" >&2; exit 1; }
  peers+=(base)
fi
prune=${VELLUM_BENCH_PRUNE:-}
# The TIFF files in $1 so far, counted, checked (a file that tiffinfo refuses
# is named in $1.bad) and removed when $prune is set; hidden names are files
# still being written.
prune_once() {
  local f
  find "$1" -maxdepth 1 -type f -name '*.tif' ! -name '.*' ! -newermt "$2" -print 2>/dev/null | while read -r f; do
    tiffinfo "$f" >/dev/null 2>&1 || echo "$f" >>"$1.bad"
    # The pixels' hash, for the check of two peers' outputs against each other.
    [ ! -e "$1.pixwant" ] || "$leastwork" pixels "$f" >>"$1.pix" 2>/dev/null || echo "$f" >>"$1.bad"
    rm -f "$f"
    echo >>"$1.count"
  done
}
prune_start() {
  rm -f "$1.count" "$1.bad"
  [ -n "$prune" ] || return 0
  touch "$1.pruning"
  ( while [ -e "$1.pruning" ]; do prune_once "$1" "$prune seconds ago"; sleep 0.5; done ) &
  pruner=$!
}
# How many TIFF files $1 received, into $1.n; fails when one does not read.
prune_end() {
  if [ -n "$prune" ]; then
    rm -f "$1.pruning"
    wait "$pruner"
  fi
  prune_once "$1" now
  [ ! -s "$1.bad" ] || { echo "files that do not read: $(cat "$1.bad")" >&2; return 1; }
  if [ -e "$1.count" ]; then wc -l <"$1.count" >"$1.n"; else echo 0 >"$1.n"; fi
}

ipm() { awk -v p="$pages" -v s="$1" 'BEGIN { printf "%.1f", p / s * 60 }'; }
# Processor time per page in ms from a file of "user system" seconds (the last two fields).
cpupage() { awk -v p="$pages" '{ printf "%.0f", ($(NF - 1) + $NF) / p * 1000 }' "$1"; }
now() { date +%s.%N; }

run_batch() {
  local program=${1:-$build/vellum} out="$dir/out_${2:-batch}" start end
  mkdir -p "$out"
  prune_start "$out"
  start=$(now)
  env XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config" XDG_STATE_HOME="$run/state" XDG_CACHE_HOME="$run/cache" \
      XDG_RUNTIME_DIR="$run/runtime" VPL_APPDATADIR="$run/appdata" VPL_LOGDIR="$run/logs" QT_QPA_PLATFORM=offscreen \
      /usr/bin/time -f '%M %U %S' -o "$dir/rss" "$program" -sf "$dir/batch" -df "$out" -oa -wh >"$dir/batch.out" 2>&1 ||
    { echo "the batch failed:" >&2; cat "$dir/batch.out" >&2; exit 1; }
  end=$(now)
  local n
  prune_end "$out" || exit 1
  n=$(cat "$out.n")
  [ "$n" = "$pages" ] || { echo "the batch wrote $n files of $pages" >&2; exit 1; }
  # The run's own summary: each stage's rate.
  find "$run/logs" -name vellum.log -exec grep -hE "images/min|PPMs:" {} + 2>/dev/null | sed -E 's/^.* V. //' >"$dir/summary" || true
  rm -rf "$out" "$run/logs"/*
  awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
}

run_engine() {
  local out
  out=$(env MARTEN_LOGPATH="$dir/englog" /usr/bin/time -f '%U %S' -o "$dir/cpu" "$build/bench/bench_batch_engine" engine "$files/marten.so" "$dir/batch") ||
    { echo "the engine alone failed" >&2; exit 1; }
  rm -rf "$dir/englog"
  echo "$out" | awk '{ print $3 }'
}

run_cctiff() {
  local out="$dir/out_cctiff" start end
  mkdir -p "$out"
  prune_start "$out"
  start=$(now)
  find "$dir/batch" -name '*.jpg' -print0 | /usr/bin/time -f '%U %S' -o "$dir/cpu" xargs -0 -P8 -I{} sh -c \
    'cctiff -f T -N -D -e "$1" -i r "$2" -i r "$1" "$3" "$4/$(basename "$3" .jpg).tif" >/dev/null' _ "$profile" "$srgb" {} "$out"
  end=$(now)
  local n
  prune_end "$out" || exit 1
  n=$(cat "$out.n")
  [ "$n" = "$pages" ] || { echo "cctiff wrote $n files of $pages" >&2; exit 1; }
  rm -rf "$out"
  awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
}

run_leastwork() {
  local out="$dir/out_leastwork" start end
  mkdir -p "$out"
  prune_start "$out"
  start=$(now)
  /usr/bin/time -f '%U %S' -o "$dir/cpu" "$leastwork" run "$profile" "$dir/batch" "$out" 8 >/dev/null ||
    { echo "the least-work peer failed" >&2; exit 1; }
  end=$(now)
  local n
  prune_end "$out" || exit 1
  n=$(cat "$out.n")
  [ "$n" = "$pages" ] || { echo "the least-work peer wrote $n files of $pages" >&2; exit 1; }
  rm -rf "$out"
  awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
}
# Cores not claimed by the load average (1 minute), at least 0.
freecores() { awk -v n="$(nproc)" '{ f = n - $1; printf "%.1f", f < 0 ? 0 : f }' /proc/loadavg; }

declare -a rb re rc rss cb ce cc ra ca rl cl
# The ratio of two runs' seconds ($2 / $1), or "-" when a peer did not run.
ratio() { if [ -n "$1" ] && [ -n "$2" ]; then awk -v b="$1" -v o="$2" 'BEGIN { printf "%.2fx", o / b }'; else echo -; fi; }
for ((r = 0; r < rounds; r++)); do
  echo "== round $((r + 1)) of $rounds, load $(cut -d' ' -f1-3 /proc/loadavg), free cores $(freecores)"
  # The first round keeps the hashes of the batch's and the least-work peer's pixels.
  rm -f "$dir"/out_*.pix "$dir"/out_*.pixwant
  # (Only with both peers: hashing every page of a pruned run would fall behind
  # the batch and fill the disk.)
  case " ${peers[*]} " in
    *" batch "*" leastwork "* | *" leastwork "*" batch "*)
      [ "$r" -gt 0 ] || touch "$dir/out_batch.pixwant" "$dir/out_leastwork.pixwant" ;;
  esac
  for ((k = 0; k < ${#peers[@]}; k++)); do
    peer=${peers[$(((r + k) % ${#peers[@]}))]}
    case $peer in
      batch) rb[r]=$(run_batch); rss[r]=$(cut -d' ' -f1 "$dir/rss"); cb[r]=$(cpupage "$dir/rss")
        printf '   %-7s %8.2f s %8s images/min  cpu %4s ms/page  peak %s MB\n' batch "${rb[r]}" "$(ipm "${rb[r]}")" "${cb[r]}" "$((rss[r] / 1024))" ;;
      base) ra[r]=$(run_batch "$base/vellum" base); ca[r]=$(cpupage "$dir/rss")
        printf '   %-7s %8.2f s %8s images/min  cpu %4s ms/page  peak %s MB\n' base "${ra[r]}" "$(ipm "${ra[r]}")" "${ca[r]}" "$(($(cut -d' ' -f1 "$dir/rss") / 1024))" ;;
      engine) re[r]=$(run_engine); ce[r]=$(cpupage "$dir/cpu")
        printf '   %-7s %8.2f s %8s images/min  cpu %4s ms/page\n' engine "${re[r]}" "$(ipm "${re[r]}")" "${ce[r]}" ;;
      cctiff) rc[r]=$(run_cctiff); cc[r]=$(cpupage "$dir/cpu")
        printf '   %-7s %8.2f s %8s images/min  cpu %4s ms/page\n' cctiff "${rc[r]}" "$(ipm "${rc[r]}")" "${cc[r]}" ;;
      leastwork) rl[r]=$(run_leastwork); cl[r]=$(cpupage "$dir/cpu")
        printf '   %-7s %8.2f s %8s images/min  cpu %4s ms/page\n' leastwork "${rl[r]}" "$(ipm "${rl[r]}")" "${cl[r]}" ;;
      *) echo "unknown peer $peer" >&2; exit 1 ;;
    esac
  done
  printf '   batch / engine %s   batch / cctiff %s   batch / base %s   load %s\n' "$(ratio "${rb[r]:-}" "${re[r]:-}")" "$(ratio "${rb[r]:-}" "${rc[r]:-}")" \
    "$(ratio "${rb[r]:-}" "${ra[r]:-}")" "$(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -n "${rl[r]:-}" ]; then
    printf '   batch / leastwork %s (rate; target >= 0.90x)   cpu a page batch / leastwork %s (target <= 1.15x)   free cores %s\n' \
      "$(ratio "${rb[r]:-}" "${rl[r]:-}")" "$(ratio "${cl[r]:-}" "${cb[r]:-}")" "$(freecores)"
  fi
  if [ -e "$dir/out_batch.pix" ] && [ -e "$dir/out_leastwork.pix" ]; then
    if cmp -s <(sort "$dir/out_batch.pix") <(sort "$dir/out_leastwork.pix"); then
      echo "   pixels: the batch's $(wc -l <"$dir/out_batch.pix") pages equal the least-work peer's"
    else
      echo "the batch's pixels differ from the least-work peer's" >&2
      exit 1
    fi
  fi
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# The median images/min of the runs given, or "-" for none.
mipm() { if [ $# -gt 0 ]; then ipm "$(median "$@")"; else echo -; fi; }
mcpu() { if [ $# -gt 0 ]; then median "$@"; else echo -; fi; }
echo "== medians of $rounds rounds, $pages pages, $(nproc) cores"
if [ -n "${rl[*]:-}" ]; then
  ratios_l=()
  ratios_lc=()
  for ((r = 0; r < rounds; r++)); do
    [ -n "${rb[r]:-}" ] && [ -n "${rl[r]:-}" ] && ratios_l+=("$(awk -v b="${rb[r]}" -v l="${rl[r]}" 'BEGIN { print l / b }')")
    [ -n "${cb[r]:-}" ] && [ -n "${cl[r]:-}" ] && ratios_lc+=("$(awk -v b="${cb[r]}" -v l="${cl[r]}" 'BEGIN { print b / l }')")
  done
  printf '   leastwork %s images/min, cpu %s ms/page; paired batch / leastwork: rate %s, cpu a page %s\n' \
    "$(ipm "$(median "${rl[@]}")")" "$(median "${cl[@]}")" \
    "$( [ ${#ratios_l[@]} -gt 0 ] && printf '%.2fx' "$(median "${ratios_l[@]}")" || echo -)" \
    "$( [ ${#ratios_lc[@]} -gt 0 ] && printf '%.2fx' "$(median "${ratios_lc[@]}")" || echo -)"
fi
printf '   batch %s images/min, engine alone %s, cctiff -P8 %s\n' "$(mipm "${rb[@]}")" "$(mipm "${re[@]}")" "$(mipm "${rc[@]}")"
printf '   processor time per page (medians): batch %s ms, engine alone %s ms, cctiff %s ms\n' "$(mcpu "${cb[@]}")" "$(mcpu "${ce[@]}")" "$(mcpu "${cc[@]}")"
ratios_e=()
ratios_c=()
ratios_a=()
for ((r = 0; r < rounds; r++)); do
  [ -n "${rb[r]:-}" ] && [ -n "${re[r]:-}" ] && ratios_e+=("$(awk -v b="${rb[r]}" -v e="${re[r]}" 'BEGIN { print e / b }')")
  [ -n "${rb[r]:-}" ] && [ -n "${rc[r]:-}" ] && ratios_c+=("$(awk -v b="${rb[r]}" -v c="${rc[r]}" 'BEGIN { print c / b }')")
  [ -n "${rb[r]:-}" ] && [ -n "${ra[r]:-}" ] && ratios_a+=("$(awk -v b="${rb[r]}" -v a="${ra[r]}" 'BEGIN { print a / b }')")
done
mratio() { if [ $# -gt 0 ]; then printf '%.2fx' "$(median "$@")"; else echo -; fi; }
if [ -n "${ra[*]:-}" ]; then
  printf '   base %s images/min, processor time per page %s ms; paired batch / base (base seconds over batch seconds) %s\n' \
    "$(mipm "${ra[@]}")" "$(mcpu "${ca[@]}")" "$(mratio "${ratios_a[@]}")"
fi
peak=-
[ -n "${rss[*]:-}" ] && peak=$(($(median "${rss[@]}" | cut -d. -f1) / 1024))
printf '   paired ratios (medians): batch / engine %s, batch / cctiff %s; batch peak memory %s MB\n' \
  "$(mratio "${ratios_e[@]}")" "$(mratio "${ratios_c[@]}")" "$peak"
if [ -s "$dir/summary" ]; then
  echo "== the last batch's summary log"
  sed 's/^/   /' "$dir/summary"
fi
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
