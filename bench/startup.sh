#!/usr/bin/env bash
# Start-up cost: `vopa -v` and `vopa log get` on an empty database against
# /bin/true, side by side, plus peak RSS. Usage: bench/startup.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
vopa=$(readlink -f "$build/vopa")
dir=$(mktemp -d /tmp/vopa-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/vopa.toml" <<TOML
[log]
filePath = "$dir/vopa.log"
[database]
dbPath = "$dir/db/vopa.db"
TOML
export VOPA_CONFIG=$dir/vopa.toml
"$vopa" log get >/dev/null  # create the empty database once

hyperfine -N --warmup 50 --runs 500 --export-json "$dir/h.json" \
  /bin/true "$vopa -v" "$vopa log get" >/dev/null
python3 - "$dir/h.json" <<'PY'
import json, statistics, sys
res = json.load(open(sys.argv[1]))["results"]
base = statistics.median(res[0]["times"]) * 1000
print(f"{'command':<28}{'median ms':>10}{'over /bin/true ms':>20}")
for r in res:
    m = statistics.median(r["times"]) * 1000
    name = r["command"].split("/")[-1]
    print(f"{name:<28}{m:>10.2f}{m - base:>20.2f}")
PY
# GNU time reports the child's own peak RSS (a Python parent would add its own).
for args in "-v" "log get"; do
  /usr/bin/time -f "peak RSS vopa $args: %M KiB" "$vopa" $args >/dev/null
done
