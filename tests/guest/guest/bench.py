"""Benchmark in the guest: wall time of each vopa command beside one
`targetcli ls`, the number of targetcli runs each command makes, and the
rebuild at 20 volumes, 10 hosts and 20 mappings beside `targetctl restore`
(wiped) and one `targetcli ls` (intact). Results: out/bench.md."""
import os
import statistics
import time

from lib import OUT, REAL_DMSETUP, SHARE, T, check, db, dm_tables, lio_empty, read, run, saved_config, say

COUNT = "/run/vopa-bench/targetcli.count"
APPLIED = "/run/vopa-bench/applier.count"
APPLIER = "/usr/lib/vopa/vopa-lio-batch"
COUNTING_APPLIER = "/usr/local/lib/vopa-bench/vopa-lio-batch"
CONF = "/etc/tarvo/tarvo.toml"
PLAIN = "iqn.2024-01.cn.tarvo:server.withoutchap"


def counting(path, count, real):
    """A wrapper that appends "START END" (seconds) to `count` per run; bash's
    own clock, so the wrapper starts no process of its own."""
    os.makedirs(os.path.dirname(count), exist_ok=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(f"#!/bin/bash\ns=$EPOCHREALTIME\n{real} \"$@\"\nrc=$?\n"
                f"echo \"$s $EPOCHREALTIME\" >>{count}\nexit $rc\n")
    os.chmod(path, 0o755)


def spans(path, since=0):
    """The (start, end) of each run recorded in `path` from line `since` on."""
    out = []
    for line in read(path, "").splitlines()[since:]:
        a, b = line.split()
        out.append((float(a), float(b)))
    return out


def busy(intervals):
    """Seconds during which at least one of the runs was going."""
    total, end = 0.0, None
    for a, b in sorted(intervals):
        if end is None or a > end:
            total += b - a
            end = b
        elif b > end:
            total += b - end
            end = b
    return total


def counting_targetcli():
    counting("/usr/local/sbin/targetcli", COUNT, "/usr/bin/targetcli")
    # The rebuild's applier is counted apart, through its configured path.
    counting(COUNTING_APPLIER, APPLIED, APPLIER)
    conf = read(CONF, "")
    with open(CONF, "w") as f:
        f.write(conf.replace("[iscsi]\n", f"[iscsi]\nbatchApplier = \"{COUNTING_APPLIER}\"\n", 1))


def use_applier(on):
    conf = read(CONF, "")
    want = COUNTING_APPLIER if on else ""
    lines = [f'batchApplier = "{want}"' if l.startswith("batchApplier = ") else l for l in conf.split("\n")]
    with open(CONF, "w") as f:
        f.write("\n".join(lines))


def count(path):
    try:
        with open(path) as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def runs():
    return count(COUNT)


def timed(argv, input=None):
    n0, a0 = runs(), count(APPLIED)
    r = run(argv, input=input, timeout=3600)
    timed.applied = count(APPLIED) - a0
    return r, r.secs, runs() - n0


def tls():
    return timed(["/usr/bin/targetcli", "ls"])[1]


TIMES = "/run/vopa-bench/times"
ROUNDS = 3  # restore and wiped rebuild, side by side


def wiped_breakdown():
    """One more wiped rebuild with dmsetup and blockdev timed too: rows of
    (program, runs, sum of run times, busy time), then the whole and the rest."""
    timing = "/usr/local/lib/vopa-bench/bin"  # /run is noexec
    real = {"dmsetup": "/usr/local/sbin/dmsetup", "blockdev": "/sbin/blockdev"}
    for name, path in real.items():
        counting(f"{timing}/{name}", f"{TIMES}.{name}", path)
    run(["/usr/bin/targetcli", "clearconfig", "confirm=True"])
    run([REAL_DMSETUP, "remove_all"])
    env = dict(os.environ, PATH=f"{timing}:{os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}")
    n0, a0 = runs(), count(APPLIED)
    r = run(["vopa", "rebuild"], timeout=3600, env=env)
    check("timed wiped rebuild succeeded", r.rc == 0 and "[失败]" not in r.out, r.brief(3000))
    groups = {"blockdev": spans(f"{TIMES}.blockdev"), "dmsetup (guest wrapper + real)": spans(f"{TIMES}.dmsetup"),
              "vopa-lio-batch": spans(APPLIED, a0), "targetcli": spans(COUNT, n0)}
    rows = [(k, len(v), sum(b - a for a, b in v), busy(v)) for k, v in groups.items()]
    every = [iv for v in groups.values() for iv in v]
    rows.append(("vopa itself, between runs", 0, 0.0, r.secs - busy(every)))
    rows.append(("the whole rebuild", len(every), sum(b - a for a, b in every), r.secs))
    return rows


# One target-shell run per command.
GOAL_RUNS = {"volume create": "1", "volume delete": "1", "host create": "1", "host create (CHAP)": "1",
             "host delete": "1", "host deletechap": "1", "map create": "1", "map delete": "1"}


def write_commands(per, ls_at, ls_of):
    """The commands' table: runs, wall time, and the median set against one
    `targetcli ls` at the sizes the command met (goal at most 1.3)."""
    with open(OUT + "/bench.md", "w") as f:
        f.write(f"vopa commit {read(SHARE + '/commit', '?')}, guest kernel {os.uname().release}, "
                f"{read(SHARE + '/accel', 'TCG')}.\n\n")
        f.write("`targetcli ls` (median of 3): " +
                ", ".join(f"{k} {v:.2f} s" for k, v in ls_at.items()) +
                " (empty; 20 volumes; and 10 hosts; and 20 mappings).\n\n")
        f.write("| command | runs | wall time (median, min-max) | targetcli runs (min-max) | goal | "
                "`targetcli ls` then | ratio | all succeeded |\n|---|---|---|---|---|---|---|---|\n")
        for kind, samples in per.items():
            secs = [s for s, _, _ in samples]
            ns = [n for _, n, _ in samples]
            ls = statistics.mean(ls_at[k] for k in ls_of.get(kind, ("full",)))
            med = statistics.median(secs)
            f.write(f"| {kind} | {len(samples)} | {med:.2f} s ({min(secs):.2f}-{max(secs):.2f}) | "
                    f"{min(ns)}-{max(ns)} | {GOAL_RUNS.get(kind, '')} | {ls:.2f} s | {med / ls:.2f} | "
                    f"{all(ok for _, _, ok in samples)} |\n")
    say(open(OUT + "/bench.md").read())
    os.remove("/usr/local/sbin/targetcli")


def run_bench():
    T.scenario = "bench"
    if "profile" in read(SHARE + "/only", "").split(","):
        import shellprofile
        shellprofile.run_profile()
        return
    if "sweep" in read(SHARE + "/only", "").split(","):
        import sweep
        sweep.run_sweep()
        return
    if "apply" in read(SHARE + "/only", "").split(","):
        run_apply_bench()
        return
    say("== benchmark")
    counting_targetcli()
    rows = []  # (what, seconds, targetcli runs, note)
    per = {}   # command -> [(secs, runs)]

    def vopa(kind, *args):
        r, secs, n = timed(["vopa", *args])
        ok = r.rc == 0 and "错误" not in r.out
        if not ok:
            say(r.brief(2000))
        per.setdefault(kind, []).append((secs, n, ok))
        return r

    # `VOPA_GUEST_ONLY=commands`: the commands alone, without the rebuild rounds.
    commands_only = "commands" in read(SHARE + "/only", "").split(",")
    ls_empty = statistics.median(tls() for _ in range(3))
    r, secs, n = timed(["vopa", "rebuild"])
    rows.append(("vopa rebuild, empty database", secs, n, f"exit {r.rc}"))
    # One `targetcli ls` at each size the commands meet: each command is set
    # against the runs of the sizes it spans.
    ls_at = {"empty": ls_empty}

    files = []
    for i in range(22):
        path = f"/var/tmp/bench{i}.img"
        with open(path, "wb") as f:
            f.truncate(32 << 20)
        files.append(run(["losetup", "-f", "--show", path]).out.strip())
    for i in range(20):
        vopa("volume create", "volume", "create", "-n", f"bvol{i:02d}", "-v", files[i], "-a", "zorp-bexa")
    ls_at["volumes"] = statistics.median(tls() for _ in range(3))
    for i in range(10):
        if i % 2:
            vopa("host create (CHAP)", "host", "create", "-n", f"bh{i:02d}", "-i", f"iqn.2024-01.com.example:bh{i:02d}",
                 "-u", f"chapu{i:02d}", "-p", f"chapPass{i:02d}abcd")
        else:
            vopa("host create", "host", "create", "-n", f"bh{i:02d}", "-i", f"iqn.2024-01.com.example:bh{i:02d}")
    ls_at["hosts"] = statistics.median(tls() for _ in range(3))
    for i in range(20):
        vopa("map create", "map", "create", "-H", f"bh{i // 2:02d}", "-v", f"bvol{i:02d}")
    ls_full = statistics.median(tls() for _ in range(3))
    ls_at["full"] = ls_full
    if commands_only:
        ls_of = {"volume create": ("empty", "volumes"), "host create": ("volumes", "hosts"),
                 "host create (CHAP)": ("volumes", "hosts"), "map create": ("hosts", "full")}
        for what, args in [("map delete", ["map", "delete", "-v", "bvol19"]),
                           ("map delete", ["map", "delete", "-v", "bvol18"]),
                           ("host deletechap", ["host", "deletechap", "-n", "bh09"]),
                           ("host delete", ["host", "delete", "-n", "bh09"]),
                           ("volume delete", ["volume", "delete", "-n", "bvol19"])]:
            vopa(what, *args)
        write_commands(per, ls_at, ls_of)
        return

    r, intact, n_intact = timed(["vopa", "rebuild"])
    rows.append(("vopa rebuild, intact (20/10/20)", intact, n_intact, f"exit {r.rc}"))
    if r.rc:
        say(r.brief(3000))
    saved = "/var/tmp/bench-saveconfig.json"
    run(["targetctl", "save", saved])
    before_wipe = saved_config()
    # Restore and wiped rebuild side by side, in alternating rounds so both
    # meet the same conditions of a shared host; medians of the rounds.
    restores, wipeds, pairs = [], [], []
    for rnd in range(ROUNDS):
        run(["/usr/bin/targetcli", "clearconfig", "confirm=True"])
        restore_r = run(["targetctl", "restore", saved], timeout=3600)
        check(f"targetctl restore, round {rnd + 1}", restore_r.rc == 0, restore_r.brief(2000))
        run(["/usr/bin/targetcli", "clearconfig", "confirm=True"])
        run([REAL_DMSETUP, "remove_all"])
        check(f"wiped for the benchmark, round {rnd + 1}", lio_empty() and not dm_tables())
        r, secs, n_wiped = timed(["vopa", "rebuild"])
        if r.rc:
            say(r.brief(3000))
        wiped_ok = r.rc == 0 and "错误" not in r.out and "[失败]" not in r.out
        check(f"wiped rebuild succeeded, round {rnd + 1}", wiped_ok, r.brief(3000))
        check(f"the wiped rebuild left the configuration the intact one had, round {rnd + 1}",
              saved_config() == before_wipe, "compare /var/tmp/bench-saveconfig.json with the state after the rebuild")
        restores.append(restore_r.secs)
        wipeds.append(secs)
        pairs.append(secs / restore_r.secs)
        applied = timed.applied
    restore, wiped = statistics.median(restores), statistics.median(wipeds)
    rows.append(("targetctl restore of the same configuration", restore, 0,
                 f"median of {ROUNDS}: " + ", ".join(f"{x:.2f}" for x in restores)))
    rows.append(("vopa rebuild, wiped (20/10/20)", wiped, n_wiped,
                 f"median of {ROUNDS}: " + ", ".join(f"{x:.2f}" for x in wipeds) + f"; {applied} applier runs"))
    # The same wipe rebuilt through targetcli alone, for comparison.
    run(["/usr/bin/targetcli", "clearconfig", "confirm=True"])
    run([REAL_DMSETUP, "remove_all"])
    use_applier(False)
    r, wiped_tc, n_tc = timed(["vopa", "rebuild"])
    rows.append(("vopa rebuild, wiped, targetcli only (batchApplier = \"\")", wiped_tc, n_tc,
                 f"exit {r.rc}, {timed.applied} applier runs"))
    use_applier(True)
    r, intact2, n_intact2 = timed(["vopa", "rebuild"])
    rows.append(("vopa rebuild, intact again", intact2, n_intact2, f"exit {r.rc}"))

    vopa("map delete", "map", "delete", "-v", "bvol19")
    vopa("map delete", "map", "delete", "-v", "bvol18")
    vopa("host deletechap", "host", "deletechap", "-n", "bh09")
    vopa("host delete", "host", "delete", "-n", "bh09")
    vopa("volume delete", "volume", "delete", "-n", "bvol19")
    vopa("volume create", "volume", "create", "-n", "bvol20", "-v", files[20], "-a", "zorp-bexa")

    breakdown = wiped_breakdown()

    goal_runs = GOAL_RUNS
    with open(OUT + "/bench.md", "w") as f:
        f.write(f"vopa commit {read(SHARE + '/commit', '?')}, guest kernel {os.uname().release}, "
                f"{read(SHARE + '/accel', 'TCG')}.\n\n")
        f.write(f"`targetcli ls`: {ls_empty:.2f} s on an empty target, {ls_full:.2f} s at 20 volumes, 10 hosts, "
                f"20 mappings (median of 3).\n\n")
        f.write("| command | runs | wall time (median, min-max) | targetcli runs (min-max) | goal | all succeeded |\n"
                "|---|---|---|---|---|---|\n")
        for kind, samples in per.items():
            secs = [s for s, _, _ in samples]
            ns = [n for _, n, _ in samples]
            f.write(f"| {kind} | {len(samples)} | {statistics.median(secs):.2f} s ({min(secs):.2f}-{max(secs):.2f}) | "
                    f"{min(ns)}-{max(ns)} | {goal_runs.get(kind, '')} | {all(ok for _, _, ok in samples)} |\n")
        f.write("\n| rebuild | wall time | targetcli runs | note |\n|---|---|---|---|\n")
        for what, secs, n, note in rows:
            f.write(f"| {what} | {secs:.2f} s | {n} | {note} |\n")
        f.write("\nWhere a wiped rebuild spends its time (a further wiped rebuild, every outside program "
                "timed by a wrapper; busy = time during which at least one run was going):\n\n"
                "| program | runs | sum of run times | busy |\n|---|---|---|---|\n")
        for what, n, total, b in breakdown:
            f.write(f"| {what} | {n} | {total:.2f} s | {b:.2f} s |\n")
        f.write(f"\nRatios: wiped rebuild / targetctl restore = {wiped / restore:.1f} (medians; goal at most 3; "
                f"per round " + ", ".join(f"{x:.1f}" for x in pairs) + "; "
                f"{wiped_tc / restore:.1f} through targetcli alone); "
                f"intact rebuild / targetcli ls = {intact / ls_full:.2f} (goal at most 1.5).\n")
    say(open(OUT + "/bench.md").read())
    os.remove("/usr/local/sbin/targetcli")


APPLY_VOLUMES, APPLY_HOSTS = 200, 100


def run_apply_bench():
    """200 volumes, 100 hosts (every other one with CHAP) and 200 mappings:
    one `vopa apply` on an empty appliance against a wiped rebuild of the
    same appliance (the same devices and target lines), and a no-op apply
    against an intact `rebuild --dry-run`. Results: out/bench-apply.md."""
    import json
    say("== benchmark: apply")
    run(["vopa", "rebuild"], timeout=3600)
    files = []
    for i in range(APPLY_VOLUMES):
        path = f"/var/tmp/apply{i}.img"
        with open(path, "wb") as f:
            f.truncate(32 << 20)
        files.append(run(["losetup", "-f", "--show", path]).out.strip())
    check("loop devices for the volumes", all(files) and len(set(files)) == APPLY_VOLUMES, files[-3:])
    hosts = [f"ah{i:03d}" for i in range(APPLY_HOSTS)]
    want = {"volumes": [{"name": f"avol{i:03d}", "device": files[i], "algorithm": "zorp-bexa"}
                        for i in range(APPLY_VOLUMES)],
            "hosts": [dict({"name": h, "iqn": f"iqn.2024-01.com.example:{h}"},
                           **({"chap_username": f"chapu{i:03d}"} if i % 2 else {}))
                      for i, h in enumerate(hosts)],
            "mappings": [{"volume": f"avol{i:03d}", "host": hosts[i // 2]} for i in range(APPLY_VOLUMES)]}
    path, secrets = "/var/tmp/apply-bench.json", "/var/tmp/apply-bench.secrets"
    with open(path, "w") as f:
        json.dump(want, f)
    fd = os.open(secrets, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, "".join(f"{h}: chapPass{i:03d}abcd\n" for i, h in enumerate(hosts) if i % 2).encode())
    os.close(fd)

    # Apply from nothing and the wiped rebuild of what it made, side by side
    # in rounds (TCG's speed drifts over minutes); medians.
    applies, wipeds, noops, drys = [], [], [], []
    for rnd in range(ROUNDS):
        if rnd:
            run(["/usr/bin/targetcli", "clearconfig", "confirm=True"], timeout=3600)
            run([REAL_DMSETUP, "remove_all"], timeout=3600)
            for table in ("tbl_mapping", "tbl_host", "tbl_volume"):
                db(f"delete from {table}")
            run(["vopa", "rebuild"], timeout=3600)
        check(f"an empty appliance, round {rnd + 1}", not dm_tables() and db("select count(*) from tbl_volume") == "0")
        r = run(["vopa", "-o", "json", "apply", "-f", path, "--secrets", secrets], timeout=3600)
        doc = json.loads(r.out or "{}")
        made = doc.get("result", {}).get("summary", {}).get("create")
        check(f"apply from nothing made all 500 objects, round {rnd + 1}", r.rc == 0 and made == 500, r.brief(3000))
        applies.append(r.secs)
        applied_config = saved_config()
        if rnd == 0:
            # The no-op apply and the intact dry run, side by side too.
            for k in range(3):
                r = run(["vopa", "-o", "json", "apply", "-f", path], timeout=3600)
                check(f"the same file again changes nothing, {k + 1}",
                      r.rc == 0 and json.loads(r.out or "{}").get("result", {}).get("changed") is False, r.brief(3000))
                noops.append(r.secs)
                r = run(["vopa", "rebuild", "--dry-run"], timeout=3600)
                check(f"rebuild dry run after the apply: in step, {k + 1}", r.rc == 0, r.brief(3000))
                drys.append(r.secs)
        run(["/usr/bin/targetcli", "clearconfig", "confirm=True"], timeout=3600)
        run([REAL_DMSETUP, "remove_all"], timeout=3600)
        check(f"wiped for the rebuild, round {rnd + 1}", lio_empty() and not dm_tables())
        r = run(["vopa", "rebuild"], timeout=3600)
        check(f"wiped rebuild succeeded, round {rnd + 1}", r.rc == 0 and "[失败]" not in r.out, r.brief(3000))
        wipeds.append(r.secs)
        check(f"the wiped rebuild made what the apply made, round {rnd + 1}", saved_config() == applied_config)
    t_apply, t_wiped = statistics.median(applies), statistics.median(wipeds)
    t_noop, t_dry = statistics.median(noops), statistics.median(drys)
    fmt3 = lambda xs: ", ".join(f"{x:.2f}" for x in xs)  # noqa: E731
    with open(OUT + "/bench-apply.md", "w") as f:
        f.write(f"vopa commit {read(SHARE + '/commit', '?')}, guest kernel {os.uname().release}, "
                f"{read(SHARE + '/accel', 'TCG')}; {APPLY_VOLUMES} volumes, {APPLY_HOSTS} hosts "
                f"(half with CHAP), {APPLY_VOLUMES} mappings.\n\n"
                "| run | wall time (median) | runs |\n|---|---|---|\n"
                f"| vopa apply, empty appliance | {t_apply:.2f} s | {fmt3(applies)} |\n"
                f"| vopa rebuild, wiped (same appliance) | {t_wiped:.2f} s | {fmt3(wipeds)} |\n"
                f"| vopa apply, no change | {t_noop:.2f} s | {fmt3(noops)} |\n"
                f"| vopa rebuild --dry-run, intact | {t_dry:.2f} s | {fmt3(drys)} |\n\n"
                f"Ratios: apply / wiped rebuild = {t_apply / t_wiped:.2f} (goal at most 1.3); "
                f"no-op apply / intact dry run = {t_noop / t_dry:.2f} (goal at most 1.3).\n")
    say(open(OUT + "/bench-apply.md").read())
    for dev in files:
        run(["losetup", "-d", dev])
