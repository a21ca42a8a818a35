#!/usr/bin/env bash
# The main job as a new user meets it: installs what is missing, builds the
# program, and runs the unattended batch of samples/ (a folder of unprocessed
# images) into a fresh output folder; then shows the exit code, the files
# written and the summary log's images per minute.
#
#   scripts/run_samples.sh [output folder]
#
# Everything the run reads and writes besides samples/ lives below one fresh
# folder (build/samples-run.*): the machine-wide data with the configuration
# package, the user's data with the program's "const.ini", the log folders and,
# unless one is given, the output. The user's own configuration is not touched.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh || exit 1
cmake -S . -B build/samples -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUM_TESTS=OFF >/dev/null || exit 1
cmake --build build/samples --target vellum -j "$(nproc)" >/dev/null || exit 1

list=$(find samples -name _files.txt -print -quit 2>/dev/null)
if [ -z "$list" ]; then
  echo "run_samples: no unprocessed batch (a folder with _files.txt) under samples/" >&2
  exit 1
fi
source_folder="$root/$(dirname "$list")"

mkdir -p build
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
found_package=0
while IFS= read -r package; do
  cp "$package" "$run/appdata/vpl_vexor/vellum_files/packages/"
  found_package=1
done < <(find samples -name '*.sn.vxp')
if [ "$found_package" = 0 ]; then
  echo "run_samples: no configuration package (*.sn.vxp) under samples/" >&2
  exit 1
fi

echo "=== vellum -sf $source_folder -df $out -oa -wh"
env XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config" XDG_STATE_HOME="$run/state" \
    XDG_CACHE_HOME="$run/cache" XDG_RUNTIME_DIR="$run/runtime" VPL_APPDATADIR="$run/appdata" \
    VPL_LOGDIR="$run/logs" QT_QPA_PLATFORM=offscreen \
    build/samples/vellum -sf "$source_folder" -df "$out" -oa -wh
status=$?

echo "=== exit code: $status"
echo "=== files written to $out"
ls -l "$out" 2>/dev/null
echo "=== summary log"
log=$(find "$run/logs" -name vellum.log -print -quit)
if [ -n "$log" ]; then
  echo "$log"
  grep -E "PPMs:|images/min|pages/min" "$log" | sed -E 's/^.* V. //'
fi
exit "$status"
