#!/usr/bin/env bash
# Installs what is missing, builds the project and runs its main job.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
# Tree and clusters from opencv-doc images, made once into build/sample-data.
bash scripts/prepare-sample-data.sh build
./build/bench/bucket2d_bench
