"""Benchmark in the guest: every state-changing command at 0, 50 and 200
volumes (half as many hosts, half of them with CHAP, one mapping per volume,
loop devices over sparse files), with its target-shell and applier runs; one
`targetcli ls` at each size; and at each size above 0 the wiped rebuild
against `targetctl restore` and against the floor (the same `dmsetup
create`s four at a time, then the restore). After every command the saved
configuration must be the running one. Results: out/sweep.md."""
import json
import os
import secrets
import statistics
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import bench
import lib
from lib import OUT, REAL_DMSETUP, SHARE, T, check, db, read, run, say
from shellprofile import loops

SIZES = (0, 50, 200)
SAVED = "/etc/rtslib-fb-target/saveconfig.json"


def saved_is_running(what):
    ok, diff = lib.saved_is_running(SAVED)
    return check(f"saved configuration is the running one: {what}", ok, "" if ok else diff)


def grow_rows(n, template, devs):
    """Rows for volumes 1..n, hosts 0..n/2-1 and one mapping per volume,
    added to what the database holds (sizes only grow)."""
    have = int(db("SELECT count(*) FROM tbl_volume WHERE volume_name LIKE 'sv%'") or 0)
    stmts = ["BEGIN;"]
    key_len, algorithm, size = template
    for i in range(have, n):
        # LUN 1 stays free for the commands' own volume; mapped LUNs end at 255.
        stmts.append(f"INSERT INTO tbl_volume (volume_name, lun, device, key, size, algorithm) VALUES "
                     f"('sv{i:03d}', {2 + i}, '{devs[i]}', '{secrets.token_hex(key_len // 2)}', {size}, '{algorithm}');")
    for h in range(have // 2, n // 2):
        chap = h % 2 == 1
        stmts.append(f"INSERT INTO tbl_host (hostname, iqn, chap_username, chap_password) VALUES "
                     f"('sh{h:03d}', 'iqn.2024-01.com.example:sh{h:03d}', '{f'chu{h:03d}' if chap else ''}', "
                     f"'{f'chapPass{h:03d}abcd' if chap else ''}');")
    for i in range(have, n):
        stmts.append(f"INSERT INTO tbl_mapping (volume_name, hostname) VALUES ('sv{i:03d}', 'sh{i // 2:03d}');")
    stmts.append("COMMIT;")
    r = run(["sqlite3", "/mdata/db/vopa.db"], input="\n".join(stmts))
    check(f"rows for {n} volumes", r.rc == 0, r.brief())


def floor(saved, n):
    """The same devices made four at a time, then the restore: what any
    rebuild from scratch has to pay."""
    tables = []
    for line in run([REAL_DMSETUP, "table", "--showkeys"]).out.splitlines():
        name, table = line.split(": ", 1)
        if name.startswith("ulvo_vol_"):
            tables.append((name, table))
    run(["/usr/bin/targetcli", "clearconfig", "confirm=True"], timeout=3600)
    run([REAL_DMSETUP, "remove_all"])
    t = time.monotonic()
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda nt: subprocess.run([REAL_DMSETUP, "create", nt[0]], input=nt[1] + "\n", text=True,
                                                capture_output=True), tables))
    r = run(["targetctl", "restore", saved], timeout=3600)
    secs = time.monotonic() - t
    check(f"floor at {n}: {len(tables)} devices and the restore", r.rc == 0, r.brief())
    return secs


PROFILE = "/var/tmp/applier-profile"


LAUNCHER = "/usr/local/lib/vopa-bench/profiled.py"
STACKS = "/var/tmp/applier-stacks.txt"


def profiling(on):
    """With "cprofile" in the selection: every applier run under cProfile,
    each into its own file, its stack sampled every 20 s into
    out/progress.log while it runs, and no time limit that would cut a slow
    run short and hide where its time went."""
    wrapper = bench.COUNTING_APPLIER
    text = read(wrapper, "")
    with open(LAUNCHER, "w") as f:
        f.write(f"""import cProfile, faulthandler, runpy, signal, sys, time
faulthandler.register(signal.SIGUSR1, file=open("{STACKS}", "a"))
out = "{PROFILE}/%.6f.pstats" % time.time()
sys.argv = sys.argv[1:]
p = cProfile.Profile()
p.enable()
code = 0
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
except SystemExit as e:
    code = e.code
finally:
    p.disable()
    p.dump_stats(out)
sys.exit(code)
""")
    prof = f"python3 {LAUNCHER} {bench.APPLIER}"
    os.makedirs(PROFILE, exist_ok=True)
    with open(wrapper, "w") as w:
        w.write(text.replace(bench.APPLIER + " ", prof + " ") if on else text.replace(prof + " ", bench.APPLIER + " "))
    conf = read(bench.CONF, "")
    with open(bench.CONF, "w") as f:
        f.write(conf.replace("targetcliTimeout = 120", "targetcliTimeout = 3600") if on
                else conf.replace("targetcliTimeout = 3600", "targetcliTimeout = 120"))
    if on and not getattr(profiling, "watcher", None):
        import threading
        profiling.watcher = threading.Thread(target=watch, daemon=True)
        profiling.watcher.start()


