# Sourced by scripts/test.sh and scripts/demo.sh: the compiler cache and the configure step of
# each build mode, so both configure a build directory the same way.

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/morvo-ccache}
mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DIR="$HOME/.cache/morvo-ccache"
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so clones and worktrees elsewhere share the cache.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
# Threads stay at normal priority in tests: a real-time spinning thread could hold a core.
export MORVO_RT_PRIORITY=0

# morvo_configure MODE: configures build/MODE (ci, release, debug or tsan).
morvo_configure() {
  local mode=$1
  local cmake_args=(-G Ninja)
  case "$mode" in
    ci) cmake_args+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
                     -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DMORVO_SANITIZE=ON -DMORVO_WERROR=ON
                     -DMORVO_BENCH=OFF) ;;
    release) cmake_args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                          -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g"
                          -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g") ;;
    debug) cmake_args+=(-DCMAKE_BUILD_TYPE=Debug) ;;
    tsan) cmake_args+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
                       -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DMORVO_TSAN=ON -DMORVO_WERROR=ON
                       -DMORVO_BENCH=OFF) ;;
    *) echo "morvo_configure: unknown mode $mode" >&2; return 2 ;;
  esac
  cmake -S . -B "build/$mode" "${cmake_args[@]}" >/dev/null
}
