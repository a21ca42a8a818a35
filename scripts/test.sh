#!/usr/bin/env bash
# What CI runs (.ci/run), in four builds:
#   asan     every test, built with AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     the thread and lock tests (the tsan presets' list) under ThreadSanitizer
#   fuzz     every fuzz target (clang, libFuzzer) for a bounded time on its seeds
#   release  the main job (scripts/run_samples.sh), the screenshots
#            (scripts/screenshots.sh) and a smoke run of every benchmark
# Tests, benchmarks and fuzz targets are found by their file names (test_*.cpp,
# bench_*.cpp, fuzz_*.cpp), so new ones join without a change here. Each step
# prints its time; the end gives the tests passed and failed over all builds.
#
# The builds after the first run beside the tests, at a lower priority: the
# tsan build while the asan tests run; once it is done the release build,
# then side by side the fuzz build and the fuzz targets' run, the benchmarks'
# smoke run, and the main job and the screenshots, while the asan tests and
# then the tsan tests run. Test cases that wait out the program's limits run
# beside the others (cmake/VellumWaitingTests.cmake); the others start
# longest first (scripts/test-times). The run is bound by processor time: the
# sanitizers' tests keep the processors about as busy as the compilers do. A
# background step's time is its own; "waited" is what the run then waited
# for it.
#
#   VELLUM_PRESETS="asan"       the test builds to run (default "asan tsan")
#   VELLUM_FUZZ_SECONDS=60      the time of each fuzz target (default 60, in CI
#                               (CI=true) 30: the targets run side by side, so
#                               a longer run by hand finds more)
#   VELLUM_FRESH_MACHINE=1      also the main job on a fresh minimal Debian 12
#                               (scripts/fresh_machine_check.sh; root, network)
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
# The names of the tests that failed, in every build, repeated at the end:
# a log cut to its last lines still says which.
failed_names=$(mktemp)
summary() {
  echo "=== total: $(($(date +%s) - run_start)) s"
  if [ -s "$failed_names" ]; then
    echo "=== the tests that failed:"
    cat "$failed_names"
  fi
  rm -f "$failed_names"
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
# What ctest may run side by side: a case for each processor, and beside
# them up to $waits cases that spend their time waiting out the program's
# limits (cmake/VellumWaitingTests.cmake names them; they start first).
waits=6
resources=$(mktemp)
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %d}], "waits": [{"id": "0", "slots": %d}]}]}\n' \
  "$jobs" "$waits" >"$resources"
# The times of the cases' last run, for a tree that has none of its own (a
# fresh clone): ctest starts the longest first, so that the run does not end
# waiting on a long case begun last. scripts/test-times/<preset>.txt is
# ctest's own record (Testing/Temporary/CTestCostData.txt) of a whole run,
# copied there; a case it does not name starts after those it names.
seed_test_times() {
  local own="build/$1/Testing/Temporary/CTestCostData.txt"
  if [ ! -e "$own" ] && [ -e "scripts/test-times/$1.txt" ]; then
    mkdir -p "$(dirname "$own")"
    cp "scripts/test-times/$1.txt" "$own"
  fi
}
# ctest with its own output and summary lines; its counts join the total.
run_ctest() {
  local log
  log=$(mktemp)
  ctest "$@" -j "$((jobs + waits))" --resource-spec-file "$resources" 2>&1 | tee "$log"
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
  sed -n '/The following tests FAILED:/,/^$/p' "$log" |
    awk -v step="$step_name" '/^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+/, ""); print step ": " $0 }' >>"$failed_names"
  grep -E ': Failure$|^\[  FAILED  \] .*\(' "$log" | head -n 20 | sed 's/^/    /' >>"$failed_names"
  rm -f "$log"
  if [ "$status" -ne 0 ]; then
    failed=1
  fi
}

