#!/usr/bin/env bash
# Builds the Debian 12 guest image the real-kernel suite boots, into
# $VOPA_GUEST_CACHE/<recipe hash>/ (root.img, vmlinuz, initrd.img). The hash
# covers this script and the files beside it, so a changed recipe builds a new
# image and an unchanged one is reused. Prints the image directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${VOPA_GUEST_CACHE:-/var/cache/vopa-guest}

recipe_hash=$(cd "$here" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
out=$cache/img-$recipe_hash
if [[ -f $out/ready ]]; then echo "$out"; exit 0; fi

# The guest's packages come from the same Debian mirror the host uses.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null \
  | grep -oE 'https?://[^ ]+/debian/?( |$)' | grep -v security | head -n1 | tr -d ' ' || true)
mirror=${mirror:-http://deb.debian.org/debian}

pkgs=(systemd-sysv udev kmod dbus procps util-linux e2fsprogs
  linux-image-amd64 initramfs-tools
  targetcli-fb python3-rtslib-fb dmsetup open-iscsi sg3-utils
  xfsprogs samba sqlite3 passwd)

mkdir -p "$cache/debs"
root=$(mktemp -d "$cache/build.XXXXXX")
cleanup() {
  for m in proc sys dev/pts dev; do umount -l "$root/$m" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

echo "building guest image $recipe_hash from $mirror" >&2
debootstrap --variant=minbase --cache-dir="$cache/debs" \
  --include="$(IFS=,; echo "${pkgs[*]}")" bookworm "$root" "$mirror" >"$root.log" 2>&1 \
  || { tail -n 40 "$root.log" >&2; exit 1; }
rm -f "$root.log"

# System settings: a quiet, small boot with nothing the suite does not use.
echo vopa-guest >"$root/etc/hostname"
printf '127.0.0.1 localhost vopa-guest\n' >"$root/etc/hosts"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >"$root/etc/fstab"
passwd -R "$root" -d root >/dev/null
mkdir -p "$root/etc/systemd/journald.conf.d"
printf '[Journal]\nStorage=volatile\n' >"$root/etc/systemd/journald.conf.d/volatile.conf"
for u in smbd.service nmbd.service samba-ad-dc.service apt-daily.timer apt-daily-upgrade.timer \
  e2scrub_all.timer e2scrub_reap.service fstrim.timer man-db.timer dpkg-db-backup.timer \
  systemd-timesyncd.service getty@tty1.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$u"
done
# vopa calls Samba's tools under the appliance's own prefix.
mkdir -p "$root/usr/samba/bin"
for t in smbpasswd smbstatus smbcontrol pdbedit; do ln -sf "/usr/bin/$t" "$root/usr/samba/bin/$t"; done

# The boot hook that runs whatever the host shares (see run-share.sh).
install -D -m 0755 "$here/run-share.sh" "$root/usr/local/lib/vopa-guest/run-share.sh"
install -D -m 0644 "$here/vopa-guest-run.service" "$root/etc/systemd/system/vopa-guest-run.service"
ln -sf /etc/systemd/system/vopa-guest-run.service "$root/etc/systemd/system/multi-user.target.wants/vopa-guest-run.service"

mkdir -p "$out.tmp"
cp -L "$root/vmlinuz" "$out.tmp/vmlinuz"
cp -L "$root/initrd.img" "$out.tmp/initrd.img"
rm -rf "$root/var/cache/apt/archives/"*.deb "$root/var/lib/apt/lists/"*
for m in proc sys dev/pts dev; do umount -l "$root/$m" 2>/dev/null || true; done
mkfs.ext4 -q -F -L vopa-root -d "$root" "$out.tmp/root.img" 3G
touch "$out.tmp/ready"
rm -rf "$out"
mv "$out.tmp" "$out"
# Older recipes' images only take disk space.
find "$cache" -maxdepth 1 -name 'img-*' ! -name "img-$recipe_hash" -exec rm -rf {} +
echo "$out"
