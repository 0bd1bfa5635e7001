#!/usr/bin/env bash
# Frames per second of the whole objtracker program on a movie, under a private
# Xvfb with Mesa's software GL: the run from start to the movie's end, frames
# counted by the program's own timing summary.
# Usage: objtracker_fps.sh <build dir> [movie] [objtracker words...]
# The movie defaults to vtest.avi of the build's sample data.
set -eu
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
movie=${2:-$(bash "$source_dir/scripts/sample-data-dir.sh" "$build")/vtest.avi}
shift $(($# >= 2 ? 2 : 1))
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nmplayer.use = false\nopencv.source = "%s"\n' "$movie" >"$dir/videosource.ini"
cp -r "$build/objtracker-assets/." "$dir/"
for f in "$@"; do [ -f "$f" ] && cp "$f" "$dir/"; done
cd "$dir"
start=$(date +%s.%N)
LIBGL_ALWAYS_SOFTWARE=1 XDG_RUNTIME_DIR=$dir "$source_dir/scripts/with-display.sh" \
  "$build/vobj_tracker/objtracker" "${@##*/}" >run.log 2>&1
end=$(date +%s.%N)
# The summary counts the frames that came back; the last one is still held back.
sed -n 's/.*(count=\([0-9]*\))$/\1/p' run.log |
  awk -v name="$(basename "$movie")" -v start="$start" -v end="$end" \
    '{ frames += $1 } END { frames += 1; s = end - start;
       printf "%s: %d frames in %.3f s, %.1f fps (start-up included)\n", name, frames, s, frames / s }'