# Steps in the background: each writes its output to a file of its own,
# shown whole when the run waits for it, with its own time.
work=$(mktemp -d)
background_pids=()
on_exit() {
  local pid
  for pid in "${background_pids[@]}"; do
    kill -- "-$pid" 2>/dev/null
  done
  rm -rf "$work" "$resources"
}
trap on_exit EXIT
# background NAME COMMAND...: the command (a program or a function of this
# script), at a lower priority, in a process group of its own, so that a run
# that ends early takes it along.
background() {
  local name=$1
  shift
  set -m
  (
    renice -n 10 -p "$BASHPID" >/dev/null
    start=$(date +%s)
    "$@" </dev/null >"$work/$name.log" 2>&1
    status=$?
    echo "$(($(date +%s) - start))" >"$work/$name.time"
    exit "$status"
  ) &
  set +m
  background_pids+=($!)
  eval "pid_${name//[^A-Za-z0-9]/_}=$!"
  echo "=== $name: started in the background"
}
# after NAME COMMAND...: the command, once the background step NAME has
# ended (its time is written then), whatever its status: a build that failed
# ends the run when it is awaited.
after() {
  local name=$1
  shift
  while [ ! -e "$work/$name.time" ]; do
    sleep 2
  done
  "$@"
}
# await NAME: its output and time; answers its status.
await() {
  local name=$1
  local var="pid_${name//[^A-Za-z0-9]/_}"
  local waited
  waited=$(date +%s)
  wait "${!var}"
  local status=$?
  cat "$work/$name.log"
  echo "=== $name: $(cat "$work/$name.time" 2>/dev/null || echo '?') s (waited $(($(date +%s) - waited)) s)"
  return "$status"
}
# await_build NAME: as await; a failed build ends the run.
await_build() {
  step_name=$1
  if ! await "$1"; then
    echo "=== $1: the build failed"
    summary
    exit 1
  fi
}
configure_and_build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"
}
# The fuzz targets alone (not the program and its stand-ins, which none of
# them runs), at -O1 as libFuzzer's own instructions build them, with line
# tables only: a failure's stack still names its lines.
fuzz_build() {
  env CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVELLUM_FUZZ=ON -DVELLUM_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null &&
    cmake --build build/fuzz --target vellum_fuzzers -j "$jobs"
}
# The benchmarks, as a smoke run: each binary once, with the shortest
# repetition and the TWAIN benchmark's batch at two sheets; no figure is
# checked. They come from the release build with the benchmarks on.
bench_smoke() {
  local bench_dir status=0 bench args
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
      # The least-work peer of bench_batch.sh on those two pages (the find's
      # order runs bench_batch_engine first).
      bench_leastwork) mkdir -p "$bench_dir/leastwork" && args=(run "$root/build/release/files/AdobeRGB1998.icc" "$bench_dir/pages" "$bench_dir/leastwork" 2) ;;
      *) args=(--benchmark_min_time=0.001 --benchmark_repetitions=1) ;;
    esac
    if ! VELLUM_BENCH_DIR="$bench_dir" BENCH_TWAIN_SHEETS=2 "$bench" "${args[@]}" >"$bench_dir/out" 2>&1; then
      echo "--- $(basename "$bench"): FAILED"
      cat "$bench_dir/out"
      status=1
    fi
  done
  rm -rf "$bench_dir"
  return "$status"
}
# The fuzz targets, each for a bounded time on its seeds, side by side, so
# that the run takes one target's time. New inputs go to a scratch folder, not
# to the committed seeds; a target that fails shows its whole output.
fuzz_run() {
  local seconds=${VELLUM_FUZZ_SECONDS:-60} dir target name status=0 i
  if [ -z "${VELLUM_FUZZ_SECONDS:-}" ] && [ "${CI:-}" = true ]; then
    seconds=30
  fi
  local pids=() names=()
  dir=$(mktemp -d)
  for target in $(find build/fuzz/fuzz -maxdepth 1 -type f -executable -name 'fuzz_*' | sort); do
    name=$(basename "$target")
    mkdir -p "$dir/$name"
    local seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    "$target" -max_total_time="$seconds" -artifact_prefix=build/fuzz/ \
      "$dir/$name" "${seeds[@]}" >"$dir/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  echo "--- fuzz run: ${#pids[@]} targets, $seconds s each"
  for i in "${!pids[@]}"; do
    name=${names[$i]}
    if wait "${pids[$i]}"; then
      echo "--- $name: $(grep -E '^Done [0-9]+ runs' "$dir/$name.log" | tail -n 1)"
    else
      echo "--- $name: FAILED"
      cat "$dir/$name.log"
      status=1
    fi
  done
  rm -rf "$dir"
  return "$status"
}
# The fuzz targets' build, its output shown only when it fails, then their
# run; answers 1 when the build failed, 2 when a target failed.
fuzz_build_and_run() {
  local start log
  start=$(date +%s)
  log=$(mktemp)
  if ! fuzz_build >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    echo "--- fuzz build failed"
    return 1
  fi
  rm -f "$log"
  echo "--- fuzz build: $(($(date +%s) - start)) s"
  start=$(date +%s)
  fuzz_run || { echo "--- fuzz run: $(($(date +%s) - start)) s, a target failed"; return 2; }
  echo "--- fuzz run: $(($(date +%s) - start)) s"
}
# The work that follows the test builds, beside the last tests: the release
# tree (the program and the benchmarks); then, side by side, what needs no
# more than that tree or builds its own: the fuzz targets' build and then
# their run, the benchmarks' smoke run, and one after the other (both
# configure the release tree) the main job as the README gives it and what a
# person sees, the main window and the dialogs on a virtual screen checked
# against their templates (scripts/screenshots.sh). The fuzz targets build
# and run a step lower still, so that the window's checks keep their share of
# the processors; none of the others checks a time. A build that fails
# answers 1 (the run ends), a check that fails 2.
later_work() {
  local start status=0 fuzz_pid fuzz_log bench_pid bench_log
  start=$(date +%s)
  echo "--- release build (the program and the benchmarks)"
  configure_and_build release || { echo "--- release build failed"; return 1; }
  echo "--- release build: $(($(date +%s) - start)) s"
  fuzz_log=$(mktemp)
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    fuzz_build_and_run
  ) >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
  bench_log=$(mktemp)
  (
    start=$(date +%s)
    echo "--- bench smoke run"
    bench_smoke
    status=$?
    echo "--- bench smoke run: $(($(date +%s) - start)) s"
    exit "$status"
  ) >"$bench_log" 2>&1 &
  bench_pid=$!
  start=$(date +%s)
  echo "--- main job (scripts/run_samples.sh)"
  bash scripts/run_samples.sh || status=2
  echo "--- main job: $(($(date +%s) - start)) s"
  start=$(date +%s)
  echo "--- screenshots (scripts/screenshots.sh)"
  bash scripts/screenshots.sh || status=2
  echo "--- screenshots: $(($(date +%s) - start)) s"
  wait "$bench_pid" || status=2
  cat "$bench_log"
  rm -f "$bench_log"
  wait "$fuzz_pid"
  case $? in
    0) ;;
    2) status=2 ;;
    *) status=1 ;;
  esac
  cat "$fuzz_log"
  rm -f "$fuzz_log"
  return "$status"
}

