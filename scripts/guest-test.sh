#!/usr/bin/env bash
# Runs vopa against the real kernel: installs the emulator and image tools,
# builds (or reuses) the Debian 12 guest image, builds vopa and its Debian
# package, boots the guest with them and runs the guest suite in it. Prints
# the suite's log and ends with its "N passed, M failed" line; exits non-zero
# when a check failed or the guest did not finish. Run as root.
#
#   scripts/guest-test.sh            the suite (with a reboot and a power cut of the guest)
#   scripts/guest-test.sh --facts    only the stock targetcli facts
#   scripts/guest-test.sh --bench    the benchmark (results in the run folder)
# Environment: VOPA_GUEST_CACHE (image cache, default /var/cache/vopa-guest),
# VOPA_GUEST_TIMEOUT (seconds, default 1500), VOPA_GUEST_ONLY (scenario names),
# VOPA_GUEST_BUILD (a release build folder whose vopa and .deb to use).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
mode=suite
for a in "$@"; do
  case "$a" in
    --facts) mode=facts ;;
    --bench) mode=bench ;;
    *) echo "unknown argument: $a" >&2; exit 2 ;;
  esac
done
cache=${VOPA_GUEST_CACHE:-/var/cache/vopa-guest}
timeout_s=${VOPA_GUEST_TIMEOUT:-1500}
t0=$(date +%s)

bash scripts/install-deps.sh --guest

echo "== guest image"
image=$(VOPA_GUEST_CACHE=$cache bash tests/guest/image/build-image.sh)
echo "$image"

echo "== vopa and its package"
if [[ -n ${VOPA_GUEST_BUILD:-} ]]; then
  # The test command's own release build, its package already made.
  bdir=$VOPA_GUEST_BUILD
else
  # A build folder of its own without the tests: cpack builds every target.
  bdir=build-guest
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo}
  cmake -S . -B "$bdir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOPA_TESTS=OFF >/dev/null
  cmake --build "$bdir" -j"$(nproc)" >/dev/null
  (cd "$bdir" && rm -f vopa_*.deb && cpack -G DEB >/dev/null)
fi
deb=$(ls "$bdir"/vopa_*.deb)

run=$(mktemp -d /tmp/vopa-guest.XXXXXX)
share=$run/share
mkdir -p "$share/out" "$share/suite"
cp "$bdir/vopa" "$share/vopa"
cp "$deb" "$share/vopa.deb"
cp -r tests/guest/guest/. "$share/suite/"
# The encrypted backups' stock age, for a guest image without it.
for t in age age-keygen; do
  p=$(command -v "$t") && cp "$p" "$share/$t"
done
echo "$mode" >"$share/mode"
[[ -n ${VOPA_GUEST_ONLY:-} ]] && echo "$VOPA_GUEST_ONLY" >"$share/only"
git -C "$repo" rev-parse --short HEAD >"$share/commit" 2>/dev/null || echo unknown >"$share/commit"
cat >"$share/entry" <<'ENTRY'
#!/bin/sh
exec python3 /mnt/share/suite/driver.py
ENTRY
chmod +x "$share/entry"

# Physical disks of the appliance, each a small sparse file with a serial
# number (/dev/disk/by-id/virtio-SERIAL in the guest); "vopa-data" is the XFS
# data file system.
disks=()
for i in 1 2 3 4 5 6; do
  truncate -s 64M "$run/pd$i.img"
  disks+=(-drive "file=$run/pd$i.img,if=none,id=pd$i,format=raw,cache=unsafe"
    -device "virtio-blk-pci,drive=pd$i,serial=vopa-pd$i")
done
truncate -s 4G "$run/data.img"  # sparse; above the quotas the suite sets
disks+=(-drive "file=$run/data.img,if=none,id=data,format=raw,cache=unsafe"
  -device "virtio-blk-pci,drive=data,serial=vopa-data")
if [[ $mode == bench ]]; then
  truncate -s 2G "$run/bench.img"
  disks+=(-drive "file=$run/bench.img,if=none,id=bench,format=raw,cache=unsafe"
    -device "virtio-blk-pci,drive=bench,serial=vopa-bench")
fi

# The root disk is an overlay over the cached image in the run folder: it
# keeps the guest's state across a power cut (qemu killed and started again).
# Default cache mode: the guest's flushes reach the host file.
qemu-img create -q -f qcow2 -F raw -b "$image/root.img" "$run/root.qcow2"

