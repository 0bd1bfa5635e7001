#!/usr/bin/env bash
# Draws the object tracker's pictures with ImageMagick and writes them as DXT1
# DDS files, the format its textures are read in: the badge "add_frame.dds"
# shown after an object was added, and the textures laid over recognised
# objects in "textures/". Usage: make_assets.sh <output folder>
set -eu
out=$1
mkdir -p "$out/textures"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

dds() { convert "$1" -define dds:compression=dxt1 -define dds:mipmaps=0 "$2"; }

# Badge: a green plate with a white plus sign, 256 x 64.
convert -size 256x64 xc:'rgb(0,160,60)' -fill white \
  -draw 'rectangle 16,28 48,36' -draw 'rectangle 28,16 36,48' \
  -draw 'rectangle 64,28 240,36' "$tmp/add_frame.png"
dds "$tmp/add_frame.png" "$out/add_frame.dds"

# Textures: checkerboards of two pure colours, 256 x 256 in 32-pixel squares.
checker() {
  convert -size 64x64 xc:"$1" -fill "$2" -draw 'rectangle 0,0 31,31' -draw 'rectangle 32,32 63,63' \
    -write mpr:tile +delete -size 256x256 tile:mpr:tile "$tmp/$3.png"
  dds "$tmp/$3.png" "$out/textures/$3.dds"
}
checker 'rgb(255,0,255)' 'rgb(255,255,0)' checker_magenta
checker 'rgb(0,255,255)' 'rgb(0,0,255)' checker_cyan
