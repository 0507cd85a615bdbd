#!/usr/bin/env bash
# What each command pays for a commit that survives a power cut: two vopa
# builds side by side, one opening its connections with SQLite's default
# (synchronous=FULL), one as vopa does now (EXTRA: the directory is synced
# once the rollback journal is deleted). On the simulated appliance (the
# stand-ins of sim/), its state and both databases in a folder on the
# machine's disk, not tmpfs: there a sync costs what the disk makes it.
#   bench/sync_bench.sh FULL_VOPA EXTRA_VOPA [RUNS]
# Needs root (the sandbox) and hyperfine (scripts/install-deps.sh --bench).
# Prints hyperfine's tables; the JSON exports stay in the printed folder.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
full=$(readlink -f "$1")
extra=$(readlink -f "$2")
runs=${3:-30}
out=$(mktemp -d /var/tmp/vopa-sync-bench.XXXXXX)
echo "results in $out (file system $(df --output=fstype "$out" | tail -n1 | tr -d ' '))"

for side in full extra; do
  sed -e "s|@DIR@|$out|g" -e "s|@REPO@|$repo|g" -e 's|level = "trace"|level = "info"|' "$repo/sim/vopa.toml.in" \
    >"$out/$side.toml"
  printf '\n[database]\ndbPath = "/mdata/db-%s/vopa.db"\n' "$side" >>"$out/$side.toml"
done

cat >"$out/inner.sh" <<'INNER'
set -euo pipefail
printf 'cd /iscsi\ncreate iqn.2024-01.com.vopa:server.withoutchap\ncreate iqn.2024-01.com.vopa:server.chap\n' |
  targetcli >/dev/null
for side in full extra; do VOPA_CONFIG=$out/$side.toml "${!side}" log get >/dev/null; done
pair() {  # host create + host delete, each with its commit and audit row
  echo "VOPA_CONFIG=$out/$1.toml ${!1} host create -n b$1 -i iqn.2024-01.com.example:b$1 >/dev/null &&" \
    "VOPA_CONFIG=$out/$1.toml ${!1} host delete -n b$1 >/dev/null"
}
hyperfine --warmup 3 --runs "$runs" --export-json "$out/host.json" \
  -n "host create+delete, FULL" "$(pair full)" -n "host create+delete, EXTRA" "$(pair extra)"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$out/log-get.json" \
  -n "log get, FULL" "env VOPA_CONFIG=$out/full.toml $full log get" \
  -n "log get, EXTRA" "env VOPA_CONFIG=$out/extra.toml $extra log get"
INNER
export out full extra runs
"$repo/sim/sandbox" --state "$out/sim" -- bash "$out/inner.sh"
