#!/usr/bin/env bash
# Installs dependencies, configures, builds and runs the test suite.
#
#   scripts/test.sh            sanitizer build (ASan + UBSan, -Werror), as CI runs it
#   scripts/test.sh --release  optimised build (-O2 -g, checks kept)
#   scripts/test.sh --tsan     ThreadSanitizer build of the threaded libraries' tests only
#   scripts/test.sh --debug    plain debug build
#   scripts/test.sh --bench    optimised build that also runs the benchmarks (with the push cost
#                              benchmark, scripts/push_cost_bench.py, and the narrow-link push
#                              benchmark, scripts/narrow_link_bench.py, when run as root)
#   scripts/test.sh --fuzz     also build the libFuzzer targets (clang; CI always does)
#   scripts/test.sh --no-deps  skip the package check
#   scripts/test.sh --no-checks  skip the source checks below (CI runs them once)
#   scripts/test.sh --build-only  configure and build, run nothing
#   scripts/test.sh --no-fuzz  leave out the fuzz targets' smoke runs CI adds to the test run
#   scripts/test.sh --fuzz-only  the fuzz targets' build and smoke runs alone (no tests)
# Every mode first checks the layering of the libraries (scripts/check_layering.py) and the
# unity builds' compile launcher.
# Extra arguments after -- go to ctest (for example -- -R Logging).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=ci
run_bench=0
fuzz=OFF
deps=1
checks=1
build_only=0
fuzz_runs=auto
ctest_args=()
while (($#)); do
  case "$1" in
    --release) mode=release ;;
    --debug) mode=debug ;;
    --tsan) mode=tsan ;;
    --ci|--sanitize) mode=ci ;;
    --bench) run_bench=1 mode=release ;;
    --fuzz) fuzz=ON ;;
    --no-deps) deps=0 ;;
    --no-checks) checks=0 ;;
    --build-only) build_only=1 ;;
    --no-fuzz) fuzz_runs=no ;;
    --fuzz-only) fuzz_runs=only ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

((deps)) && bash scripts/install-deps.sh

if ((checks)); then
  # The one-way layering of the libraries (scripts/layering.txt), checked on the sources before
  # anything is built; the checker's own tests run first.
  python3 scripts/check_layering_test.py -q
  python3 scripts/check_layering.py
  # The unity builds' compile launcher and its precompiled headers.
  python3 scripts/unity_compile_test.py -q
  # Code asks the build's MORVO_WITH_ASAN / MORVO_WITH_TSAN: CI's clang does not define gcc's
  # __SANITIZE_* macros, so a test guarded by them would assert real time under a sanitizer.
  if grep -rn --include='*.cc' --include='*.h' '__SANITIZE_' src tools bench; then
    echo "test.sh: use MORVO_WITH_ASAN / MORVO_WITH_TSAN instead of __SANITIZE_*" >&2
    exit 1
  fi
fi

# shellcheck source=scripts/build-env.sh
source scripts/build-env.sh

build=build/$mode
jobs=${MORVO_JOBS:-$(nproc)}

# phase NAME COMMAND...: runs COMMAND, then prints its wall time and the CPU time of the
# processes it ran, so the log shows where a CI run's time goes.
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
children_cpu() {  # sets cpu_now, in seconds
  times > "$cpu_file"  # in this shell: a subshell would not see the children
  # The last line holds the children's user and system time (like 1m2.345s 0m0.678s).
  cpu_now=$(awk -F'[ms ]+' 'END { printf "%d", ($1 + $3) * 60 + $2 + $4 }' "$cpu_file")
}
phase() {
  local name=$1 start=$SECONDS cpu
  shift
  children_cpu
  cpu=$cpu_now
  "$@"
  children_cpu
  echo "test.sh: $name: $((SECONDS - start)) s, $((cpu_now - cpu)) CPU s"
}

