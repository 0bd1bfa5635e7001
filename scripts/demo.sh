#!/usr/bin/env bash
# Installs what is missing, builds the project and runs its main job: the object
# tracker on a sample movie, with a vocabulary tree and id clusters made once
# from opencv-doc's images and a fresh object database, in the folder build/demo
# that holds the badge and the textures the build drew.
# Extra words go to objtracker (for instance -r to record into build/demo/out).
# With "qtmorvane" as the first word the demo viewer runs instead, on the same
# movie and data, and the other words go to it.
# On a display the movie comes through the external decoder (mencoder) and
# loops until q; without one the program runs on a private Xvfb, where nobody
# can press q, and the movie is read by OpenCV, whose end ends the run.
set -eu
cd "$(dirname "$0")/.."
program=objtracker
if [ "${1:-}" = qtmorvane ]; then
  program=qtmorvane
  shift
fi
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
# Tree and clusters from opencv-doc images, made once into build/sample-data.
bash scripts/prepare-sample-data.sh build

movie=$(bash scripts/sample-data-dir.sh build)/vtest.avi
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/out"
cp -r "build/$program-assets/." "$demo/"
cp build/sample-data/tree.bin build/sample-data/clusters.bin "$demo/"
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  # The README's options for Debian's mencoder.
  printf '[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nmplayer.input = "%s"\nmplayer.options = "%s"\n' \
    "$movie" "-ovc raw -of rawvideo -vf format=bgr24 -nosound -quiet -msglevel decvideo=6" >"$demo/videosource.ini"
  ending="the movie loops; q quits"
else
  printf '[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nmplayer.use = false\nopencv.source = "%s"\n' \
    "$movie" >"$demo/videosource.ini"
  ending="no display: the movie plays once on a private Xvfb"
fi
cd "$demo"

if [ "$program" = qtmorvane ]; then
  cat <<'HINT'
== qtmorvane on vtest.avi: the best object of every frame, printed as "Frame #..."
   a: add the view as an object (h, f: with a homography or F-matrix check)
   the object found is shown on the right; click on it to annotate it
   1: pairs   2: keypoints   3: tracks   4: annotations only   Tab: stop/play the movie
   F1: all keys   q: quit with the scores
HINT
  echo "   ($ending)"
  exec ../../scripts/with-display.sh ../qtmorvane/qtmorvane -t tree.bin -c clusters.bin -v visual.db "$@"
fi
cat <<'HINT'
== objtracker on vtest.avi
   1: tracks   2: keypoints   h: add the view as an object   Tab: stop/play the movie
   4: augmented reality   i: learning on/off   Backspace: forget the objects in view
   F1: all keys   q: quit
HINT
echo "   ($ending)"
# On the current display, or on a private Xvfb when there is none.
exec ../../scripts/with-display.sh ../vobj_tracker/objtracker -t tree.bin -c clusters.bin -v visual.db "$@"
