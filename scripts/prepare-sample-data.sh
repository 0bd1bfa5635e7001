#!/usr/bin/env bash
# Prepares sample data for the trackers from opencv-doc's images with the
# system's offline programs: raw descriptors of random views (crawler -D), a
# vocabulary tree built from them by the library's builder (tree.bin, and the
# tree tables of visual.db), id clusters gathered by two crawlers appending to
# one file at once (crawler -C), merged by build_clusters into clusters.bin
# and written to the "clusters" table of visual.db.
#
# Usage: scripts/prepare-sample-data.sh [build dir] [output dir] [image ...]
# The output dir defaults to <build dir>/sample-data. Images named after it are
# the training images instead of the opencv-doc ones: all of them for the tree,
# every other one for each of the two crawlers. A finished run leaves the
# stamp "complete"; later runs then do nothing.
# Environment: VIEWS (views per image, default 40), FORCE=1 (redo existing data).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
out=${2:-$build/sample-data}
shift $(($# < 2 ? $# : 2))
images=()
for image in "$@"; do
  images+=("$(cd "$(dirname "$image")" && pwd)/$(basename "$image")")
done
views=${VIEWS:-40}
data=$(bash "$(dirname "$0")/sample-data-dir.sh" "$build")
crawler=$build/crawler/crawler
build_clusters=$build/tools/build_clusters
make_sample_tree=$build/tools/make_sample_tree

for program in "$crawler" "$build_clusters" "$make_sample_tree"; do
  if [ ! -x "$program" ]; then
    echo "$program: not built (cmake --build $build)" >&2
    exit 1
  fi
done

mkdir -p "$out"
cd "$out"
if [ -f complete ] && [ "${FORCE:-0}" != 1 ]; then
  echo "Sample data already in $(pwd) (FORCE=1 makes it again)."
  exit 0
fi
rm -f complete descriptors.dat crawled.bin clusters.bin tree.bin visual.db crawl-*.log tree.log

training=(box.png home.jpg fruits.jpg graf1.png baboon.jpg building.jpg)
objects_a=(box.png home.jpg leuvenA.jpg)
objects_b=(fruits.jpg graf1.png baboon.jpg)
training=("${training[@]/#/$data/}")
objects_a=("${objects_a[@]/#/$data/}")
objects_b=("${objects_b[@]/#/$data/}")
if [ ${#images[@]} -gt 0 ]; then
  training=("${images[@]}")
  objects_a=() objects_b=()
  for i in "${!images[@]}"; do
    if [ $((i % 2)) -eq 0 ]; then objects_a+=("${images[$i]}"); else objects_b+=("${images[$i]}"); fi
  done
fi

echo "== raw descriptors of ${#training[@]} images, $views views each"
"$crawler" -D descriptors.dat -n "$views" "${training[@]}" >crawl-raw.log
echo "$(($(stat -c %s descriptors.dat) / 1028)) descriptors"

echo "== vocabulary tree"
"$make_sample_tree" -d descriptors.dat -t tree.bin -v visual.db -l 5 -m 32 -n 60000 >tree.log
tail -n 1 tree.log

echo "== id clusters, two crawlers at once"
"$crawler" -C crawled.bin -t tree.bin -n "$views" "${objects_a[@]}" >crawl-a.log &
a=$!
"$crawler" -C crawled.bin -t tree.bin -n "$views" "${objects_b[@]}" >crawl-b.log &
b=$!
wait $a
wait $b
grep -h Removed crawl-a.log crawl-b.log

echo "== merged clusters"
"$build_clusters" -t tree.bin -c crawled.bin -o clusters.bin | tr '\r' '\n' | grep -v '%'
"$build_clusters" -v visual.db -c clusters.bin -T -1
touch complete
echo "Sample data in $(pwd): tree.bin, clusters.bin, visual.db (tree and clusters)."
