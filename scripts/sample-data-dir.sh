#!/usr/bin/env bash
# Prints the folder of sample images and movies (Debian's opencv-doc) that the
# build in <build dir> was configured with: its cache variable
# MORVANE_SAMPLE_DATA, the one place where the folder is named.
# Usage: scripts/sample-data-dir.sh <build dir>
set -eu
cache=${1:?usage: sample-data-dir.sh <build dir>}/CMakeCache.txt
dir=$(sed -n 's/^MORVANE_SAMPLE_DATA:[A-Z]*=//p' "$cache" 2>/dev/null || true)
if [ -z "$dir" ]; then
  echo "$cache: no MORVANE_SAMPLE_DATA (configure the build first)" >&2
  exit 1
fi
echo "$dir"
