#!/bin/bash
# Writes tests/fixtures/ocr/words.png: three lines of known words, black on white, 1,600 pixels wide.
# Run once by hand (needs ImageMagick and the DejaVu fonts); the picture is committed.
set -euo pipefail
out="$(dirname "$0")/../fixtures/ocr/words.png"
mkdir -p "$(dirname "$out")"
convert -size 1600x360 xc:white -font DejaVu-Sans -pointsize 56 -fill black \
  -annotate +60+100 "Seven quick foxes jump" \
  -annotate +60+200 "over the lazy brown dog" \
  -annotate +60+300 "Vellicor reads pictures" \
  -colorspace Gray -depth 8 -strip "PNG8:$out"
echo "wrote $out"
