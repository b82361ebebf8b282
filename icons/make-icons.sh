#!/usr/bin/env bash
# Draws the Orvanto mark with ImageMagick and writes every icon file of this folder.
# The outputs are committed; run this again only when mark.mvg or the tile changes.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT


# Tile: a diagonal violet-to-teal gradient in a rounded square, transparent around it.
convert -size 512x512 -define gradient:angle=135 gradient:'#6a3cf0-#10b4c8' "$work/gradient.png"
convert -size 512x512 xc:none -fill white -draw "roundrectangle 16,16 495,495 108,108" "$work/mask.png"
convert "$work/gradient.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite "$work/tile.png"
convert "$work/tile.png" -draw "$(grep -v "^#" mark.mvg)" "$work/full.png"

write_png() {  # size output
  convert "$work/full.png" -filter Lanczos -resize "$1x$1" -strip \
    -define png:exclude-chunks=date,time "PNG32:$2"
}

write_png 512 icon.png
write_png 32 32x32.png
write_png 128 128x128.png
write_png 256 128x128@2x.png
for s in 16 24 48 64; do write_png "$s" "$work/$s.png"; done
cp 32x32.png "$work/32.png"; cp 128x128.png "$work/128.png"; cp 128x128@2x.png "$work/256.png"; cp icon.png "$work/512.png"

# The executable's icon group: six PNG-coded 32-bit images of 32, 16, 24, 48, 64 and 256 pixels,
# in that order. ICO: a 6-byte header, a 16-byte entry per image, then the PNG data (little-endian).
le16() { printf '%04x' "$1" | sed 's/\(..\)\(..\)/\\x\2\\x\1/' | xargs -0 printf '%b'; }
le32() { printf '%08x' "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\\x\4\\x\3\\x\2\\x\1/' | xargs -0 printf '%b'; }
ico_sizes=(32 16 24 48 64 256)
{
  le16 0; le16 1; le16 ${#ico_sizes[@]}
  offset=$(( 6 + 16 * ${#ico_sizes[@]} ))
  for s in "${ico_sizes[@]}"; do
    length=$(stat -c %s "$work/$s.png")
    dim=$(( s == 256 ? 0 : s ))
    printf "$(printf '\\x%02x\\x%02x' "$dim" "$dim")"; printf '\x00\x00'; le16 1; le16 32; le32 "$length"; le32 "$offset"
    offset=$(( offset + length ))
  done
  for s in "${ico_sizes[@]}"; do cat "$work/$s.png"; done
} > icon.ico

# icns: "icns", total length, then per image a type code, its length and the PNG data (big-endian lengths).
be32() { printf '%08x' "$1" | sed 's/../\\x&/g' | xargs -0 printf '%b'; }
body="$work/icns-body"
: > "$body"
for entry in icp4:16 icp5:32 icp6:64 ic07:128 ic08:256 ic09:512; do
  type=${entry%%:*}; size=${entry##*:}
  length=$(( $(stat -c %s "$work/$size.png") + 8 ))
  { printf '%s' "$type"; be32 "$length"; cat "$work/$size.png"; } >> "$body"
done
{ printf 'icns'; be32 $(( $(stat -c %s "$body") + 8 )); cat "$body"; } > icon.icns

cp icon.png ../config/fallback/logo.png
echo "icons written"
