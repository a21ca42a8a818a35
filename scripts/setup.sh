#!/usr/bin/env bash
# Installs what Vellum needs on Debian 12, only what is missing.
#
#   scripts/setup.sh            what building and running the program needs
#   scripts/setup.sh --tests    also the tests', benchmarks' and fuzz targets'
#                               libraries and the outside tools the tests check with
set -euo pipefail
# The compiler, CMake and the libraries the program, its engine, its TWAIN
# manager and simulated scanner and its window and its USB devices (libusb,
# libudev) are built on, and the two programs it runs: ntpdig for the network
# time, lp for raw printing; lsusb, iwgetid and iwlist of the device monitor's
# watchers.
pkgs=(build-essential cmake ninja-build pkg-config
      zlib1g-dev libturbojpeg0-dev libjpeg62-turbo-dev liblcms2-dev libssl-dev libusb-1.0-0-dev libudev-dev libpng-dev
      qt6-base-dev libgl-dev libsane-dev
      ntpsec-ntpdig cups-client
      libudev-dev udev usbutils wireless-tools)
if [ "${1:-}" = "--tests" ]; then
  pkgs+=(clang lld
         libgtest-dev libgmock-dev googletest libbenchmark-dev
         libtiff-tools libtiff-dev imagemagick libimage-exiftool-perl checkit-tiff qpdf poppler-utils openssl img2pdf
         unzip zip p7zip-full bzip2 jq libxml2-utils python3 binutils
         rapidjson-dev libsimdjson-dev
         libexpat1-dev libpugixml-dev
         liblcms2-utils argyll hyperfine stress-ng time
         desktop-file-utils sane-utils
         socat nftables curl python3-cryptography iproute2 util-linux python3-zeroconf wpasupplicant avahi-daemon avahi-utils dbus
         xvfb xdotool fonts-dejavu-core
         umockdev libumockdev-dev usbutils libresolv-wrapper libnss-wrapper)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
