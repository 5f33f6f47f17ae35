#!/usr/bin/env bash
# Draws the desktop icon at the sizes the hicolor theme wants (48, 128 and 256
# px) from the same recipe as the window's 32 px icon (draw.sh), scaled, so
# that large sizes are drawn sharp rather than enlarged. The scalable copy,
# assets/icons/dorazo-patcher.svg, is the same drawing written by hand.
#   assets/art/draw-package-icons.sh
# Needs: convert (ImageMagick 6), the DejaVu fonts.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/icons"
mkdir -p "$out"
for size in 48 128 256; do
  scale() { awk -v v="$1" -v s="$size" 'BEGIN { printf "%.2f", v * s / 32 }'; }
  convert -size "${size}x${size}" xc:none \
    -fill '#1b2a4a' -draw "roundrectangle $(scale 1),$(scale 1) $(scale 30),$(scale 30) $(scale 7),$(scale 7)" \
    -fill '#d8b25a' -draw "roundrectangle $(scale 3),$(scale 3) $(scale 28),$(scale 28) $(scale 5),$(scale 5)" \
    -font DejaVu-Serif-Bold -pointsize "$(scale 22)" -fill '#1b2a4a' -gravity center -annotate "+0+$(scale 1)" 'D' \
    -strip -define png:color-type=6 -depth 8 "PNG32:$out/dorazo-patcher-$size.png"
done
echo "Wrote $out/dorazo-patcher-{48,128,256}.png"
