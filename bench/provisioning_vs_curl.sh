#!/usr/bin/env bash
# Model downloads: download_artifact against `curl -o` of the same file from
# the same loopback server, and the download's SHA-256 check against
# `sha256sum`, through the two comparison scripts beside this one.
# Usage: bench/provisioning_vs_curl.sh [MiB, default 1024] [runs, default 3]
# Env: BENCH_DIR (default build/bench/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BENCH_DIR:-build/bench/bench}
BENCH_BIN="$dir/bench_provisioning_fetch" SERVER_BIN="$dir/bench_asset_download" BENCH_FILTER=BM_DownloadArtifact \
    bench/asset_download_vs_curl.sh "${1:-1024}" "${2:-3}"
BENCH_BIN="$dir/bench_provisioning_fetch" BENCH_FILTER=BM_CheckSha256 \
    bench/sha256_vs_sha256sum.sh "${1:-1024}" "${2:-3}"
