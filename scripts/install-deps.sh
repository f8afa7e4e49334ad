#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Idempotent: packages already present are left alone, so a warm machine skips apt entirely.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld
  # the layering check (scripts/check_layering.py)
  python3
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # media and system libraries
  libssl-dev libcurl4-openssl-dev libpng-dev zlib1g-dev libyuv-dev rapidjson-dev
  libsoundtouch-dev libspeexdsp-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libx264-dev libx265-dev
  # headless GL
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  # real peers and probes for the tests
  nginx libnginx-mod-rtmp ffmpeg
  # speech for the classifier's and the howling detector's tests, and the classifier's
  # training tool (tools/musicdet_train)
  espeak-ng python3-numpy
  # the locale data for the tests that read and write numbers under a decimal-comma locale
  locales
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A locale whose decimal separator is a comma: the number texts of JSON and of RTMP URLs must not
# follow the host's locale, and the tests that check it need one. Built once, into the system's
# locale archive.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "install-deps: generating the de_DE.UTF-8 locale"
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# The packaged nginx starts a system-wide server on install; tests start their own on loopback.
if command -v systemctl >/dev/null 2>&1; then systemctl disable --now nginx >/dev/null 2>&1 || true; fi
if [ -f /run/nginx.pid ]; then kill "$(cat /run/nginx.pid)" 2>/dev/null || true; fi
echo "install-deps: ok"