def watch():
    import signal
    while True:
        time.sleep(20)
        ps = subprocess.run(["ps", "-eo", "pid,etime,pcpu,args", "--sort=start_time"], capture_output=True,
                            text=True).stdout
        busy = [l for l in ps.splitlines() if any(k in l for k in ("vopa", "profiled", "targetcli", "dmsetup",
                                                                    "blockdev"))]
        for line in busy:
            if LAUNCHER in line:
                try:
                    os.kill(int(line.split()[0]), signal.SIGUSR1)
                except (OSError, ValueError):
                    pass
        time.sleep(1)
        stacks = read(STACKS, "")
        if stacks:
            os.remove(STACKS)
        with open(OUT + "/progress.log", "a") as f:
            f.write(f"--- {time.strftime('%H:%M:%S')} load {read('/proc/loadavg', '?').strip()}\n"
                    + "\n".join(busy) + "\n" + stacks + "\n")


def dump_profiles(title):
    """The profiles written since the last call, into out/applier-profile.md."""
    files = sorted(os.listdir(PROFILE)) if os.path.isdir(PROFILE) else []
    code = ("import pstats, io, sys; s = io.StringIO(); "
            "pstats.Stats(sys.argv[1], stream=s).sort_stats('cumulative').print_stats(40); print(s.getvalue())")
    with open(OUT + "/applier-profile.md", "a") as f:
        for i, name in enumerate(files):
            stats = run(["python3", "-c", code, f"{PROFILE}/{name}"]).out
            f.write(f"## {title}, applier run {i + 1}\n\n```\n{stats}\n```\n\n")
            os.remove(f"{PROFILE}/{name}")


def write_table(sizes, table, ls_at, rebuilds, loads):
    with open(OUT + "/sweep.md", "w") as f:
        f.write(f"vopa commit {read(SHARE + '/commit', '?')}, guest kernel {os.uname().release}, "
                f"{read(SHARE + '/accel', 'TCG')}; guest load (1, 5, 15 min) after each size: {'; '.join(loads)}.\n\n")
        f.write("| command | " + " | ".join(f"{n} volumes" for n in sizes) + f" | ratio {sizes[-1]}/0 |\n")
        f.write("|---|" + "---|" * (len(sizes) + 1) + "\n")
        kinds = []
        for _, what, *_ in table:
            if what not in kinds:
                kinds.append(what)
        for what in kinds:
            cells, secs_at = [], {}
            for n in sizes:
                rows = [x for x in table if x[0] == n and x[1] == what]
                secs = statistics.median(x[2] for x in rows)
                secs_at[n] = secs
                cells.append(f"{secs:.2f} s ({'/'.join(f'{x[3]}+{x[4]}' for x in rows)}"
                             f"{'' if all(x[5] for x in rows) else ', FAILED'})")
            f.write(f"| {what} | " + " | ".join(cells) + f" | {secs_at[sizes[-1]] / secs_at[sizes[0]]:.2f} |\n")
        f.write("| one `targetcli ls` | " + " | ".join(f"{ls_at[n]:.2f} s" for n in sizes) +
                f" | {ls_at[sizes[-1]] / ls_at[sizes[0]]:.2f} |\n")
        # Against one listing at the same size: what one target-shell start costs there.
        f.write("\n| command | " + " | ".join(f"÷ `targetcli ls` at {n}" for n in sizes) + " |\n")
        f.write("|---|" + "---|" * len(sizes) + "\n")
        for what in kinds:
            f.write(f"| {what} | " + " | ".join(
                f"{statistics.median(x[2] for x in table if x[0] == n and x[1] == what) / ls_at[n]:.2f}"
                for n in sizes) + " |\n")
        # Where a command's time goes: the applier's run, and the rest (vopa,
        # dmsetup, blockdev).
        f.write("\n| command | " + " | ".join(f"applier / rest at {n}" for n in sizes) + " |\n")
        f.write("|---|" + "---|" * len(sizes) + "\n")
        for what in kinds:
            cells = []
            for n in sizes:
                rows = [x for x in table if x[0] == n and x[1] == what]
                ap = statistics.median(x[6] for x in rows)
                cells.append(f"{ap:.2f} s / {statistics.median(x[2] for x in rows) - ap:.2f} s")
            f.write(f"| {what} | " + " | ".join(cells) + " |\n")
        f.write("\n(runs: targetcli + applier)\n\n| rebuild | wall time | targetcli runs | applier runs |\n"
                "|---|---|---|---|\n")
        for what, (secs, runs, applied) in rebuilds.items():
            f.write(f"| {what} | {secs:.2f} s | {runs} | {applied} |\n")