step setup
build_or_stop bash scripts/setup.sh --tests
step_done

if [ "${VELLUM_FRESH_MACHINE:-0}" = 1 ]; then
  background "fresh machine" bash scripts/fresh_machine_check.sh
fi

presets=(${VELLUM_PRESETS:-asan tsan})
if [ ${#presets[@]} -gt 0 ]; then
  step "${presets[0]} build"
  build_or_stop configure_and_build "${presets[0]}"
  step_done
fi
for i in "${!presets[@]}"; do
  preset=${presets[$i]}
  # The next build goes on while these tests run: the next test build, and
  # once the last test build is done the later work (builds, benchmarks,
  # screenshots), which may so begin while the tests before the last run.
  if [ $((i + 1)) -lt ${#presets[@]} ]; then
    background "${presets[$((i + 1))]} build" configure_and_build "${presets[$((i + 1))]}"
    if [ $((i + 2)) -eq ${#presets[@]} ]; then
      background "later work" after "${presets[$((i + 1))]} build" later_work
    fi
  elif [ "$i" -eq 0 ]; then
    background "later work" later_work
  fi
  step "$preset tests"
  seed_test_times "$preset"
  run_ctest --preset "$preset"
  step_done
  if [ $((i + 1)) -lt ${#presets[@]} ]; then
    await_build "${presets[$((i + 1))]} build"
  fi
done
if [ ${#presets[@]} -eq 0 ]; then
  background "later work" later_work
fi
step_name="later work"
await "later work"
case $? in
  0) ;;
  2) failed=1 ;;
  *)
    echo "=== later work: the build failed"
    summary
    exit 1
    ;;
esac

if [ "${VELLUM_FRESH_MACHINE:-0}" = 1 ]; then
  step_name="fresh machine"
  if ! await "fresh machine"; then
    failed=1
  fi
fi

summary
exit "$failed"
