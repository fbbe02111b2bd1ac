#!/bin/sh
# Draws VigilAlert's image resource "logo" (Resources/logo.png, 280 x 140 pixels: the 140 x 70 point
# frame at scale 2) with ImageMagick: a shield with an eye beside the product name. Run it again
# after changing the drawing and commit the picture.
set -eu
cd "$(dirname "$0")"
convert -size 280x140 xc:none \
  -fill '#1F4E9C' -draw "path 'M 70,18 L 116,34 L 116,72 C 116,100 96,116 70,126 C 44,116 24,100 24,72 L 24,34 Z'" \
  -fill '#4F8FE8' -draw "path 'M 70,30 L 106,42 L 106,72 C 106,94 90,107 70,115 Z'" \
  -fill white -draw "circle 70,66 70,52" -fill '#1F4E9C' -draw "circle 70,66 70,60" -fill white -draw "circle 73,63 73,61" \
  -font DejaVu-Sans-Bold -pointsize 26 -fill '#1F4E9C' -annotate +126+78 'Wardhost' \
  -font DejaVu-Sans -pointsize 13 -fill '#5A6B85' -annotate +128+99 'content protection' \
  -depth 8 -strip PNG32:Resources/logo.png
