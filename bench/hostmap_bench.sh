#!/bin/bash
# `map create` against 100, 300 and 1,000 hosts and `host get` with 10,000
# hosts, with an instant C stand-in for targetcli (bench/hostmap_bench.c).
# `map create` sends one ACL listing per host; vopa's own share is its wall
# time minus the same targetcli runs replayed alone by a minimal runner.
#   bench/hostmap_bench.sh [BUILD_DIR] [REPEATS]
# Runs as root in a private mount namespace with a tmpfs on /run (the
# targetcli lock file); nothing outside a temp directory is touched.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$REPO/build}
REPEATS=${2:-5}
VOPA=$BUILD/vopa
HOST_COUNTS=(100 300 1000)
GET_HOSTS=10000
[[ -x $VOPA ]] || { echo "no vopa binary at $VOPA" >&2; exit 1; }

if [[ ${HB_INNER-} != 1 ]]; then
  [[ $EUID -eq 0 ]] || { echo "must run as root" >&2; exit 1; }
  W=$(mktemp -d /tmp/vopa-hostmap-bench.XXXXXX)
  trap 'rm -rf "$W"' EXIT
  export HB_INNER=1 W
  unshare -m --propagation private -- bash -c 'mount -t tmpfs tmpfs /run && exec "$0" "$@"' "$0" "$@"
  exit
fi

mkdir -p "$W/bin" "$W/db" "$W/calls.d" "$W/replay.d"
# Static when the C library allows it: the stand-in should start as fast as possible.
gcc -O2 -Wall -static -o "$W/bin/hostmap-bench" "$REPO/bench/hostmap_bench.c" 2>/dev/null ||
  gcc -O2 -Wall -o "$W/bin/hostmap-bench" "$REPO/bench/hostmap_bench.c"
ln -s hostmap-bench "$W/bin/targetcli"
cat >"$W/vopa.toml" <<EOF
[log]
level = "debug"
filePath = "$W/vopa.log"
[database]
dbPath = "$W/db/vopa.db"
EOF
export VOPA_CONFIG=$W/vopa.toml PATH="$W/bin:$PATH"
DB=$W/db/vopa.db

"$VOPA" host get >/dev/null  # creates the tables
sqlite3 "$DB" "INSERT INTO tbl_volume (volume_name, lun, device, key, size, algorithm)
               VALUES ('vol1', 1, '/dev/sdb', '$(printf '%032x' 1)', 1, 'zorp-yumo-plain64');"
# Hosts host00001.. on the plain target; the mapped one sorts first.
have=0
addHosts() {
  local want=$1
  ((want > have)) || return 0
  {
    echo "BEGIN;"
    for i in $(seq $((have + 1)) "$want"); do
      printf "INSERT INTO tbl_host (hostname, iqn, chap_username, chap_password) VALUES ('h%05d', 'iqn.2024-01.com.example:h%05d', '', '');\n" "$i" "$i"
    done
    echo "COMMIT;"
  } | sqlite3 "$DB"
  have=$want
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "machine: $(nproc) vCPU, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "vopa: $VOPA; log level debug; $REPEATS runs per line"
echo "wall: fastest run; CPU: median; own CPU = vopa's own user+system time, its children excluded"
echo
echo "== map create (one volume, N plain hosts, all on the target the volume goes to)"
printf "%-6s %-9s %6s %9s %9s %13s %12s %12s\n" hosts listing runs "wall ms" "replay ms" "own wall/host" "own CPU ms" "own CPU/host"
for n in "${HOST_COUNTS[@]}"; do
  addHosts "$n"
  for auto in 0 1; do
    walls=() replays=() selfs=()
    for r in $(seq 1 "$REPEATS"); do
      sqlite3 "$DB" "DELETE FROM tbl_mapping;"
      rm -f "$W/calls.d/calls" "$W/replay.d/calls"
      read -r wall cpu status self < <(HB_AUTO=$auto HB_DIR=$W/calls.d "$W/bin/hostmap-bench" run "$VOPA" map create -H h00001 -v vol1)
      [[ $status == 0 ]] || { echo "map create exited $status" >&2; exit 1; }
      [[ $(sqlite3 "$DB" "SELECT hostname FROM tbl_mapping WHERE volume_name = 'vol1'") == h00001 ]] ||
        { echo "map create did not map vol1 (see $W/vopa.log)" >&2; exit 1; }
      runs=$(wc -l <"$W/calls.d/calls")
      want=$((2 + n + (auto ? n : 0)))
      [[ $runs == "$want" ]] || { echo "targetcli runs: $runs, want $want" >&2; exit 1; }
      read -r rwall rcpu rruns < <(HB_AUTO=$auto HB_DIR=$W/replay.d "$W/bin/hostmap-bench" replay "$W/calls.d/calls" "$W/bin")
      walls+=("$wall") replays+=("$rwall") selfs+=("$self")
    done
    w=$(printf '%s\n' "${walls[@]}" | sort -g | head -1)
    rp=$(printf '%s\n' "${replays[@]}" | sort -g | head -1)
    sc=$(printf '%s\n' "${selfs[@]}" | median)
    awk -v n="$n" -v l="$([[ $auto == 1 ]] && echo "shows LUN" || echo empty)" -v runs="$runs" -v w="$w" -v rp="$rp" -v sc="$sc" \
      'BEGIN { printf "%-6d %-9s %6d %9.1f %9.1f %13.3f %12.1f %12.3f\n", n, l, runs, w * 1000, rp * 1000, (w - rp) * 1000 / n, sc * 1000, sc * 1000 / n }'
  done
done

echo
echo "== host get with $GET_HOSTS hosts (whole process, output to /dev/null)"
addHosts "$GET_HOSTS"
sqlite3 "$DB" "UPDATE tbl_host SET chap_username = 'user' || substr(hostname, 2), chap_password = 'Secret' || substr(hostname, 2) || 'x' WHERE rowid % 2 = 0;"
"$VOPA" host get >/dev/null  # warm the page cache
walls=() cpus=()
for r in $(seq 1 $((REPEATS * 4))); do
  read -r wall cpu status self < <("$W/bin/hostmap-bench" run "$VOPA" host get)
  [[ $status == 0 ]] || { echo "host get exited $status" >&2; exit 1; }
  walls+=("$wall") cpus+=("$cpu")
done
lines=$("$VOPA" host get | wc -l)
cpu=$(printf '%s\n' "${cpus[@]}" | median)
printf '%s\n' "${walls[@]}" | sort -g | awk -v runs=${#walls[@]} -v lines="$lines" -v cpu="$cpu" '
  { v[NR] = $1 } END {
    printf "%d runs: wall min %.1f ms, median %.1f ms, max %.1f ms; CPU (user+system) median %.1f ms; %d output lines\n",
           runs, v[1] * 1000, ((NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) * 1000, v[NR] * 1000,
           cpu * 1000, lines
  }'
walls=() cpus=()
for r in $(seq 1 $((REPEATS * 4))); do
  read -r wall cpu status self < <("$W/bin/hostmap-bench" run "$VOPA" -v)
  walls+=("$wall") cpus+=("$cpu")
done
echo "for scale, vopa -v (start-up alone): wall median $(printf '%s\n' "${walls[@]}" | median | awk '{ printf "%.1f", $1 * 1000 }') ms, CPU median $(printf '%s\n' "${cpus[@]}" | median | awk '{ printf "%.1f", $1 * 1000 }') ms"
