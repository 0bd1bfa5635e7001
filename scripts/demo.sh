#!/usr/bin/env bash
# Installs what is missing, builds the project and runs its main job.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
./build/bench/bucket2d_bench
