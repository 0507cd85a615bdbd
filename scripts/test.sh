#!/usr/bin/env bash
# Installs what is needed, builds vopa, and runs every test: the unit tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the unit and
# black-box tests of the release build, then the suite that runs vopa against
# the real kernel in a Debian 12 guest (tests/guest). Run as root (the
# black-box tests use private mount namespaces, loop devices and XFS images).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh --guest

# Compiler cache beside the guest's image, so that a machine which keeps
# /var/cache between runs recompiles only what changed (the two builds share
# nothing else). Paths are made relative so that any checkout can use it.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/vopa-build/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)} CCACHE_NOHASHDIR=1
mkdir -p "$CCACHE_DIR"

# The guest's image is built once per recipe and kept in its cache; when it
# must be built, that happens while vopa compiles.
image_log=$(mktemp /tmp/vopa-image.XXXXXX.log)
bash tests/guest/image/build-image.sh >"$image_log" 2>&1 &
image_pid=$!

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && cpack -G DEB >/dev/null)  # the package test installs it into a scratch root

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVOPA_SANITIZE=ON >/dev/null
unit_targets=$(cd build-sanitize && cmake --build . --target help | sed -n 's/^\.\.\. \(unit_[a-z]*\).*/\1/p')
cmake --build build-sanitize -j"$jobs" --target $unit_targets

echo "== unit tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize -L unit --output-on-failure -j"$jobs"

echo "== unit and black-box tests"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== the real-kernel guest suite"
if ! wait "$image_pid"; then
  echo "building the guest image failed:"; cat "$image_log"; exit 1
fi
rm -f "$image_log"
VOPA_GUEST_BUILD=build bash scripts/guest-test.sh
