#!/usr/bin/env bash
# The demo: installs dependencies, builds the example host (release), starts nginx with its
# RTMP module on a free loopback port in a private temporary prefix, pushes the synthetic camera
# and a microphone tone to it for 10 seconds, stops nginx and shows what ffprobe reads from the
# recording. Exits non-zero when the push failed or the recording lacks h264 or aac.
#
#   scripts/demo.sh [--no-deps]
set -euo pipefail
cd "$(dirname "$0")/.."

deps=1
[ "${1:-}" = --no-deps ] && deps=0
((deps)) && bash scripts/install-deps.sh

# shellcheck source=scripts/build-env.sh
source scripts/build-env.sh
morvo_configure release
cmake --build build/release -j "${MORVO_JOBS:-$(nproc)}" --target morvo_push

# shellcheck source=scripts/nginx-rtmp.sh
source scripts/nginx-rtmp.sh
prefix=$(mktemp -d /tmp/morvo_demo_XXXXXX)
cleanup() {
  stop_nginx_rtmp
  rm -rf "$prefix"
}
trap cleanup EXIT
start_nginx_rtmp "$prefix" demo

echo "demo: pushing to rtmp://127.0.0.1:$port/live/demo for 10 s"
status=0
build/release/tools/morvo_push/morvo_push --url "rtmp://127.0.0.1:$port/live/demo" \
  --seconds 10 --size 368x640 --fps 20 || status=$?

stop_nginx_rtmp

if ((status != 0)); then
  echo "demo: the push failed (exit $status)" >&2
  exit 1
fi
recording="$prefix/rec/demo.flv"
echo "demo: ffprobe of the recording:"
streams=$(ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate,channels \
  -show_entries format=duration -of default=noprint_wrappers=1 "$recording") || true
echo "$streams"
grep -q '^codec_name=h264$' <<<"$streams" || { echo "demo: no h264 in the recording" >&2; exit 1; }
grep -q '^codec_name=aac$' <<<"$streams" || { echo "demo: no aac in the recording" >&2; exit 1; }
echo "demo: ok"
