#!/usr/bin/env bash
# Installs what the real-kernel guest suite needs on the host: an emulator,
# image tools and debootstrap. Idempotent and quiet when everything is there.
set -euo pipefail

pkgs=(qemu-system-x86 qemu-utils debootstrap e2fsprogs xfsprogs
  debian-archive-keyring cpio zstd)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
