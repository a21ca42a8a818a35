#!/usr/bin/env bash
# The main job as a new user meets it: installs what the program needs,
# builds it (build/release/vellum, showing the build's progress), and runs the
# unattended batch of samples/ (a folder of unprocessed images) into a fresh
# output folder; then shows the run's exit code and what it means, with the
# cause the program gave on standard error, the files written and the summary
# log's images per minute.
#
#   scripts/run_samples.sh [output folder]
#   scripts/run_samples.sh --window
#
# With --window it opens the program's window instead, with the simulated
# scanner as a source: its feeder holds the sample pages (three duplex sheets).
#
# Everything the run reads and writes besides samples/ lives below one fresh
# folder, build/samples-run.*: the machine-wide data with the configuration
# package, the user's data with the program's "const.ini", the log folders and,
# unless one is given, the output. Only the latest run's folder is kept: each
# run removes the ones before it. The user's own configuration is not touched.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=batch
if [ "${1:-}" = "--window" ]; then
  mode=window
  shift
fi

echo "=== installing what the program needs (scripts/setup.sh)"
bash scripts/setup.sh || exit 1
echo "=== building the program: build/release/vellum"
# The release tree is the benchmarks' too; they are built by scripts/test.sh,
# which installs their library.
cmake --preset release -DVELLUM_BENCH=OFF >/dev/null || exit 1
cmake --build --preset release --target vellum -j "$(nproc)" || exit 1

list=$(find samples -name _files.txt -print -quit 2>/dev/null)
if [ -z "$list" ]; then
  echo "run_samples: no unprocessed batch (a folder with _files.txt) under samples/" >&2
  exit 1
fi
source_folder="$root/$(dirname "$list")"

mkdir -p build
for old in build/samples-run.*; do
  if [ -d "$old" ]; then
    rm -rf "$old"
    echo "=== removed the previous run's folder $old"
  fi
