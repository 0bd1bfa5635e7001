#!/usr/bin/env bash
# Builds the readers' fuzz targets with clang (libFuzzer with AddressSanitizer
# and UBSan) in build-fuzz, and runs them all at once, each for a bounded time,
# on seed corpora of real files: made from the sample data that
# scripts/prepare-sample-data.sh leaves (the Release build in build/ must exist)
# and the ini files in videosource/fuzz/seeds/ (a folder of seeds named after
# a target, such as seeds/decoder_console_fuzz/, is that target's). A target
# that crashes, leaks or breaks one of its checks fails the step; the input is
# kept in build-fuzz/findings/ and the target's log printed.
# Usage: scripts/fuzz.sh [seconds per target]   (default 25, or FUZZ_SECONDS; JOBS builds in parallel, default nproc)
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-25}}
jobs=${JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs"
bash scripts/prepare-sample-data.sh build >/dev/null

corpus=build-fuzz/corpus
findings=build-fuzz/findings
logs=build-fuzz/logs
rm -rf "$corpus" "$findings" "$logs"
mkdir -p "$findings" "$logs" "$corpus/ini_file_fuzz"
build-fuzz/fuzz/make_fuzz_seeds build/sample-data "$(bash scripts/sample-data-dir.sh build)/box.png" "$corpus"
cp videosource/fuzz/seeds/*.ini "$corpus/ini_file_fuzz/"
# A folder of seeds named after a target goes to that target's corpus.
for seeds in */fuzz/seeds/*_fuzz; do
  [ -d "$seeds" ] || continue
  mkdir -p "$corpus/$(basename "$seeds")"
  cp "$seeds"/* "$corpus/$(basename "$seeds")/"
done

pids=()
names=()
for target in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  mkdir -p "$corpus/$name"
  # One thread: the tree builder's splits would otherwise race for the cores.
  OMP_NUM_THREADS=1 "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=3 \
    -artifact_prefix="$findings/$name-" "$corpus/$name" >"$logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

passed=0
failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    echo "$name: $(grep -o 'DONE .*' "$logs/$name.log" | tail -n 1)"
  else
    failed=$((failed + 1))
    echo "$name: FAILED; input kept in $findings/, the end of its log:"
    tail -n 40 "$logs/$name.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
