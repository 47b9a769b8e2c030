#!/usr/bin/env bash
# Builds a Release tree and runs every benchmark. Benchmarks that need the Docker Engine start it first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/docker-engine.sh start
bash scripts/test-images.sh build
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRASKLET_BUILD_TESTS=OFF -DBRASKLET_BUILD_BENCH=ON >/dev/null
cmake --build build-bench
for bench in build-bench/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" "$@"
done
bash scripts/bench-http.sh build-bench
