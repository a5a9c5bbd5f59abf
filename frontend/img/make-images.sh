#!/bin/sh
# Draws the two pictures of the proxy's message pages with ImageMagick
# (Debian package imagemagick). The committed JPEGs were made with it; run
# it again only to change them.
set -e
cd "$(dirname "$0")"
convert -size 96x96 xc:'#f3f5f7' -fill '#3f7cc0' -draw 'roundrectangle 4,4 91,91 14,14' \
    -fill white -font DejaVu-Sans-Bold -pointsize 64 -gravity center -annotate +0+2 '?' \
    -quality 85 -strip question.jpg
convert -size 96x96 xc:'#f3f5f7' -fill '#e08a1e' -draw 'circle 48,48 48,6' \
    -fill white -draw 'circle 48,48 48,14' -stroke '#22313f' -strokewidth 6 \
    -draw 'line 48,48 48,22' -draw 'line 48,48 66,58' -stroke none -fill '#22313f' \
    -draw 'circle 48,48 48,53' -quality 85 -strip timed_out.jpg
