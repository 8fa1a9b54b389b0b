#!/usr/bin/env bash
# Builds (optimised) and runs the benchmarks. Usage: bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target qr_svg_bench >/dev/null
echo "== qr::svg =="
build-bench/bench/qr_svg_bench
