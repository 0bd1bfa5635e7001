#!/usr/bin/env bash
# Installs what is missing, builds the project and runs its main job: the object
# tracker on a sample movie, with a vocabulary tree and id clusters made once
# from opencv-doc's images and a fresh object database, in the folder build/demo
# that holds the badge and the textures the build drew.
# Extra words go to objtracker (for instance -r to record into build/demo/out).
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
# Tree and clusters from opencv-doc images, made once into build/sample-data.
bash scripts/prepare-sample-data.sh build

movie=$(bash scripts/sample-data-dir.sh build)/vtest.avi
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/out"
cp -r build/objtracker-assets/. "$demo/"
cp build/sample-data/tree.bin build/sample-data/clusters.bin "$demo/"
printf '[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nmplayer.use = false\nopencv.source = "%s"\n' "$movie" >"$demo/videosource.ini"

cat <<'HINT'
== objtracker on vtest.avi
   1: tracks   2: keypoints   h: add the view as an object   Tab: stop/play the movie
   4: augmented reality   i: learning on/off   Backspace: forget the objects in view
   F1: all keys   q: quit (the movie's end quits too)
HINT
cd "$demo"
# On the current display, or on a private Xvfb when there is none.
exec ../../scripts/with-display.sh ../vobj_tracker/objtracker -t tree.bin -c clusters.bin -v visual.db "$@"
