#!/bin/sh
# Mounts the host's 9p share and runs its entry point; powers the guest off
# when the entry point asks for it (it may reboot the guest instead).
mkdir -p /mnt/share
mountpoint -q /mnt/share || mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 share /mnt/share || {
  echo "vopa-guest: no share"; systemctl poweroff; exit 1; }
echo "vopa-guest: up"
if [ -x /mnt/share/entry ]; then
  /mnt/share/entry
else
  echo "vopa-guest: nothing to run"; systemctl poweroff
fi
