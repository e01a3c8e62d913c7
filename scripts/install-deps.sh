#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build make pkg-config
  qtbase5-dev libqt5serialport5-dev libqt5svg5-dev libqcustomplot-dev
  nlohmann-json3-dev libzip-dev liblxi-dev libtirpc-dev libcurl4-openssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qttranslations5-l10n
  fonts-wqy-microhei fonts-noto-color-emoji
  xvfb imagemagick xdotool x11-utils
  python3-pyvisa python3-pyvisa-py
  clang libssl-dev openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
