#!/usr/bin/env bash
# Runs the capture benchmarks under a private X server (tests/with-env).
#   bench/capture_bench.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target capture_bench
exec "$root/tests/with-env" "$build/bench/capture_bench"
