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
# Each pair runs back to back, alternating which side goes first, so both see
# the same machine state; medians over RUNS pairs.
python3 - "$vopa" "$db" "${RUNS:-15}" "$(sql_page "" 0)" "$(sql_page "" 999980)" \
  "$(sql_page "$kw" 0)" "$(sql_page "$kw" 20)" <<'PY'
import statistics, subprocess, sys, time
vopa, db, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
sqls = sys.argv[4:]
cases = [("page 1", [], sqls[0]), ("page 50000", ["--page", "50000"], sqls[1]),
         ("keyword page 1", ["--keyword", "vol4242"], sqls[2]),
         ("keyword page 2", ["--keyword", "vol4242", "--page", "2"], sqls[3])]
def timed(argv):
    t = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t) * 1000
print(f"{'case':<18}{'vopa ms':>10}{'sqlite3 ms':>12}{'ratio':>8}")
for name, args, sql in cases:
    v_argv, s_argv = [vopa, "log", "get", *args], ["sqlite3", db, sql]
    for _ in range(2):  # warm the page cache for both
        timed(v_argv); timed(s_argv)
    vs, ss, ratios = [], [], []
    for i in range(runs):
        if i % 2:
            s = timed(s_argv); v = timed(v_argv)
        else:
            v = timed(v_argv); s = timed(s_argv)
        vs.append(v); ss.append(s); ratios.append(v / s)
    print(f"{name:<18}{statistics.median(vs):>10.2f}{statistics.median(ss):>12.2f}{statistics.median(ratios):>8.2f}")
PY
