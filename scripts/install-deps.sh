#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang-format
  libopencv-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libpng-dev zlib1g-dev libgif-dev libimagequant-dev libtbb-dev libwebp-dev libjpeg-dev
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-tools-dev
  libqt6svg6 qt6-qpa-plugins qt6-translations-l10n
  gstreamer1.0-plugins-good gstreamer1.0-plugins-base gstreamer1.0-libav
  ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-noto-cjk fonts-dejavu-core
  xvfb xauth
  time bc
  desktop-file-utils appstream dpkg-dev file
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
