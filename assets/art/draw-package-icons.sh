#!/usr/bin/env bash
# Draws the desktop icon at the sizes the hicolor theme wants (48, 128 and 256
# px), and the Windows programs' icon (packaging/windows/dorazo-patcher.ico)
# at every size Windows shows one (16, 20, 24, 32 and 48 px in lists, title
# bars and task bars at 100 to 200 %, 256 px for large icons), from the same
# recipe as the window's 32 px icon (draw.sh), scaled, so that every size is
# drawn sharp rather than resized. The scalable copy,
# assets/icons/dorazo-patcher.svg, is the same drawing written by hand.
#   assets/art/draw-package-icons.sh
# Needs: convert (ImageMagick 6), the DejaVu fonts.
set -euo pipefail
assets="$(cd "$(dirname "$0")/.." && pwd)"
out="$assets/icons"
windows_icon="$assets/../packaging/windows/dorazo-patcher.ico"
mkdir -p "$out"
sizes=(16 20 24 32 48 128 256)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for size in "${sizes[@]}"; do
  scale() { awk -v v="$1" -v s="$size" 'BEGIN { printf "%.2f", v * s / 32 }'; }
  convert -size "${size}x${size}" xc:none \
    -fill '#1b2a4a' -draw "roundrectangle $(scale 1),$(scale 1) $(scale 30),$(scale 30) $(scale 7),$(scale 7)" \
    -fill '#d8b25a' -draw "roundrectangle $(scale 3),$(scale 3) $(scale 28),$(scale 28) $(scale 5),$(scale 5)" \
    -font DejaVu-Serif-Bold -pointsize "$(scale 22)" -fill '#1b2a4a' -gravity center -annotate "+0+$(scale 1)" 'D' \
    -strip -define png:color-type=6 -depth 8 "PNG32:$work/$size.png"
done
for size in 48 128 256; do
  cp "$work/$size.png" "$out/dorazo-patcher-$size.png"
done
convert "$work"/{16,20,24,32,48,256}.png "$windows_icon"
echo "Wrote $out/dorazo-patcher-{48,128,256}.png and $(realpath "$windows_icon")"
