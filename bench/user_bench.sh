#!/bin/bash
# Wall time of `vopa user create|get|delete` on the simulated appliance
# (real XFS data file system, stand-in xfs_quota and Samba tools).
#   bench/user_bench.sh [BUILD_DIR] [N]
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$REPO/build}
N=${2:-20}
VOPA=$BUILD/vopa
[[ -x $VOPA ]] || { echo "no vopa binary at $VOPA" >&2; exit 1; }
STATE=$(mktemp -d /tmp/vopa-user-bench.XXXXXX)
trap 'rm -rf "$STATE"' EXIT
sed "s|@DIR@|$STATE|; s|@REPO@|$REPO|" "$REPO/sim/vopa.toml.in" >"$STATE/vopa.toml"
# Log at warn so the measurement is not the trace lines.
sed -i 's/^level = "trace"/level = "warn"/' "$STATE/vopa.toml"

VOPA_SIM_XFS_SIZE=20G "$REPO/sim/sandbox" --state "$STATE" --xfs /mdata/edata-fs -- bash -c '
  set -e
  ms() { date +%s%N; }
  t() { local a b; a=$(ms); "$@" >/dev/null; b=$(ms); echo $(( (b - a) / 1000000 )); }
  sum_c=0 sum_g=0 sum_d=0
  for i in $(seq 1 '"$N"'); do sum_c=$(( sum_c + $(t '"$VOPA"' user create -n bench$i -p Quiet9Harbor@ -q 1) )); done
  for i in $(seq 1 '"$N"'); do sum_g=$(( sum_g + $(t '"$VOPA"' user get) )); done
  for i in $(seq 1 '"$N"'); do sum_d=$(( sum_d + $(t '"$VOPA"' user delete -n bench$i) )); done
  echo "runs per command: '"$N"'"
  echo "user create: mean $(( sum_c / '"$N"' )) ms"
  echo "user get ('"$N"' users): mean $(( sum_g / '"$N"' )) ms"
  echo "user delete: mean $(( sum_d / '"$N"' )) ms"
'
