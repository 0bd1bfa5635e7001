#!/usr/bin/env bash
# Frames per second of the whole objtracker program on a movie, under a private
# Xvfb with Mesa's software GL: the run from start to the movie's end, frames
# counted by the program's own timing summary.
# Usage: objtracker_fps.sh <build dir> [movie] [objtracker words...]
set -eu
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
movie=${2:-/usr/share/doc/opencv-doc/examples/data/vtest.avi}
shift $(($# >= 2 ? 2 : 1))
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '[VIDEO]\nuseBmpFile = false\nopencv.source = "%s"\n' "$movie" >"$dir/videosource.ini"
cp -r "$build/objtracker-assets/." "$dir/"
for f in "$@"; do [ -f "$f" ] && cp "$f" "$dir/"; done
cd "$dir"
start=$(date +%s.%N)
LIBGL_ALWAYS_SOFTWARE=1 XDG_RUNTIME_DIR=$dir "$source_dir/cmake/with-display.sh" \
  "$build/vobj_tracker/objtracker" "${@##*/}" >run.log 2>&1
end=$(date +%s.%N)
frames=$(sed -n 's/.*(count=\([0-9]*\))$/\1/p' run.log | paste -sd+ | bc)
echo "$(basename "$movie"): $((frames + 1)) frames in $(echo "$end - $start" | bc) s," \
  "$(echo "scale=1; ($frames + 1) / ($end - $start)" | bc) fps (start-up included)"
