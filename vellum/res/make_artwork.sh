#!/bin/bash
# Draws the program's own toolbar, menu and window pictures with ImageMagick:
#   png900.png  main toolbar strip, 216 x 24: Start, Stop, Batch Settings,
#               Scanners, No/One/Two/Four/Eight Images
#   png901.png  the same strip mirrored, for right-to-left languages
#   png902.png  About, 24 x 24; png903.png mirrored
#   png904.png  Scanners, png905.png Start greyed, png906.png Start,
#   png907.png  Stop greyed, png908.png Stop, png909..913.png the five
#               display modes, png914.png Batch Settings, png915.png About
#   icon150.png the window icon, 32 x 32
# Run it from anywhere; it writes beside itself. The pictures are kept in git.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

icon() { # name, draw arguments...
  local name=$1
  shift
  convert -size 24x24 xc:none "$@" -define png:exclude-chunks=date,time "$tmp/$name.png"
}

icon start -fill '#2e8b3a' -stroke '#145a1e' -draw 'polygon 7,4 20,12 7,20'
icon stop -fill '#c0392b' -stroke '#7b1d14' -draw 'rectangle 6,6 18,18'
icon batch -fill '#3b6fb6' -stroke '#1d3f70' -draw 'rectangle 5,3 19,21' -fill white -stroke none \
  -draw 'rectangle 8,7 16,8' -draw 'rectangle 8,11 16,12' -draw 'rectangle 8,15 13,16'
icon scanners -fill '#6d6d6d' -stroke '#333333' -draw 'rectangle 2,10 21,19' -fill '#9fd3ff' -stroke none \
  -draw 'rectangle 4,12 19,13' -fill '#333333' -draw 'polygon 4,10 8,4 20,4 20,10'
icon mode0 -fill none -stroke '#333333' -draw 'rectangle 3,4 20,19' -stroke '#c0392b' -strokewidth 2 -draw 'line 5,6 18,17'
icon mode1 -fill '#9fd3ff' -stroke '#333333' -draw 'rectangle 3,4 20,19'
icon mode2 -fill '#9fd3ff' -stroke '#333333' -draw 'rectangle 2,4 11,19' -draw 'rectangle 12,4 21,19'
icon mode4 -fill '#9fd3ff' -stroke '#333333' -draw 'rectangle 2,3 11,11' -draw 'rectangle 12,3 21,11' \
  -draw 'rectangle 2,12 11,20' -draw 'rectangle 12,12 21,20'
icon mode8 -fill '#9fd3ff' -stroke '#333333' -draw 'rectangle 1,5 6,11' -draw 'rectangle 6,5 11,11' -draw 'rectangle 12,5 17,11' \
  -draw 'rectangle 17,5 22,11' -draw 'rectangle 1,12 6,18' -draw 'rectangle 6,12 11,18' -draw 'rectangle 12,12 17,18' -draw 'rectangle 17,12 22,18'
icon about -fill '#3b6fb6' -stroke '#1d3f70' -draw 'circle 12,12 12,2' -fill white -stroke none \
  -draw 'rectangle 11,10 13,18' -draw 'rectangle 11,6 13,8'

save() { # output, input
  convert "$2" -define png:exclude-chunks=date,time "$1"
}
convert "$tmp"/{start,stop,batch,scanners,mode0,mode1,mode2,mode4,mode8}.png +append "$tmp/strip.png"
save png900.png "$tmp/strip.png"
convert "$tmp/strip.png" -flop "$tmp/strip-rtl.png"
save png901.png "$tmp/strip-rtl.png"
save png902.png "$tmp/about.png"
convert "$tmp/about.png" -flop "$tmp/about-rtl.png"
save png903.png "$tmp/about-rtl.png"
save png904.png "$tmp/scanners.png"
convert "$tmp/start.png" -colorspace gray "$tmp/start-grey.png"
save png905.png "$tmp/start-grey.png"
save png906.png "$tmp/start.png"
convert "$tmp/stop.png" -colorspace gray "$tmp/stop-grey.png"
save png907.png "$tmp/stop-grey.png"
save png908.png "$tmp/stop.png"
save png909.png "$tmp/mode0.png"
save png910.png "$tmp/mode1.png"
save png911.png "$tmp/mode2.png"
save png912.png "$tmp/mode4.png"
save png913.png "$tmp/mode8.png"
save png914.png "$tmp/batch.png"
save png915.png "$tmp/about.png"
convert -size 32x32 xc:none -fill '#f4f1e8' -stroke '#6d5a3a' -draw 'rectangle 6,2 25,29' -fill '#3b6fb6' -stroke none \
  -draw 'rectangle 9,6 22,8' -draw 'rectangle 9,11 22,13' -draw 'rectangle 9,16 18,18' -fill '#2e8b3a' -draw 'polygon 16,21 26,26 16,31' \
  -define png:exclude-chunks=date,time icon150.png
