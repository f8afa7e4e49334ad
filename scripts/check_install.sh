#!/usr/bin/env bash
# The kit as a host gets it, by the README's section "Building a host against the kit", whose
# lines it reads and runs as written (the prefix a temporary one, the build directory its own,
# `host.cc` the example host's sources): builds the library with the README's configure and
# build lines (warnings as errors), installs it with the install line, checks its exported
# symbols (scripts/check_exports.sh), builds the example host tools/morvo_push against the
# installed files through the README's CMake lines and through its pkg-config line, and starts
# each, without LD_LIBRARY_PATH, for a two-second push against nginx with its RTMP module on a
# loopback port.
#
#   scripts/check_install.sh [--build-only] [--benchmarks]
#     --build-only: the library only, nothing checked
#     --benchmarks: also builds the benchmarks (not run) in the same release tree, where only
#                   their own sources and links remain to be done, so they cannot rot
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
benchmarks=0
for arg in "$@"; do
  case "$arg" in
    --build-only) build_only=1 ;;
    --benchmarks) benchmarks=1 ;;
    *) echo "check_install: unknown option $arg" >&2; exit 2 ;;
  esac
done

# shellcheck source=scripts/build-env.sh
source scripts/build-env.sh
jobs=${MORVO_JOBS:-$(nproc)}

# readme_block N: the Nth code block (from 1) of the README's section on building a host, one
# command a line (continued lines joined).
readme_block() {
  python3 - "$1" <<'PY'
import sys
text = open("README.md").read()
marker = "## Building a host against the kit\n"
if marker not in text:
    sys.exit("check_install: README.md has no section " + marker.strip())
section = text.split(marker, 1)[1].split("\n## ", 1)[0]
blocks, current = [], None
for line in section.split("\n"):
    if line.startswith("    "):
        if current is None:
            current = []
            blocks.append(current)
        if current and current[-1].endswith("\\"):
            current[-1] = current[-1][:-1].rstrip() + " " + line.strip()
        else:
            current.append(line.strip())
    elif line.strip():
        current = None
n = int(sys.argv[1])
if n > len(blocks):
    sys.exit(f"check_install: README.md's host section has no code block {n}")
print("\n".join(blocks[n - 1]))
PY
}
# expect_line TEXT PREFIX: fails unless the README line TEXT starts with PREFIX.
expect_line() {
  case "$1" in
    "$2"*) ;;
    *) echo "check_install: README line '$1' is not a '$2' line" >&2; exit 1 ;;
  esac
}

