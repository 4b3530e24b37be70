#!/usr/bin/env bash
# Builds the release preset and runs the headless local server.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release
cmake --build --preset release -j "$(nproc)"
echo "Starting the headless server; its log is $HOME/.velantrine/server.log." >&2
echo "On a terminal its records also show below, the address it listens on among the first ones." >&2
exec build/release/app/velantrine --serve
