#!/usr/bin/env bash
# Redraws the app icon in every size the bundle lists, plus 32x32.rgba, the raw
# pixels of the default window icon compiled into the program. Needs ImageMagick
# and python3; the outputs are committed, so the build never runs this.
set -euo pipefail
cd "$(dirname "$0")"
draw() {  # size file
  local s=$1 out=$2
  convert -size 512x512 xc:none \
    -fill '#3b3f8f' -draw 'roundrectangle 16,16 496,496 96,96' \
    -fill '#c9cdf5' -draw 'roundrectangle 120,96 392,200 22,22' \
    -fill '#e4e6fb' -draw 'roundrectangle 104,200 408,312 22,22' \
    -fill '#ffffff' -draw 'roundrectangle 88,304 424,424 22,22' \
    -fill '#3b3f8f' -draw 'rectangle 136,344 376,360' -draw 'rectangle 136,380 312,394' \
    -resize "${s}x${s}" -strip "PNG32:$out"
}
draw 32 32x32.png
draw 128 128x128.png
draw 256 128x128@2x.png
draw 16 /tmp/vellora-icon-16.png
draw 48 /tmp/vellora-icon-48.png
convert /tmp/vellora-icon-16.png 32x32.png /tmp/vellora-icon-48.png 128x128@2x.png icon.ico
convert 32x32.png -depth 8 rgba:32x32.rgba
python3 - <<'PY'
import struct
chunks = [(b'icp5', '32x32.png'), (b'ic07', '128x128.png'), (b'ic08', '128x128@2x.png')]
body = b''.join(t + struct.pack('>I', 8 + len(d)) + d for t, d in ((t, open(f, 'rb').read()) for t, f in chunks))
open('icon.icns', 'wb').write(b'icns' + struct.pack('>I', 8 + len(body)) + body)
PY
rm -f /tmp/vellora-icon-16.png /tmp/vellora-icon-48.png
ls -l
