#!/usr/bin/env bash
# What CI runs (.ci/run), in four builds:
#   asan     every test, built with AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     the thread and lock tests (the tsan presets' list) under ThreadSanitizer
#   fuzz     every fuzz target (clang, libFuzzer) for a bounded time on its seeds,
#            running while the release build's steps go on
#   release  the main job (scripts/run_samples.sh) and a smoke run of every benchmark
# Tests, benchmarks and fuzz targets are found by their file names (test_*.cpp,
# bench_*.cpp, fuzz_*.cpp), so new ones join without a change here. Each step
# prints its time; the end gives the tests passed and failed over all builds.
#
#   VELLUM_PRESETS="asan"       the test builds to run (default "asan tsan")
#   VELLUM_FUZZ_SECONDS=60      the time of each fuzz target
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
# A compiler cache, when the machine has one, makes a second run cheap.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

run_start=$(date +%s)
step_name=""
step_start=0
step() {
  step_name=$1
  step_start=$(date +%s)
  echo "=== $step_name"
}
step_done() {
  echo "=== $step_name: $(($(date +%s) - step_start)) s"
}

tests_passed=0
tests_failed=0
failed=0
summary() {
  echo "=== total: $(($(date +%s) - run_start)) s"
  echo "$tests_passed passed, $tests_failed failed"
}
# A build that fails ends the run: nothing after it would mean anything.
build_or_stop() {
  if ! "$@"; then
    echo "=== $step_name: the build failed"
    summary
    exit 1
  fi
}
# ctest with its own output and summary lines; its counts join the total.
run_ctest() {
  local log
  log=$(mktemp)
  ctest "$@" -j "$jobs" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local bad all
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    all=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    tests_passed=$((tests_passed + all - bad))
    tests_failed=$((tests_failed + bad))
  fi
  rm -f "$log"
  if [ "$status" -ne 0 ]; then
    failed=1
  fi
}

step setup
build_or_stop bash scripts/setup.sh --tests
step_done

for preset in ${VELLUM_PRESETS:-asan tsan}; do
  step "$preset build"
  build_or_stop cmake --preset "$preset" >/dev/null
  build_or_stop cmake --build --preset "$preset" -j "$jobs"
  step_done
  step "$preset tests"
  run_ctest --preset "$preset"
  step_done
done

# The fuzz targets, each for a bounded time on its seeds, in a separate clang
# build, side by side so that the step takes one target's time; they run while
# the main job and the benchmarks' smoke run go on (neither checks a time).
# New inputs go to a scratch folder, not to the committed seeds; a target that
# fails shows its whole output.
step "fuzz build"
build_or_stop env CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVELLUM_FUZZ=ON -DVELLUM_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build_or_stop cmake --build build/fuzz -j "$jobs"
step_done
fuzz_start=$(date +%s)
fuzz_dir=$(mktemp -d)
pids=()
names=()
for target in $(find build/fuzz/fuzz -maxdepth 1 -type f -executable -name 'fuzz_*' | sort); do
  name=$(basename "$target")
  mkdir -p "$fuzz_dir/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  "$target" -max_total_time="${VELLUM_FUZZ_SECONDS:-60}" -artifact_prefix=build/fuzz/ \
    "$fuzz_dir/$name" "${seeds[@]}" >"$fuzz_dir/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
echo "=== fuzz run started: ${#pids[@]} targets, ${VELLUM_FUZZ_SECONDS:-60} s each"

# The main job as the README gives it: it builds the program in the release
# tree, which the benchmarks then share.
step "main job (scripts/run_samples.sh)"
if ! bash scripts/run_samples.sh; then
  failed=1
fi
step_done

# What a person sees: the main window and the dialogs on a virtual screen,
# checked against their templates (the release tree's program).
step "screenshots (scripts/screenshots.sh)"
if ! bash scripts/screenshots.sh; then
  failed=1
fi
step_done

# The benchmarks, as a smoke run: each binary once, with the shortest
# repetition and the TWAIN benchmark's batch at two sheets; no figure is checked.
step "bench build"
build_or_stop cmake --preset release >/dev/null
build_or_stop cmake --build --preset release -j "$jobs"
step_done
step "bench smoke run"
bench_dir=$(mktemp -d)
for bench in $(find build/release/bench -maxdepth 1 -type f -executable -name 'bench_*' | sort); do
  echo "--- $(basename "$bench")"
  case "$(basename "$bench")" in
    # A plain program: a batch of two small pages.
    bench_imagequeue) args=(2 64 64 "$bench_dir/queue") ;;
    # A plain program for hyperfine (bench_pdfras.sh): one 2 x 2 RGB page.
    bench_pdfras_once) head -c 12 /dev/zero >"$bench_dir/page.raw" && args=(rgb "$bench_dir/page.raw" "$bench_dir/page.pdf" 2 2) ;;
    # A plain program for bench_batch.sh: two distinct A4 pages made.
    bench_batch_engine) args=(pages "$bench_dir/pages" 2) ;;
    *) args=(--benchmark_min_time=0.001 --benchmark_repetitions=1) ;;
  esac
  if ! VELLUM_BENCH_DIR="$bench_dir" BENCH_TWAIN_SHEETS=2 "$bench" "${args[@]}" >"$bench_dir/out" 2>&1; then
    echo "--- $(basename "$bench"): FAILED"
    cat "$bench_dir/out"
    failed=1
  fi
done
rm -rf "$bench_dir"
step_done

step "fuzz run"
step_start=$fuzz_start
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
step_done

summary
exit "$failed"
