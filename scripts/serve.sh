#!/usr/bin/env bash
# Builds the release preset and runs the headless local server.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release
cmake --build --preset release -j "$(nproc)"
exec build/release/app/velantrine --serve
