#!/usr/bin/env bash
# Draws the demo viewer's badge with ImageMagick: "add_frame.png", shown for a
# moment after an object was added, 256 x 64: a blue plate with a white frame
# and a white plus sign. Usage: make_assets.sh <output folder>
set -eu
out=$1
mkdir -p "$out"
convert -size 256x64 xc:'rgb(20,60,200)' -fill none -stroke white -strokewidth 4 \
  -draw 'rectangle 4,4 251,59' -stroke none -fill white \
  -draw 'rectangle 20,30 52,34' -draw 'rectangle 34,16 38,48' \
  -draw 'rectangle 68,30 236,34' "$out/add_frame.png.tmp.png"
mv "$out/add_frame.png.tmp.png" "$out/add_frame.png"