# The library alone, by the README's configure and build lines, with warnings as errors. Under
# CI it builds with clang, unoptimised, as one batch per few sources, as the check builds do:
# this step checks the boundary a host sees (the files installed, the symbols exported, a host
# that builds and pushes), which the optimiser does not change, and a cold run on a small
# machine has little time to spare (-O2 took two thirds more CPU time). Elsewhere it builds file
# by file with the build type's own flags.
build=build/install
mapfile -t kit_lines < <(readme_block 1)
((${#kit_lines[@]} == 3)) || { echo "check_install: README's build block is not 3 lines" >&2; exit 1; }
expect_line "${kit_lines[0]}" "cmake -S . -B build/release "
expect_line "${kit_lines[1]}" "cmake --build build/release "
expect_line "${kit_lines[2]}" "cmake --install build/release --prefix /opt/morvo"
check_args=(-DMORVO_WERROR=ON)
if [ "${CI:-}" = true ] && command -v clang++ >/dev/null; then
  check_args+=(-DMORVO_UNITY=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
               -DCMAKE_CXX_FLAGS_RELEASE=-O0 -DCMAKE_C_FLAGS_RELEASE=-O0)
else
  check_args+=(-DMORVO_UNITY=OFF)
fi
eval "${kit_lines[0]//build\/release/$build}" '"${check_args[@]}"' >/dev/null
eval "${kit_lines[1]//build\/release/$build}" -j "$jobs"
if ((benchmarks)); then
  cmake -S . -B "$build" -DMORVO_BENCH=ON >/dev/null
  cmake --build "$build" -j "$jobs" --target morvo_benchmarks
fi
((build_only)) && exit 0

work=$(mktemp -d /tmp/morvo_install_XXXXXX)
# shellcheck source=scripts/nginx-rtmp.sh
source scripts/nginx-rtmp.sh
cleanup() {
  stop_nginx_rtmp
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
# The example host's sources stand for the README's host.cc. With them go the kit's readers of
# a URL, a WAV file and a YUV4MPEG2 header, sources of the standard library alone that the host
# compiles in (the library hides them), and the folder their headers are found in.
host_sources="\"$PWD/tools/morvo_push/morvo_push.cc\" \"$PWD/tools/morvo_push/input_checks.cc\""
for kit_source in common/rtcore/rtc_base/stream_url.cc platform/audio/wav_format.cc \
                  platform/camera/y4m_header.cc; do
  host_sources+=" \"$PWD/src/$kit_source\""
done
# readme_run LINE [OUTPUT]: runs a README line as written, in this check's places.
readme_run() {
  local line=${1//build\/release/$build}
  line=${line//\/opt\/morvo/\"$prefix\"}
  line=${line//host.cc/$host_sources -I\"$PWD/src\"}
  line=${line//-o host/-o \"${2:-host}\"}
  eval "$line"
}
readme_run "${kit_lines[2]}" >/dev/null
lib=$(find "$prefix" -name 'libmorvo.so.*.*.*' -type f | head -1)
[ -n "$lib" ] || { echo "check_install: no versioned libmorvo.so installed" >&2; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
echo "check_install: installed $(basename "$lib"), SONAME $soname"
libdir=$(dirname "$lib")
for f in "$libdir/$soname" "$libdir/libmorvo.so" "$libdir/pkgconfig/morvo.pc" \
         "$libdir/cmake/morvo/morvoConfig.cmake" "$prefix/include/morvo/morvo_live_pusher.h"; do
  [ -e "$f" ] || { echo "check_install: $f is missing" >&2; exit 1; }
done
# The public headers stand alone: none includes anything but the standard library and each other,
# whether written with quotes or with angle brackets (a standard header's name has no '/').
if grep -nE '^\s*#\s*include' "$prefix"/include/morvo/*.h |
    grep -vE '#\s*include\s*(["<]morvo/[^">]+[">]|<[a-z_]+>)'; then
  echo "check_install: a public header includes a header outside include/morvo" >&2
  exit 1
fi

bash scripts/check_exports.sh "$lib" "$prefix/include/morvo"

# The host through the CMake package: the README's lines in a project of their own, built with
# the prefix the README names. The example host's own project (tools/morvo_push/outside) is
# built too.
mapfile -t cmake_lines < <(readme_block 2)
expect_line "${cmake_lines[0]}" "find_package(morvo"
mkdir "$work/cmake-src"
{
  echo "cmake_minimum_required(VERSION 3.16)"
  echo "project(host LANGUAGES CXX)"
  for line in "${cmake_lines[@]}"; do
    echo "${line//host.cc/$host_sources}"
  done
  echo "target_include_directories(host PRIVATE \"$PWD/src\")"
  echo "target_compile_options(host PRIVATE -Wall -Wextra -Werror)"
} >"$work/cmake-src/CMakeLists.txt"
cmake -S "$work/cmake-src" -B "$work/cmake-host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
cmake -S tools/morvo_push/outside -B "$work/outside-host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/outside-host" >/dev/null
# The host through pkg-config: the README's compiler line, with the search path it names.
mapfile -t pc_lines < <(readme_block 3)
expect_line "${pc_lines[0]}" "c++ "
pc_path=$(grep -o 'PKG_CONFIG_PATH=/opt/morvo[^`]*' README.md | head -1)
[ -n "$pc_path" ] || { echo "check_install: README names no PKG_CONFIG_PATH" >&2; exit 1; }
export PKG_CONFIG_PATH=${pc_path#PKG_CONFIG_PATH=}
PKG_CONFIG_PATH=${PKG_CONFIG_PATH//\/opt\/morvo/$prefix}
readme_run "${pc_lines[0]/c++ /c++ -O2 -Wall -Wextra -Werror }" "$work/pc-host"

start_nginx_rtmp "$work/nginx" check_install

# Each host: started without LD_LIBRARY_PATH, it finds the installed library by the run path
# its build recorded, pushes for two seconds, and leaves a recording that holds data.
run_host() {
  local name=$1 binary=$2
  env -u LD_LIBRARY_PATH MORVO_CACHE_DIR="$work/cache" MORVO_APP_DIR="$work/app" \
    "$binary" --url "rtmp://127.0.0.1:$port/live/$name" --seconds 2 --size 368x640 --fps 20 \
    >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; echo "check_install: $name failed" >&2; return 1; }
  local used
  used=$(env -u LD_LIBRARY_PATH ldd "$binary" | awk '/libmorvo/ {print $3}')
  case "$(realpath -m "$used")" in
    "$(realpath "$libdir")"/*) ;;
    *) echo "check_install: $name loads libmorvo from '$used', not the installed one" >&2; return 1 ;;
  esac
  echo "check_install: $name pushed for 2 s with $used"
}
run_host cmake "$work/cmake-host/host"
run_host pkgconfig "$work/pc-host"
# A host that plays: creates a player, starts and stops it, and checks the answers its header
# gives (built with the example host's own project).
env -u LD_LIBRARY_PATH MORVO_CACHE_DIR="$work/cache" MORVO_APP_DIR="$work/app" \
  "$work/outside-host/morvo_play_check"

stop_nginx_rtmp
for name in cmake pkgconfig; do
  [ -s "$work/nginx/rec/$name.flv" ] || { echo "check_install: nginx recorded nothing from $name" >&2; exit 1; }
done
echo "check_install: ok"
