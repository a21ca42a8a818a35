#!/usr/bin/env bash
# Installs what building and testing Vellum needs on Debian 12, only what is missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build clang pkg-config
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      zlib1g-dev libturbojpeg0-dev liblcms2-dev libssl-dev
      libtiff-tools libtiff-dev imagemagick libimage-exiftool-perl checkit-tiff qpdf poppler-utils openssl img2pdf
      unzip zip p7zip-full bzip2 jq libxml2-utils python3 binutils
      rapidjson-dev libsimdjson-dev
      libexpat1-dev libpugixml-dev ntpsec-ntpdig
      liblcms2-utils argyll hyperfine stress-ng time
      desktop-file-utils cups-client socat nftables curl python3-cryptography iproute2 python3-zeroconf
      qt6-base-dev libgl-dev libsane-dev sane-utils
      xvfb xdotool fonts-dejavu-core
      umockdev libumockdev-dev usbutils libresolv-wrapper libnss-wrapper)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