done
run=$(mktemp -d "$root/build/samples-run.XXXXXX")
out=${1:-$run/output}
case "$out" in /*) ;; *) out="$root/$out" ;; esac
if [ -e "$out" ] && [ -n "$(ls -A "$out" 2>/dev/null)" ]; then
  echo "run_samples: the output folder $out is not empty" >&2
  exit 1
fi
mkdir -p "$run/appdata/vpl_vexor/vellum/vellum" "$run/appdata/vpl_vexor/vellum_files/packages" "$run/logs" "$run/runtime"
chmod 700 "$run/runtime"

# The installation's choices: folder batches, Adobe RGB and compressed output
# offered, and the pages-per-minute lines in the summary.
cat >"$run/appdata/vpl_vexor/vellum/vellum/const.ini" <<'INI'
[dsIdentity]
AllowBatchSource=1
AllowAdobeRGB=1
AllowCompressed=1
DebugPpm=1
INI
if [ "$mode" = window ]; then
  # The simulated scanner as the batch dialog's second source; it has no
  # device library, so the installation allows simulation.
  cat >>"$run/appdata/vpl_vexor/vellum/vellum/const.ini" <<'INI'
AllowSimulation=1
SourceName=Vexor Sheetcraft Sim
SourceModelDir=vpl_sim
INI
fi
found_package=0
while IFS= read -r package; do
  cp "$package" "$run/appdata/vpl_vexor/vellum_files/packages/"
  found_package=1
done < <(find samples -name '*.sn.vxp')
if [ "$found_package" = 0 ]; then
  echo "run_samples: no configuration package (*.sn.vxp) under samples/" >&2
  exit 1
fi

environment=(XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config" XDG_STATE_HOME="$run/state"
             XDG_CACHE_HOME="$run/cache" XDG_RUNTIME_DIR="$run/runtime" VPL_APPDATADIR="$run/appdata"
             VPL_LOGDIR="$run/logs")

if [ "$mode" = window ]; then
  # A data source folder of this run: the simulated scanner and its settings,
  # with the sample pages in its feeder (one file a side, in name order).
  mkdir -p "$run/twain" "$run/feeder"
  cp build/release/files/twain/VexorSim.ds "$run/twain/"
  cp "$source_folder"/*.jpg "$run/feeder/"
  cat >"$run/twain/VexorSim.conf" <<CONF
feeder=$run/feeder
duplex=1
serial=SIM0001
CONF
  echo "=== the window, with the simulated scanner (settings: $run/twain/VexorSim.conf)"
  echo "    Press Start and choose \"Vexor Sheetcraft Sim\" as the source: three duplex sheets arrive."
  echo "    faults=2:jam in VexorSim.conf (or TWAINSIM_FAULTS=2:jam) jams the second sheet."
  env "${environment[@]}" TWAINDSM_DSDIR="$run/twain" build/release/vellum
  status=$?
  echo "=== this run's folder (settings, logs, scans): $run; the next run removes it"
  exit "$status"
fi

echo "=== vellum -sf $source_folder -df $out -oa -wh"
env "${environment[@]}" QT_QPA_PLATFORM=offscreen build/release/vellum -sf "$source_folder" -df "$out" -oa -wh 2>"$run/stderr"
status=$?
cat "$run/stderr" >&2

# The program's code: the process status carries 8 bits, so a code above 255
# is on standard error in full.
code=$(sed -nE 's/^vellum: exit code ([0-9]+) .*/\1/p' "$run/stderr" | tail -n 1)
code=${code:-$status}
case "$code" in
  0) meaning="the batch ran to its end" ;;
  1) meaning="out of memory while fetching an image" ;;
  2) meaning="the system is not supported, or a window was asked for without a display" ;;
  3) meaning="the command line was refused" ;;
  4) meaning="another interactive instance is running" ;;
  5) meaning="the unattended batch was refused by const.ini" ;;
  6) meaning="the pipeline could not be set up" ;;
  50) meaning="no TWAIN data source manager and no source" ;;
  51) meaning="no source selected" ;;
  52) meaning="no scanner found, or no driver profile" ;;
  53) meaning="no configuration package for the scanner" ;;
  54) meaning="the source folder does not exist, or it is too long for the names of its files to be read" ;;
  55) meaning="no destination folder, or one too long for the names of the files to be saved in it" ;;
  56) meaning="invalid file name prefix" ;;
  57) meaning="invalid starting value" ;;
  4??) meaning="the image queue's start or set-up failed" ;;
  540) meaning="the batch was stopped before its end: the program was closed or the session ended" ;;
  5??) meaning="the input stage failed (reading the folder's images)" ;;
  6??) meaning="the process stage failed (configuration package or engine)" ;;
  7??) meaning="the save stage failed (ICC profile, destination folder or saving)" ;;
  8??) meaning="the app stage failed" ;;
  *) meaning="a code the README does not list" ;;
esac
echo "=== result: exit code $code, $meaning (process status $status)"
# The cause as the program gave it: its reason where it gives one, else the
# first thing it said (a refused folder's own sentence, the batch's message).
if [ "$code" != 0 ]; then
  said=$(sed -nE '/^vellum: (exit code |the numbering moved on: |left out of the batch: )/d; s/^vellum: //p' "$run/stderr")
  cause=$(printf '%s\n' "$said" | sed -n 's/^Reason: //p' | head -n 1)
  cause=${cause:-$(printf '%s\n' "$said" | head -n 1)}
  if [ -n "$cause" ]; then
    echo "=== cause, as the program gave it: $cause"
  fi
fi

files=$(find "$out" -maxdepth 1 -type f 2>/dev/null | wc -l)
if [ "$files" -gt 0 ]; then
  echo "=== $files files written to $out"
  ls -l "$out"
else
  echo "=== no files written"
fi
log=$(find "$run/logs" -name vellum.log -print -quit)
if [ -n "$log" ]; then
  rates=$(grep -E "PPMs:|images/min|pages/min" "$log" | sed -E 's/^.* V. //')
  if [ -n "$rates" ]; then
    echo "=== summary log $log"
    echo "$rates"
  fi
fi
echo "=== this run's folder (settings, logs, output): $run; the next run removes it"
exit "$status"
