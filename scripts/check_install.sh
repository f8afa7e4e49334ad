#!/usr/bin/env bash
# The kit as a host gets it: builds the release library only (build/install), installs it into a
# temporary prefix, checks its exported symbols (scripts/check_exports.sh), builds the example
# host tools/morvo_push outside the tree against the installed files, once through
# find_package(morvo) and once with the pkg-config line alone, and runs each for two seconds
# against nginx with its RTMP module on a loopback port; the CMake build also makes a host that
# plays (morvo_play_check), run once.
#
#   scripts/check_install.sh [--build-only]   (--build-only: the library only, nothing checked)
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/build-env.sh
source scripts/build-env.sh
jobs=${MORVO_JOBS:-$(nproc)}

# The library alone, as one batch per few sources: nothing else is compiled. Under CI it is
# built with clang, as the check builds are, and without debug information: this step checks the
# boundary a host sees, and a cold run on a small machine has little time to spare.
build=build/install
flags="-O2 -g"
compiler=()
if [ "${CI:-}" = true ] && command -v clang++ >/dev/null; then
  flags="-O2"
  compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DMORVO_UNITY=ON -DMORVO_WERROR=OFF -DMORVO_TESTS=OFF -DMORVO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target morvo
[ "${1:-}" = --build-only ] && exit 0

work=$(mktemp -d /tmp/morvo_install_XXXXXX)
# shellcheck source=scripts/nginx-rtmp.sh
source scripts/nginx-rtmp.sh
cleanup() {
  stop_nginx_rtmp
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libmorvo.so.*.*.*' -type f | head -1)
[ -n "$lib" ] || { echo "check_install: no versioned libmorvo.so installed" >&2; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
echo "check_install: installed $(basename "$lib"), SONAME $soname"
libdir=$(dirname "$lib")
for f in "$libdir/$soname" "$libdir/libmorvo.so" "$libdir/pkgconfig/morvo.pc" \
         "$libdir/cmake/morvo/morvoConfig.cmake" "$prefix/include/morvo/morvo_live_pusher.h"; do
  [ -e "$f" ] || { echo "check_install: $f is missing" >&2; exit 1; }
done
# The public headers stand alone: none includes anything but the standard library and each other.
if grep -n '#include "' "$prefix"/include/morvo/*.h | grep -v '#include "morvo/'; then
  echo "check_install: a public header includes a header outside include/morvo" >&2
  exit 1
fi

bash scripts/check_exports.sh "$lib" "$prefix/include/morvo"

# The host through the CMake package.
cmake -S tools/morvo_push/outside -B "$work/cmake-host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
# The host through pkg-config: one compiler line.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
c++ -std=c++17 -O2 -Wall -Wextra -Werror tools/morvo_push/morvo_push.cc \
  tools/morvo_push/input_checks.cc $(pkg-config --cflags --libs morvo) -o "$work/pc-host"

start_nginx_rtmp "$work/nginx" check_install

# Each host: the installed library (through the build's run path, or the library path for the
# pkg-config build), a two-second push, and a recording that holds data.
run_host() {
  local name=$1 binary=$2
  MORVO_CACHE_DIR=$work/cache MORVO_APP_DIR=$work/app \
    "$binary" --url "rtmp://127.0.0.1:$port/live/$name" --seconds 2 --size 368x640 --fps 20 \
    >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; echo "check_install: $name failed" >&2; return 1; }
  local used
  used=$(LD_LIBRARY_PATH=${LD_LIBRARY_PATH:-} ldd "$binary" | awk '/libmorvo/ {print $3}')
  case "$used" in
    "$libdir"/*) ;;
    *) echo "check_install: $name loads libmorvo from '$used', not the installed one" >&2; return 1 ;;
  esac
  echo "check_install: $name pushed for 2 s with $used"
}
run_host cmake "$work/cmake-host/morvo_push"
# A host that creates a player, starts and stops it, and checks the answers its header gives.
MORVO_CACHE_DIR=$work/cache MORVO_APP_DIR=$work/app "$work/cmake-host/morvo_play_check"
LD_LIBRARY_PATH=$libdir run_host pkgconfig "$work/pc-host"

stop_nginx_rtmp
for name in cmake pkgconfig; do
  [ -s "$work/nginx/rec/$name.flv" ] || { echo "check_install: nginx recorded nothing from $name" >&2; exit 1; }
done
echo "check_install: ok"
