#!/usr/bin/env bash
# Installs what is needed, builds vopa, and runs an operator session on the
# simulated appliance: every command runs as root in a private mount
# namespace (sim/sandbox) against the project's stand-ins for targetcli,
# dmsetup, fenu, xfs_quota and the Samba tools, with real loop devices as
# disks and a real loop-mounted XFS image for quotas. Nothing outside the
# sandbox's temporary directory is changed; the loop devices are detached
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [[ ${1-} != --no-build ]]; then
  bash scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target vopa >/dev/null
fi
vopa=${VOPA_BIN:-$repo/build/vopa}

state=$(mktemp -d /tmp/vopa-demo.XXXXXX)
loops=()
cleanup() {
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT
edata=/mdata/edata-fs
sed "s|@DIR@|$state|g; s|@REPO@|$repo|g" sim/vopa.toml.in >"$state/vopa.toml"
export VOPA_SIM_XFS_SIZE=4G  # sparse; room for a 1 GB user quota

bold="" dim=""
if [[ -t 1 ]]; then bold=$(tput bold 2>/dev/null || true) dim=$(tput sgr0 2>/dev/null || true); fi
say() { printf '\n%s# %s%s\n' "$bold" "$*" "$dim"; }
# Runs one command in the sandbox, showing it first as an operator types it.
run() {
  local shown="$*"
  printf '%s$ %s%s\n' "$bold" "${shown//$vopa/vopa}" "$dim"
  local cmd=$1; shift
  [[ $cmd == vopa ]] && cmd=$vopa
  sim/sandbox --state "$state" --xfs "$edata" -- "$cmd" "$@" || true
}
disk() {  # a sparse file behind a real loop device; sets $dev
  truncate -s "$1" "$state/disk$2.img"
  dev=$(losetup -f --show "$state/disk$2.img")
  loops+=("$dev")
}

say "The tool and its commands"
run vopa -v
run vopa --help

say "Three disks: sparse files behind real loop devices"
disk 2G 1; d1=$dev
disk 2G 2; d2=$dev
disk 1G 3; d3=$dev
echo "$d1 $d2 $d3"

say "A fresh appliance: rebuild from the empty database creates both iSCSI targets"
run vopa rebuild

say "Encrypted volumes: software key (default algorithm) and HSM key"
run vopa volume create --name vol1 --volume "$d1"
run vopa volume create -n vol2 -v "$d2" -a fenu-cbc
run vopa volume create -n vol3 -v "$d3" -a fenu-ecb
run vopa volume get

say "iSCSI hosts: one without CHAP, one with (the CHAP password on standard input, never on the command line)"
run vopa host create --hostname web1 --initiatorname iqn.2024-05.com.example:web1
run bash -c "printf '%s\\n' Secretpass123 | $vopa host create -n db1 -i iqn.2024-05.com.example:db1 -u dbuser01 --password-stdin"
run vopa host get

say "Scripts read JSON (-o json): a refusal says its kind (here: the host exists), and the exit status is not zero"
run bash -c "$vopa -o json host create -n web1 -i iqn.2024-05.com.example:web1 2>/dev/null >/mdata/answer.json; echo \"exit status \$?\"; python3 -c 'import json; d = json.load(open(\"/mdata/answer.json\")); print(\"ok:\", d[\"ok\"], \"kind:\", d[\"error\"][\"kind\"])'"

say "Export volumes to hosts"
run vopa map create -H web1 -v vol1
run vopa map create -H db1 -v vol2
run vopa map get
run vopa map get --host db1

say "What the simulated kernel target and device-mapper hold now (dmsetup hides keys)"
run targetcli ls /iscsi
run dmsetup table

say "Before any change: the dry run finds nothing to do"
run vopa rebuild --dry-run

say "Disaster: the target configuration and all device-mapper devices are lost"
run simctl wipe-target
run simctl wipe-dm
run targetcli ls /iscsi

say "The dry run tells what the rebuild would make, changing nothing"
run vopa rebuild --dry-run
run bash -c "$vopa rebuild | tee /mdata/rebuild.log"

say "A second rebuild on the restored appliance changes nothing and reports success; the dry run agrees"
run vopa rebuild
run vopa rebuild --dry-run

say "Mappings and the simulated target agree again"
run vopa map get
run targetcli ls /iscsi
run dmsetup table

say "Withdraw exports, drop a host's CHAP credentials, remove a host and a volume"
run vopa map delete -v vol2
run vopa host deletechap -n db1
run vopa map delete -v vol1
run vopa host delete -n web1
run vopa host get
run vopa volume delete -n vol3
run vopa volume get
run targetcli ls /iscsi

say "NAS user with a safe box on the XFS data file system"
run bash -c "printf '%s\\n' Alice2024pass | $vopa user create --name alice --password-stdin --quota 1"
run vopa user get
run getent passwd user500
run bash -c "ls -ln /mdata/edata/plain /mdata/edata/cipher $edata/cipher"
run vopa user delete -n alice

say "Operations: the stock target shell logs a failed line on stderr and exits 0 (vopa reads stderr); the database is backed up online, encrypted to an operator's age key (the appliance keeps only the public recipient), and read back with the stock age"
run bash -c "printf 'cd /no/such/path\\n' | targetcli 2>&1 >/dev/null; echo \$?"
run age-keygen -o /mdata/operator.key
run bash -c 'vopa backup -f /mdata/db/vopa-backup.db.age -r "$(age-keygen -y /mdata/operator.key)"'
run bash -c "age -d -i /mdata/operator.key -o /mdata/restored.db /mdata/db/vopa-backup.db.age && sqlite3 /mdata/restored.db 'PRAGMA integrity_check; SELECT volume_name, device FROM tbl_volume'"

say "The audit trail"
run vopa log get --page-size 5
run vopa log get --keyword vol2
