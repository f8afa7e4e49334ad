# Sourced by scripts/test.sh and scripts/demo.sh: the compiler cache and the configure step of
# each build mode, so both configure a build directory the same way.

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/morvo-ccache}
mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DIR="$HOME/.cache/morvo-ccache"
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so clones and worktrees elsewhere share the cache.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
# The unity builds' precompiled headers (scripts/unity-compile): ccache caches a compile that
# uses one only with these.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Depend mode: on a miss ccache reads the headers from the compiler's own dependency file (-MD)
# instead of running the preprocessor first. That run cost 11-14 % of a cold sanitizer build's
# CPU; without it a cold build costs what it costs without the cache. A hit is found as before;
# only a header change the preprocessor would have seen through (a comment) now misses.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
# Threads stay at normal priority in tests: a real-time spinning thread could hold a core.
export MORVO_RT_PRIORITY=0

# morvo_configure MODE: configures build/MODE (ci, release, debug, tsan or fuzz).
# The check builds (ci, tsan, fuzz) keep line tables only (-g1, enough for sanitizer reports
# and backtraces) and link with lld. Under CI (CI=true) they are also unity builds, so a cold
# build on a small machine stays short; in a worktree (MORVO_UNITY unset) they compile file by
# file, which keeps rebuilds after an edit small and the compiler cache shared between
# checkouts. The release build stays as it is.
morvo_configure() {
  local mode=$1
  local cmake_args=(-G Ninja)
  local unity=OFF
  [ "${MORVO_UNITY:-${CI:-}}" = true ] || [ "${MORVO_UNITY:-}" = 1 ] && unity=ON
  local check_args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
                    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DMORVO_WERROR=ON -DMORVO_BENCH=OFF
                    -DMORVO_UNITY=$unity)
  command -v ld.lld >/dev/null && check_args+=(-DMORVO_LINKER=lld)
  # Under CI the check builds use clang, which compiles the sanitizer builds about twice as
  # fast as gcc, and the ASan tree also carries the fuzz targets (coverage instrumentation only
  # on the libraries that own one), so one tree serves the tests and the fuzz smoke runs. The
  # tests' own sources compile unoptimised, and so do the libraries not marked HOT: with the
  # sanitizers' checks, optimising them costs about three times the compile time (a third more
  # under ThreadSanitizer). The encoder, the audio processing and the camera stand-in, where the
  # tests spend their time, keep -O1. The ThreadSanitizer tree goes without line tables there
  # (about a quarter of its compile time): its reports name functions, and the same run of
  # `scripts/test.sh --tsan` outside CI gives their lines.
  local clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  local ci_args=(-DMORVO_SANITIZE=ON) tsan_args=(-DMORVO_TSAN=ON)
  if [ "$unity" = ON ] && command -v clang++ >/dev/null; then
    local cheap=(-DMORVO_TEST_COMPILE_OPTIONS=-O0 -DMORVO_COLD_COMPILE_OPTIONS=-O0)
    ci_args+=("${clang[@]}" "${cheap[@]}" -DMORVO_FUZZ=ON)
    tsan_args+=("${clang[@]}" "${cheap[@]}" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g0"
                -DCMAKE_C_FLAGS_DEBUG="-O1 -g0")
  fi
  case "$mode" in
    ci) cmake_args+=("${check_args[@]}" "${ci_args[@]}") ;;
    release) cmake_args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                          -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g"
                          -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g") ;;
    debug) cmake_args+=(-DCMAKE_BUILD_TYPE=Debug) ;;
    tsan) cmake_args+=("${check_args[@]}" "${tsan_args[@]}") ;;
    # The libFuzzer targets alone: clang, ASan + UBSan, no tests.
    fuzz) cmake_args+=("${check_args[@]}" "${clang[@]}" -DMORVO_FUZZ=ON -DMORVO_SANITIZE=ON
                       -DMORVO_TESTS=OFF) ;;
    *) echo "morvo_configure: unknown mode $mode" >&2; return 2 ;;
  esac
  cmake -S . -B "build/$mode" "${cmake_args[@]}" >/dev/null
}
