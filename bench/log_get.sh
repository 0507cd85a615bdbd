#!/usr/bin/env bash
# `vopa log get` on 1,000,000 audit rows against the sqlite3 shell running
# the same COUNT and page statements, side by side in one hyperfine run.
# Usage: bench/log_get.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
vopa=$(readlink -f "$build/vopa")
dir=$(mktemp -d /tmp/vopa-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
db=$dir/vopa.db
cat >"$dir/vopa.toml" <<TOML
[log]
filePath = "$dir/vopa.log"
[database]
dbPath = "$db"
TOML
export VOPA_CONFIG=$dir/vopa.toml
"$vopa" log get >/dev/null  # creates the table exactly as vopa declares it
sqlite3 "$db" <<'SQL'
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000000)
INSERT INTO tbl_audit_log (operator, module, category, action, target, detail, result, created_at)
SELECT 'admin', '磁盘加密', '加密卷', '加密卷创建', 'vol' || i,
       '创建加密卷[vol' || i || ']' || CASE WHEN i % 10 = 0 THEN '失败！[命令执行失败,exit status 1]' ELSE '成功！' END,
       CASE WHEN i % 10 = 0 THEN '失败' ELSE '成功' END,
       datetime('2026-01-01', '+' || (i / 10) || ' seconds')
FROM c;
SQL

cols="id, operator, module, category, action, target, detail, result, created_at"
sql_page() {  # $1 where-clause, $2 offset
  echo "SELECT COUNT(1) FROM tbl_audit_log$1; SELECT $cols FROM tbl_audit_log$1 ORDER BY id DESC LIMIT 20 OFFSET $2;"
}
kw=" WHERE (target LIKE '%vol4242%' OR detail LIKE '%vol4242%')"
hyperfine -N --warmup 3 --runs "${RUNS:-15}" --export-json "$dir/h.json" \
  -n "vopa page 1" "$vopa log get" \
  -n "sqlite3 page 1" "sqlite3 $db \"$(sql_page "" 0)\"" \
  -n "vopa page 50000" "$vopa log get --page 50000" \
  -n "sqlite3 page 50000" "sqlite3 $db \"$(sql_page "" 999980)\"" \
  -n "vopa keyword page 1" "$vopa log get --keyword vol4242" \
  -n "sqlite3 keyword page 1" "sqlite3 $db \"$(sql_page "$kw" 0)\"" \
  -n "vopa keyword page 2" "$vopa log get --keyword vol4242 --page 2" \
  -n "sqlite3 keyword page 2" "sqlite3 $db \"$(sql_page "$kw" 20)\"" >/dev/null
python3 - "$dir/h.json" <<'PY'
import json, statistics, sys
res = json.load(open(sys.argv[1]))["results"]
print(f"{'case':<24}{'vopa ms':>10}{'sqlite3 ms':>12}{'ratio':>8}")
for v, s in zip(res[0::2], res[1::2]):
    mv, ms = (statistics.median(r["times"]) * 1000 for r in (v, s))
    print(f"{v['command'][5:]:<24}{mv:>10.2f}{ms:>12.2f}{mv / ms:>8.2f}")
PY
