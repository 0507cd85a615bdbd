#!/usr/bin/env bash
# Installs the Debian packages vopa builds, tests and runs its sandbox with.
# Idempotent and quiet when everything is already there.
set -euo pipefail

build_pkgs=(cmake g++ make pkg-config ccache
  libsqlite3-dev libcli11-dev libtomlplusplus-dev libre2-dev libssl-dev
  libsodium-dev libutf8proc-dev libfmt-dev nlohmann-json3-dev libyaml-dev)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev
  python3 util-linux mount xfsprogs sqlite3 procps dpkg-dev file man-db lintian
  ansible-core age
  # The applier's tests compare it with the stock rtslib and fail without it.
  python3-rtslib-fb)
extra_pkgs=()
for arg in "$@"; do
  case "$arg" in
    --bench) extra_pkgs+=(hyperfine time) ;;
    # The real-kernel guest suite: an emulator, image tools, debootstrap.
    --guest) extra_pkgs+=(qemu-system-x86 qemu-utils debootstrap e2fsprogs debian-archive-keyring cpio zstd) ;;
  esac
done

missing=()
for p in "${build_pkgs[@]}" "${test_pkgs[@]}" "${extra_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
