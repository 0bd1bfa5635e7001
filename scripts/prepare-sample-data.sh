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
# every other one for each of the two crawlers. Every image is read first: one
# that cannot be read is named as given, and nothing is made. The data is made
# in a scratch folder and moved into place at the end, where the stamp
# "complete", which names the views and images it was made from, comes last:
# a run that stops half-way leaves no stamp, and a later run with the same
# views and images does nothing. A visual.db that holds objects is kept as
# visual.db.old. The folder also gets what the graphical programs read in
# their working folder: the badges and textures the build drew, and, when it
# has none, a "videosource.ini" that plays opencv-doc's vtest.avi.
# Environment: VIEWS (views per image, default 40), FORCE=1 (redo existing data).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
out=${2:-$build/sample-data}
shift $(($# < 2 ? $# : 2))
views=${VIEWS:-40}
data=$(bash "$(dirname "$0")/sample-data-dir.sh" "$build")
crawler=$build/crawler/crawler
build_clusters=$build/tools/build_clusters
make_sample_tree=$build/tools/make_sample_tree
assets=("$build/objtracker-assets" "$build/qtmorvane-assets")

for program in "$crawler" "$build_clusters" "$make_sample_tree"; do
  if [ ! -x "$program" ]; then
    echo "$program: not built (cmake --build $build)" >&2
    exit 1
  fi
done
for folder in "${assets[@]}"; do
  if [ ! -d "$folder" ]; then
    echo "$folder: not built (cmake --build $build)" >&2
    exit 1
  fi
done

training=(box.png home.jpg fruits.jpg graf1.png baboon.jpg building.jpg)
objects_a=(box.png home.jpg leuvenA.jpg)
objects_b=(fruits.jpg graf1.png baboon.jpg)
training=("${training[@]/#/$data/}")
objects_a=("${objects_a[@]/#/$data/}")
objects_b=("${objects_b[@]/#/$data/}")
checked=("${training[@]}" "$data/leuvenA.jpg")
if [ $# -gt 0 ]; then
  checked=() training=() objects_a=() objects_b=()
  for image in "$@"; do
    # A name that starts like an option is still a name to the crawler.
    case $image in
      -*) checked+=("./$image") ;;
      *) checked+=("$image") ;;
    esac
    case $image in
      /*) ;;
      *) image=$PWD/$image ;;
    esac
    training+=("$image")
    if [ $((${#training[@]} % 2)) -eq 1 ]; then objects_a+=("$image"); else objects_b+=("$image"); fi
  done
fi

# The crawler reads every image without rendering a view: it prints the name
# of each one it could read and names the others, as they were given.
scratch_log=$(mktemp)
trap 'rm -f "$scratch_log"' EXIT
status=0
readable=$("$crawler" -D /dev/null -n 0 "${checked[@]}" 2>"$scratch_log") || status=$?
readable=$(printf '%s' "$readable" | grep -c '' || true)
if [ "$status" -ne 0 ] || [ "$readable" -ne ${#checked[@]} ]; then
  grep -v '^/dev/null: ' "$scratch_log" >&2 || true
  echo "$((${#checked[@]} - readable)) of ${#checked[@]} images can't be read: no sample data made" >&2
  exit 1
fi

# What the stamp says the data was made from.
stamp() {
  echo "views $views"
  for image in "${training[@]}" "${objects_a[@]}" "${objects_b[@]}"; do
    echo "$image $(stat -L -c '%s %Y' "$image")"
  done
}

mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$out"
# One run at a time in a folder; the one after it finds the data made.
exec 9>.lock
flock 9

# What the programs read beside the data, kept where the folder has its own ini.
furnish() {
  cp -r "${assets[0]}/." "${assets[1]}/." .
  if [ ! -e videosource.ini ]; then
    printf '[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nmplayer.use = false\nopencv.source = "%s"\n' \
      "$data/vtest.avi" >videosource.ini
  fi
}

if [ -f complete ] && [ "${FORCE:-0}" != 1 ] && [ "$(stamp)" = "$(cat complete)" ]; then
  furnish
  echo "Sample data already in $out (FORCE=1 makes it again)."
  exit 0
fi

work=$out/.making
rm -rf "$work"
mkdir "$work"
trap 'rm -f "$scratch_log"; rm -rf "$work"' EXIT
cd "$work"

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
stamp >complete

# Into place, the stamp last: without it the folder is not taken as made.
cd "$out"
rm -f complete
objects=0
if [ -f visual.db ]; then
  objects=$(sqlite3 visual.db 'select count(*) from Objects' 2>/dev/null || echo 0)
fi
if [ "${objects:-0}" -gt 0 ]; then
  mv -f visual.db visual.db.old
  echo "visual.db: held $objects objects of the tree before; kept as visual.db.old"
fi
for f in descriptors.dat tree.bin crawled.bin clusters.bin visual.db crawl-raw.log tree.log crawl-a.log crawl-b.log; do
  mv -f "$work/$f" "$f"
done
furnish
mv -f "$work/complete" complete
echo "Sample data in $out: tree.bin, clusters.bin, visual.db (tree and clusters)."