def run_sweep():
    T.scenario = "sweep"
    say("== size sweep")
    bench.counting_targetcli()
    # "sweep,50": only up to that size; "sweep,200,3": each command three times;
    # "cprofile": then each command once more at the top size, its applier
    # run profiled (out/applier-profile.md).
    top = [int(x) for x in read(SHARE + "/only", "").split(",") if x.isdigit()]
    sizes = [n for n in SIZES if not top or n <= top[0]]
    reps = top[1] if len(top) > 1 else 1
    profile = "cprofile" in read(SHARE + "/only", "").split(",")
    loads = []
    r = run(["vopa", "rebuild"])
    check("rebuild on an empty database", r.rc == 0, r.brief())
    spare = loops(max(sizes) + 2)
    devs, extra, extra2 = spare[:max(sizes)], spare[-2], spare[-1]
    # One volume made by vopa shows the rows' form; it goes again at once.
    r = run(["vopa", "volume", "create", "-n", "svtmpl", "-v", extra, "-a", "zorp-bexa"])
    tmpl = db("SELECT length(key), algorithm, size FROM tbl_volume WHERE volume_name = 'svtmpl'").split("|")
    run(["vopa", "volume", "delete", "-n", "svtmpl"])
    template = (int(tmpl[0]), tmpl[1], int(tmpl[2]))

    table = []  # (size, command, secs, targetcli runs, applier runs, ok)
    ls_at, rebuilds = {}, {}
    for n in sizes:
        if n:
            grow_rows(n, template, devs)
            r, secs, runs = bench.timed(["vopa", "rebuild"])
            check(f"rebuild to {n} volumes", r.rc == 0 and "[失败]" not in r.out, r.brief(3000))
            rebuilds[f"grow to {n}"] = (secs, runs, bench.timed.applied)

        ls_at[n] = statistics.median(bench.tls() for _ in range(2))
        cmds = [("volume create", ["volume", "create", "-n", "sxvol1", "-v", extra2, "-a", "zorp-bexa"]),
                ("host create", ["host", "create", "-n", "shx", "-i", "iqn.2024-01.com.example:shx"]),
                ("host create (CHAP)", ["host", "create", "-n", "shy", "-i", "iqn.2024-01.com.example:shy",
                                        "-u", "chu01y", "-p", "chapPass01abcd"]),
                ("map create", ["map", "create", "-H", "shy", "-v", "sxvol1"]),
                ("map delete", ["map", "delete", "-v", "sxvol1"]),
                ("host deletechap", ["host", "deletechap", "-n", "shy"]),
                ("host delete", ["host", "delete", "-n", "shy"]),
                ("host delete", ["host", "delete", "-n", "shx"]),
                ("volume delete", ["volume", "delete", "-n", "sxvol1"])]
        for what, args in [c for _ in range(reps) for c in cmds]:
            a0 = bench.count(bench.APPLIED)
            r, secs, runs = bench.timed(["vopa", *args])
            ok = r.rc == 0 and "错误" not in r.out
            if not ok:
                say(r.brief(2000))
            applier = sum(b - a for a, b in bench.spans(bench.APPLIED, a0))
            table.append((n, what, secs, runs, bench.timed.applied, ok, applier))
            if n < 200:
                saved_is_running(f"{what} at {n}")
        if profile and n == sizes[-1]:
            # Once more, not measured: where each command's applier run goes.
            profiling(True)
            for what, args in cmds:
                r, secs, _ = bench.timed(["vopa", *args])
                dump_profiles(f"{what} at {n}: {secs:.2f} s under the profiler, rc {r.rc}")
            profiling(False)
        saved_is_running(f"after the commands at {n}")
        loads.append(f"{n}: {read('/proc/loadavg', '?').split(' ')[:3]}")
        write_table(sizes[:sizes.index(n) + 1], table, ls_at, rebuilds, loads)
        if n:
            saved = f"/var/tmp/sweep-{n}.json"
            run(["targetctl", "save", saved], timeout=3600)
            run(["/usr/bin/targetcli", "clearconfig", "confirm=True"], timeout=3600)
            t = time.monotonic()
            rr = run(["targetctl", "restore", saved], timeout=3600)
            restore = time.monotonic() - t
            check(f"targetctl restore at {n}", rr.rc == 0, rr.brief())
            run(["/usr/bin/targetcli", "clearconfig", "confirm=True"], timeout=3600)
            run([REAL_DMSETUP, "remove_all"])
            r, wiped, runs = bench.timed(["vopa", "rebuild"])
            check(f"wiped rebuild at {n}", r.rc == 0 and "[失败]" not in r.out, r.brief(3000))
            rebuilds[f"wiped at {n}"] = (wiped, runs, bench.timed.applied)
            # The rebuild's own saves must leave the running configuration.
            saved_is_running(f"after the wiped rebuild at {n}")
            rebuilds[f"targetctl restore at {n}"] = (restore, 0, 0)
            # The floor restores the snapshot (other serial numbers) and
            # saves nothing: saved again for what follows.
            rebuilds[f"floor at {n}"] = (floor(saved, n), 0, 0)
            run(["targetctl", "save"], timeout=3600)
            r, secs, runs = bench.timed(["vopa", "rebuild"])
            rebuilds[f"intact at {n}"] = (secs, runs, bench.timed.applied)
            write_table(sizes[:sizes.index(n) + 1], table, ls_at, rebuilds, loads)

    say(open(OUT + "/sweep.md").read())
    os.remove("/usr/local/sbin/targetcli")
