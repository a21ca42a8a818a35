#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the plain build,
# the AddressSanitizer + UndefinedBehaviorSanitizer build, and the thread and
# lock tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
for preset in ${VELLUM_PRESETS:-debug asan tsan}; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# The main job as the README gives it: the unattended batch of samples/ into a
# fresh output folder.
echo "=== samples"
bash scripts/run_samples.sh

# What a person sees: the main window on a virtual screen.
echo "=== screenshots"
bash scripts/screenshots.sh

# The benchmarks, as a smoke run in the release build: each binary once, with
# the shortest repetition; no figure is checked.
echo "=== bench"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
bench_dir=$(mktemp -d)
for bench in $(find build/release/bench -maxdepth 1 -type f -executable -name 'bench_*' | sort); do
  echo "--- $(basename "$bench")"
  case "$(basename "$bench")" in
    # A plain program: a batch of two small pages.
    bench_imagequeue) "$bench" 2 64 64 "$bench_dir/queue" >/dev/null ;;
    # A plain program for hyperfine (bench_pdfras.sh): one 2 x 2 RGB page.
    bench_pdfras_once) head -c 12 /dev/zero >"$bench_dir/page.raw" && "$bench" rgb "$bench_dir/page.raw" "$bench_dir/page.pdf" 2 2 ;;
    *) VELLUM_BENCH_DIR="$bench_dir" "$bench" --benchmark_min_time=0.001 --benchmark_repetitions=1 >/dev/null ;;
  esac
done
rm -rf "$bench_dir"

# The fuzz targets, each for a bounded time on its seeds, in a separate clang
# build, side by side so that the step takes one target's time. New inputs go
# to a scratch folder, not to the committed seeds; a target that fails shows
# its whole output.
echo "=== fuzz"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVELLUM_FUZZ=ON -DVELLUM_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j "$jobs"
fuzz_dir=$(mktemp -d)
pids=()
names=()
for target in $(find build/fuzz/fuzz -maxdepth 1 -type f -executable -name 'fuzz_*' | sort); do
  name=$(basename "$target")
  mkdir -p "$fuzz_dir/$name"
  "$target" -max_total_time="${VELLUM_FUZZ_SECONDS:-60}" -artifact_prefix=build/fuzz/ \
    "$fuzz_dir/$name" "fuzz/corpus/$name" >"$fuzz_dir/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "--- $name: $(grep -E '^Done [0-9]+ runs' "$fuzz_dir/$name.log" | tail -n 1)"
  else
    echo "--- $name: FAILED"
    cat "$fuzz_dir/$name.log"
    failed=1
  fi
done
rm -rf "$fuzz_dir"
exit "$failed"
