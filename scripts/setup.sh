#!/usr/bin/env bash
# Installs every Debian package the project needs. Quick when everything is present.
set -euo pipefail
pkgs=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libmbedtls-dev libssl-dev libp11-kit-dev libnss3 libnss3-dev
  opensc gnutls-bin libnss3-tools python3-pykcs11 openssl softhsm2 libengine-pkcs11-openssl openssh-client
  qt6-base-dev libgl-dev libxcb1-dev fonts-dejavu-core fonts-liberation2 xvfb qt6ct openbox xdotool x11-utils
  desktop-file-utils
  clang libclang-rt-14-dev
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
