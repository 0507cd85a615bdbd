#!/bin/bash
# `vopa rebuild` of 200 volumes, 50 hosts (25 with CHAP) and 200 mappings
# against instant C stand-ins (bench/rebuild_bench.c): counts the outside
# runs by kind against the arithmetic, and separates vopa's own time from
# the cost of starting the outside programs.
#   bench/rebuild_bench.sh [BUILD_DIR] [REPEATS]
# Runs as root in a private mount namespace with a tmpfs on /run (the
# targetcli lock file); nothing outside a temp directory is touched.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$REPO/build}
REPEATS=${2:-3}
VOPA=$BUILD/vopa
V=200 H=50 HC=25 M=200
[[ -x $VOPA ]] || { echo "no vopa binary at $VOPA" >&2; exit 1; }

if [[ ${RB_INNER-} != 1 ]]; then
  [[ $EUID -eq 0 ]] || { echo "must run as root" >&2; exit 1; }
  W=$(mktemp -d /tmp/vopa-rebuild-bench.XXXXXX)
  trap 'rm -rf "$W"' EXIT
  export RB_INNER=1 W
  unshare -m --propagation private -- bash -c 'mount -t tmpfs tmpfs /run && exec "$0" "$@"' "$0" "$@"
  exit
fi

mkdir -p "$W/bin" "$W/db" "$W/disks" "$W/run" "$W/replay"
gcc -O2 -Wall -o "$W/bin/rebuild-bench" "$REPO/bench/rebuild_bench.c"
gcc -O2 -Wall -shared -fPIC -o "$W/preload.so" "$REPO/bench/rebuild_preload.c" -ldl
for t in targetcli dmsetup blockdev; do ln -s rebuild-bench "$W/bin/$t"; done
cat >"$W/vopa.toml" <<EOF
[log]
level = "debug"
filePath = "$W/vopa.log"
[database]
dbPath = "$W/db/vopa.db"
EOF
export VOPA_CONFIG=$W/vopa.toml PATH="$W/bin:$PATH"

"$VOPA" volume get >/dev/null  # creates the tables
{
  echo "BEGIN;"
  for i in $(seq 1 $V); do
    : >"$W/disks/d$i"
    echo "INSERT INTO tbl_volume (volume_name, lun, device, key, size, algorithm) VALUES ('vol$i', $i, '$W/disks/d$i', '$(printf '%032x' $i)', 1, 'zorp-yumo-plain64');"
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
} | sqlite3 "$W/db/vopa.db"

echo "machine: $(nproc) vCPU, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "data: $V volumes, $H hosts ($HC with CHAP), $M mappings; log level debug"

for mode in fresh intact; do
  if [[ $mode == fresh ]]; then
    # Every create succeeds, listings are empty.
    want_t=$((3 + V + (2 * H + HC) + M * (1 + H + 1)))
    formula="3 targets + $V backstores + ($H ACLs + $HC CHAP + $H listings) + $M x (LUN + $H clean-up listings + mapped LUN)"
  else
    # Every create finds its object: no LUN clean-up.
    want_t=$((3 + V + (2 * H + HC) + M * 2))
    formula="3 targets + $V backstores + ($H ACLs + $HC CHAP + $H listings) + $M x (LUN + mapped LUN)"
  fi
  best_own=999999 best_line=""
  for r in $(seq 1 "$REPEATS"); do
    rm -f "$W/calls" "$W/preload"
    read -r wall cpu status < <(RB_MODE=$mode RB_DIR=$W LD_PRELOAD=$W/preload.so "$W/bin/rebuild-bench" run "$VOPA" rebuild)
    [[ $status == 0 ]] || { echo "rebuild exited $status in $mode mode" >&2; exit 1; }
    read -r pwall inside runs selfcpu <"$W/preload"
    own=$(awk -v w="$pwall" -v i="$inside" 'BEGIN { printf "%.6f", w - i }')
    if awk -v a="$own" -v b="$best_own" 'BEGIN { exit !(a < b) }'; then
      best_own=$own
      best_line="$wall $cpu $pwall $inside $runs $selfcpu"
    fi
  done
  read -r wall cpu pwall inside runs selfcpu <<<"$best_line"
  t=$(grep -c '^targetcli' "$W/calls" || true)
  d=$(grep -c '^dmsetup' "$W/calls" || true)
  b=$(grep -c '^blockdev' "$W/calls" || true)
  echo
  echo "== $mode target ($REPEATS runs, best shown)"
  echo "targetcli runs: $t (arithmetic: $formula = $want_t)"
  echo "  by kind: $(awk -F'\t' '$1 == "targetcli" {
      k = $2
      if (k ~ /^create name=/) k = "backstore"
      else if (k ~ /^create \/backstores/) k = "TPG LUN"
      else if (k ~ /^create mapped_lun/) k = "mapped LUN"
      else if (k ~ /^create /) k = "target or ACL"
      else if (k ~ /^set attribute/) k = "authentication"
      else if (k ~ /^set auth/) k = "CHAP"
      else if (k == "ls") k = "ACL listing"
      else k = "other: " k
      n[k]++
    } END { for (k in n) printf "%s%d %s", (c++ ? ", " : ""), n[k], k }' "$W/calls")"
  echo "dmsetup runs: $d (want $V), blockdev runs: $b (want $V)"
  [[ $t == "$want_t" && $d == "$V" && $b == "$V" ]] && echo "counts match the arithmetic" || echo "COUNTS DIFFER"
  awk -v w="$wall" -v c="$cpu" -v pw="$pwall" -v ins="$inside" -v n="$runs" -v sc="$selfcpu" 'BEGIN {
    printf "vopa rebuild: wall %.3f s, CPU with children %.3f s\n", w, c
    printf "outside runs: %d, running (spawn to reaped) %.3f s = %.3f ms each\n", n, ins, ins * 1000 / n
    printf "vopa own share: wall %.3f s = %.3f ms per outside run; own CPU %.3f s = %.3f ms per run\n",
           pw - ins, (pw - ins) * 1000 / n, sc, sc * 1000 / n
  }'
done
