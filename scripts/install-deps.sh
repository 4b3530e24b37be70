#!/usr/bin/env bash
# Installs the toolchain and every Debian 12 package the build uses. Idempotent.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache mold git ca-certificates procps python3
  libboost1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev openssl
  libsecp256k1-dev libargon2-dev libicu-dev libsecret-1-dev libsqlite3-dev
  libnotify-dev dbus
  libwebkit2gtk-4.1-dev xvfb xauth
  libgtest-dev libgmock-dev libbenchmark-dev
  aria2 mktorrent tar unzip
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libmp3lame-dev ffmpeg
  libre2-dev libzip-dev libxcb1-dev socat libhowardhinnant-date-dev
  openssh-client openssh-server
  qemu-system-x86 qemu-utils ovmf xorriso
)
# The libFuzzer targets and the comparison benchmarks: VTN_DEV_TOOLS=1 scripts/install-deps.sh
if [ "${VTN_DEV_TOOLS:-0}" = 1 ]; then
  PACKAGES+=(clang-16 libclang-rt-16-dev curl jq wrk nginx linux-perf)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "All build dependencies are installed."
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
