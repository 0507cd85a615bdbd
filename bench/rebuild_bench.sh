#!/bin/bash
# `vopa rebuild` of 200 volumes, 50 hosts (25 with CHAP) and 200 mappings on
# the simulated appliance: counts the target-shell runs and the batch
# applier's runs of a rebuild on a wiped target and on an intact one (the
# stand-ins keep the state, so each run's outcome is real), with and without
# configfs, and once with targetcli taking the batches (no applier).
#   bench/rebuild_bench.sh [BUILD_DIR]
# Runs as root; everything lives in a temp directory and the sandbox's
# private mount namespace.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$REPO/build}
VOPA=$BUILD/vopa
V=200 H=50 HC=25 M=200
[[ -x $VOPA ]] || { echo "no vopa binary at $VOPA" >&2; exit 1; }
[[ $EUID -eq 0 ]] || { echo "must run as root" >&2; exit 1; }
W=$(mktemp -d /tmp/vopa-rebuild-bench.XXXXXX)
trap 'rm -rf "$W"' EXIT
SB=("$REPO/sim/sandbox" --state "$W" --)

mkdir -p "$W/fs/dev-simdisk"
cat >"$W/vopa.toml" <<EOF
[log]
level = "info"
filePath = "$W/vopa.log"
[iscsi]
targetName = "iqn.2024-01.com.vopa:bench.plain"
chapTargetName = "iqn.2024-01.com.vopa:bench.chap"
batchApplier = "$REPO/sim/bin/vopa-lio-batch"
EOF
sed 's|^batchApplier = .*|batchApplier = ""|' "$W/vopa.toml" >"$W/vopa-targetcli.toml"
{
  echo "{"
  for i in $(seq 1 $V); do
    : >"$W/fs/dev-simdisk/d$i"
    printf '"/dev/simdisk/d%d": 2097152%s\n' "$i" "$( ((i < V)) && echo ,)"
  done
  echo "}"
} >"$W/sizes.json"

"${SB[@]}" "$VOPA" volume get >/dev/null  # creates the tables
{
  echo "BEGIN;"
  for i in $(seq 1 $V); do
    echo "INSERT INTO tbl_volume (volume_name, lun, device, key, size, algorithm) VALUES ('vol$i', $i, '/dev/simdisk/d$i', '$(printf '%032x' $i)', 1, 'zorp-yumo-plain64');"
  done
  for i in $(seq 1 $H); do
    if ((i <= HC)); then
      echo "INSERT INTO tbl_host (hostname, iqn, chap_username, chap_password) VALUES ('host$i', 'iqn.1994-05.com.example:host$i', 'user$i', 'secret${i}pass00');"
    else
      echo "INSERT INTO tbl_host (hostname, iqn, chap_username, chap_password) VALUES ('host$i', 'iqn.1994-05.com.example:host$i', '', '');"
    fi
  done
  for i in $(seq 1 $M); do
    echo "INSERT INTO tbl_mapping (volume_name, hostname) VALUES ('vol$i', 'host$(( (i - 1) % H + 1 ))');"
  done
  echo "COMMIT;"
} | sqlite3 "$W/fs/mdata/db/vopa.db"

echo "machine: $(nproc) vCPU, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "data: $V volumes, $H hosts ($HC with CHAP), $M mappings"

# One rebuild: targetcli runs (and their lines), dmsetup runs by kind, time.
measure() {
  local label=$1 cmd=$2
  : >"$W/calls.jsonl"
  local t0 t1
  t0=$(date +%s.%N)
  "${SB[@]}" bash -c "$cmd" >"$W/out" || { echo "rebuild failed ($label):" >&2; tail -20 "$W/out" >&2; exit 1; }
  t1=$(date +%s.%N)
  python3 - "$W/calls.jsonl" "$label" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')" "$W/out" <<'PY'
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
def runs(prog):
    mine = [c for c in calls if c["prog"] == prog]
    return len(mine), sum(len([x for x in c["stdin"].splitlines() if x.strip()]) for c in mine)
dm = {}
for c in calls:
    if c["prog"] == "dmsetup":
        dm[c["argv"][0]] = dm.get(c["argv"][0], 0) + 1
tail = [l for l in open(sys.argv[4]).read().splitlines() if l.startswith(("加密卷", "主机", "映射"))]
print("%-38s applier runs: %d (%d lines); targetcli runs: %d (%d lines); dmsetup: %s; %s s; %s"
      % ((sys.argv[2],) + runs("vopa-lio-batch") + runs("targetcli")
         + (", ".join("%d %s" % (n, k) for k, n in sorted(dm.items())) or "none", sys.argv[3], " / ".join(tail))))
PY
}

measure "wiped, configfs, targetcli only" \
  "simctl wipe-target && simctl wipe-dm && VOPA_CONFIG='$W/vopa-targetcli.toml' '$VOPA' rebuild"
measure "wiped, configfs" "simctl wipe-target && simctl wipe-dm && '$VOPA' rebuild"
measure "intact, configfs" "'$VOPA' rebuild"
measure "intact, no configfs (listing)" "umount /sys/kernel/config && '$VOPA' rebuild"
measure "wiped, no configfs (listing)" "simctl wipe-target && simctl wipe-dm && umount /sys/kernel/config && '$VOPA' rebuild"