boot() {  # boot ACCEL SECONDS: runs the guest until it powers off
  local accel=$1 secs=$2
  timeout --foreground -k 10 "$secs" qemu-system-x86_64 -name vopa-guest -pidfile "$run/qemu.pid" \
    -machine q35 -accel "$accel" -cpu max -smp "$(nproc)" -m 2048 \
    -nodefaults -no-user-config -display none -nic none \
    -serial "file:$share/out/serial.log" \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=LABEL=vopa-root rw console=ttyS0 quiet loglevel=3 systemd.show_status=false panic=-1" \
    -drive "file=$run/root.qcow2,if=virtio,format=qcow2" \
    -virtfs "local,path=$share,mount_tag=share,security_model=none,id=share" \
    -device virtio-rng-pci \
    "${disks[@]}"
}

# KVM only when a guest really boots under it (on some machines /dev/kvm opens
# but the guest hangs at its first message); the verdict is kept in the cache.
accel=tcg,thread=multi
if [[ -r /dev/kvm && -w /dev/kvm ]]; then
  verdict=$cache/kvm-verdict
  if [[ ! -f $verdict ]]; then
    probe=$(mktemp -d /tmp/vopa-guest-probe.XXXXXX)
    mkdir -p "$probe/out"
    printf '#!/bin/sh\ntouch /mnt/share/out/booted; systemctl poweroff\n' >"$probe/entry"; chmod +x "$probe/entry"
    ( share=$probe disks=(); run=$probe
      qemu-img create -q -f qcow2 -F raw -b "$image/root.img" "$run/root.qcow2"; boot kvm 120 ) >/dev/null 2>&1 || true
    if [[ -f $probe/out/booted ]]; then echo kvm >"$verdict"; else echo tcg >"$verdict"; fi
    rm -rf "$probe"
  fi
  [[ $(cat "$verdict") == kvm ]] && accel=kvm
fi

echo "${accel%%,*}" >"$share/accel"
echo "== booting the guest ($accel); run folder $run"
t1=$(date +%s)
# The suite asks for a power cut by making out/cut-request: qemu is killed at
# once (SIGKILL, nothing flushed) and the guest booted again from the same
# disks, until it writes out/status.
mkfifo "$run/nap"
guest() {
  local bpid left qrc cut
  exec {nap}<>"$run/nap"
  while :; do
    rm -f "$share/out/cut-request" "$run/qemu.pid"
    left=$((timeout_s - ($(date +%s) - t1)))
    ((left > 0)) || return 124
    # In a subshell of its own: qemu killed on purpose is not a killed job.
    (boot "$accel" "$left"; exit $?) &
    bpid=$!
    cut=0
    while kill -0 "$bpid" 2>/dev/null; do
      if [[ -f $share/out/cut-request && -s $run/qemu.pid ]]; then
        kill -KILL "$(cat "$run/qemu.pid")"
        cut=1
        echo "== power cut (qemu killed), booting the guest again"
        break
      fi
      read -r -t 0.05 -u "$nap" || true
    done
    wait "$bpid"
    qrc=$?
    [[ $cut == 1 && ! -f $share/out/status ]] || return "$qrc"
    [[ -f $share/out/serial.log ]] && mv "$share/out/serial.log" "$share/out/serial-before-cut.log"
  done
}
set +e
guest &
qpid=$!
touch "$share/out/suite.log"
tail -n +1 -f "$share/out/suite.log" --pid=$qpid &
wait $qpid
qrc=$?
sleep 1
set -e
t2=$(date +%s)
echo "== guest time $((t2 - t1)) s, total $((t2 - t0)) s"
if [[ $mode == facts || $mode == suite ]] && [[ -f $share/out/targetcli-facts.md ]]; then
  echo "facts: $share/out/targetcli-facts.md"
fi
[[ $mode == bench && -f $share/out/bench.md ]] && echo "benchmark: $share/out/bench.md"
if [[ ! -f $share/out/status ]]; then
  echo "the guest did not finish (qemu status $qrc); serial log: $share/out/serial.log"
  tail -n 30 "$share/out/serial.log" || true
  echo "0 passed, 1 failed"
  exit 1
fi
status=$(cat "$share/out/status")
rm -f "$run"/*.img "$run/root.qcow2"
exit "$status"
