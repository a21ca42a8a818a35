#!/bin/bash
# Makes samples/: an unprocessed batch of three duplex sheets (four photographs
# and two text pages) as the scanner leaves it with output "Unprocessed", and
# the configuration package of its scanner.
#
#     scripts/make_samples.sh [build folder]      (default: build/debug)
#
# The photographs are scikit-image's sample pictures (public domain and CC0),
# taken from Debian's python3-skimage package, which is downloaded with
# apt-get and unpacked here, not installed. The text pages are rendered with
# ImageMagick in DejaVu Serif. Every page is printed on paper of its size at
# 300 dpi and compressed as the scanner does (JPEG, quality 85); the image
# queue then saves the pages through its "Unprocessed" output
# (tools/vellum_makesamples).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/debug}
tool=$build/tools/vellum_makesamples
[ -x "$tool" ] || { echo "build $tool first (cmake --build --preset debug --target vellum_makesamples)" >&2; exit 1; }
for t in convert apt-get dpkg-deb; do
    command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The photographs.
data=/usr/lib/python3/dist-packages/skimage/data
if [ ! -f "$data/astronaut.png" ]; then
    (cd "$work" && apt-get download python3-skimage >/dev/null 2>&1)
    dpkg-deb -x "$work"/python3-skimage_*.deb "$work/deb"
    data=$work/deb/usr/lib/python3/dist-packages/skimage/data
fi

pages=$work/pages
mkdir -p "$pages"
jpeg=(-strip -sampling-factor 2x2 -quality 85 -units PixelsPerInch -density 300)

# A photograph on a 6 x 4 inch print, centred with a white border.
print() {
    convert "$data/$1" -resize 1700x1100 -background white -gravity center -extent 1800x1200 "${jpeg[@]}" "$pages/$2"
}
print astronaut.png 1a.jpg
print coffee.png 1b.jpg
print chelsea.png 2a.jpg
print rocket.jpg 2b.jpg

# A text page on A5 paper (1748 x 2480 at 300 dpi), 11 point type.
text() {
    convert -density 300 -size 1348x -font DejaVu-Serif -pointsize 11 -background white -fill black caption:"$1" \
        -gravity northwest -extent 1748x2480-200-200 -type TrueColor "${jpeg[@]}" "$pages/$2"
}
text "Vellum sample batch, page 1

These sheets were scanned on both sides by the simulated scanner Vexor Sheetcraft Sim, serial number SIM0001, at 300 dots per inch, and kept unprocessed: each image is the scanner's raw JPEG image with the report that came with it, listed in _files.txt in the order of scanning, and _settings.xml holds the driver settings of the batch.

Processing the batch later renders every image into the archive's colour space, Adobe RGB (1998) or ProPhoto RGB, and saves it under its final name: the prefix, the date and time, the sheet counter and the side letter.

The first sheet holds a photograph of the astronaut Eileen Collins on its front and a cup of coffee on its back; the second holds Chelsea the cat and the launch of DSCOVR on a Falcon 9 rocket." 3a.jpg
text "Vellum sample batch, page 2

The photographs come from the sample data of scikit-image: the astronaut and the rocket launch are in the public domain, the coffee cup and the cat were given to the public domain (CC0) by their photographers. This text was written for the sample batch and is given to the public domain (CC0) as well. It is set in DejaVu Serif, whose licence allows this use.

A night job processes such a folder without a window and ends with an exit code; the summary log gives the images per minute of the run." 3b.jpg

# The raw batch, through the image queue.
"$tool" "$pages" "$work/batch" "$work/run" >/dev/null
rm -rf "$root/samples/batch"
mkdir -p "$root/samples"
cp -r "$work/batch" "$root/samples/batch"

# The scanner's configuration package: its presence tells the application
# that the engine knows this scanner.
mkdir -p "$root/samples/packages"
printf '<package>\r\n\t<model>Vexor Sheetcraft Sim</model>\r\n\t<serialnumber>SIM0001</serialnumber>\r\n</package>\r\n' \
    >"$root/samples/packages/SIM0001.sn.vxp"

du -sh "$root/samples"