# The libFuzzer targets: clang, only what they link, each run briefly so a target that
# crashes on its first inputs is caught. Inputs kept in testdata/fuzz/<target>/ (inputs that
# once failed) run first. The targets run on test clocks, so a run depends on its seed and
# inputs, not on the machine's load (scripts/fuzz_determinism.sh checks it).
build_fuzzers() {
  local dir=$build
  # A sanitizer tree configured with the fuzz targets (CI's) has them; else a tree of their own.
  if ! grep -q '^MORVO_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    dir=build/fuzz
    morvo_configure fuzz
  fi
  phase "fuzz build" cmake --build "$dir" -j "$jobs" --target morvo_fuzzers
  phase "fuzz smoke runs" smoke_fuzzers "$dir"
}
smoke_fuzzers() {
  local work
  work=$(mktemp -d)
  # One target per core at a time, each on a corpus of its own, so a run depends only on its
  # seed and inputs.
  find "$1/src" -name '*_fuzz' -type f -executable | sort |
    xargs -P "$jobs" -I{} bash -c 'smoke_one_fuzzer "$@"' _ {} "$work"
  rm -rf "$work"
}
smoke_one_fuzzer() {
  local f=$1 work=$2 name seeds=() fixed=()
  name=$(basename "$f")
  mkdir "$work/$name"
  [ -d "testdata/fuzz/$name" ] && seeds=("testdata/fuzz/$name")
  # Compared values stay out of the mutations (-use_cmp=0): many are addresses, which differ
  # from run to run, so a seed would not replay. Inputs are picked without the entropic schedule
  # (-entropic=0): its bookkeeping of rare features took up to three quarters of a large target's
  # time, and it pays off only over long runs. Where the machine allows it, the run also has its
  # addresses fixed: the dynamic-type check that the tests' build keeps hashes vtable addresses,
  # and a few targets branch on where things were loaded.
  setarch "$(uname -m)" -R true 2>/dev/null && fixed=(setarch "$(uname -m)" -R)
  # Artefacts (slow, crashing or leaking inputs) go beside the corpus, not into the tree.
  if "${fixed[@]}" "$f" -runs=2000 -seed=1 -use_cmp=0 -entropic=0 \
      -artifact_prefix="$work/$name-" "$work/$name" "${seeds[@]}" >/dev/null 2>"$work/$name.log"; then
    echo "fuzz smoke: $name"
  else
    echo "fuzz smoke: $name FAILED"
    cat "$work/$name.log"
    return 255  # stops xargs
  fi
}
export -f smoke_one_fuzzer

morvo_configure "$mode"

# ThreadSanitizer: only the tests of the threaded libraries and what they link; the first
# race fails the run.
if [ "$mode" = tsan ]; then
  phase "tsan build" cmake --build "$build" -j "$jobs" --target morvo_tsan_tests
  ((build_only)) && exit 0
  tsan_options="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-$tsan_options}
  phase "tsan tests" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L tsan \
    "${ctest_args[@]}"
  exit 0
fi

if [ "$fuzz_runs" = only ]; then
  build_fuzzers
  exit 0
fi

phase "$mode build" cmake --build "$build" -j "$jobs"
((build_only)) && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
[ -f scripts/lsan.supp ] && export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
phase "$mode tests" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${ctest_args[@]}"

# CI builds the fuzz targets too (it does not run them beyond the smoke runs).
if [ "$fuzz_runs" = auto ] && { [ "$fuzz" = ON ] || [ "${CI:-}" = true ]; }; then
  build_fuzzers
fi

if ((run_bench)); then
  found=0
  for b in "$build"/bench/*_bench; do
    [ -x "$b" ] || continue
    found=1
    "$b" --benchmark_min_time=0.2
  done
  ((found)) || { echo "test.sh: no benchmarks were built in $build/bench" >&2; exit 1; }
  # The cost of a push (CPU, memory, GL work per frame) against ffmpeg's, and of the audio
  # capture chain per frame.
  python3 scripts/push_cost_bench.py
  # The live push under a link capped to a third of its bitrate (needs root for its network
  # namespaces; it says so and skips otherwise).
  python3 scripts/narrow_link_bench.py
fi
