#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build needs, only those missing.
set -euo pipefail
PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-svg-dev libudev-dev
          libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth python3-serial fonts-dejavu-core
          mosquitto mosquitto-clients libmosquitto-dev openssl python3-paho-mqtt
          scdoc man-db lintian dpkg-dev fakeroot file appstream)
[ "${TKR740_FUZZ:-0}" = 1 ] && PACKAGES+=(clang libclang-rt-dev)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
