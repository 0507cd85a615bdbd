"""Where one target-shell run spends its time, at an empty target and at a
large one: the interpreter start, the imports, rtslib's root, targetcli's UI
tree, the change itself and the save, for targetcli and for the batch
applier. Results: out/profile.md."""
import json
import os
import statistics

from lib import OUT, SHARE, run, say

APPLIER = "/usr/lib/vopa/vopa-lio-batch"
PLAIN = "iqn.2024-01.cn.tarvo:server.withoutchap"
CHAP = "iqn.2024-01.cn.tarvo:server.chap"

# One Python process, each phase timed on its own clock.
PROBE = r'''
import json, sys, time, io, warnings, importlib.machinery, types
warnings.simplefilter("ignore")
dev = sys.argv[1]
t = [time.monotonic()]
import rtslib_fb
t.append(time.monotonic())
root = rtslib_fb.RTSRoot()
t.append(time.monotonic())
so = rtslib_fb.BlockStorageObject("prof_x", dev)
tpg = rtslib_fb.TPG(rtslib_fb.Target(rtslib_fb.FabricModule("iscsi"), sys.argv[2], mode="lookup"), 1, mode="lookup")
lun = rtslib_fb.LUN(tpg, 4000, so)
t.append(time.monotonic())
d = root.dump()
t.append(time.monotonic())
root.save_to_file("/var/tmp/prof-save.json")
t.append(time.monotonic())
mod = types.ModuleType("app")
importlib.machinery.SourceFileLoader("app", "/usr/lib/vopa/vopa-lio-batch").exec_module(mod)
prefs = mod.load_prefs()
t.append(time.monotonic())
mod.save(root, prefs, io.StringIO(), sys.stderr)
t.append(time.monotonic())
lun.delete(); so.delete()
t.append(time.monotonic())
mod.save(root, prefs, io.StringIO(), sys.stderr)
import inspect
sig = str(inspect.signature(rtslib_fb.RTSRoot.save_to_file))
print(json.dumps({"t": [b - a for a, b in zip(t, t[1:])], "objects": len(json.dumps(d)), "sig": sig,
                  "version": getattr(rtslib_fb, "__version__", "?")}))
'''
PHASES = ["import rtslib_fb", "RTSRoot()", "change: backstore + LUN", "root.dump()",
          "root.save_to_file()", "(load the applier module)", "the applier's save (backup + save_to_file)",
          "undo: LUN + backstore delete"]


def loops(n, size=32 << 20):
    """n loop devices over sparse files (made once, reused)."""
    have = getattr(loops, "devs", [])
    for i in range(len(have), n):
        path = f"/var/tmp/loop{i}.img"
        with open(path, "wb") as f:
            f.truncate(size)
        have.append(run(["losetup", "-f", "--show", path]).out.strip())
    loops.devs = have
    return have[:n]


def grow(n):
    """The target at n volumes, n/2 hosts (half with CHAP) and one mapping per
    volume, vopa's layout, made with rtslib in one process and saved."""
    devs = loops(n + 1)
    code = r'''
import sys, json, warnings
warnings.simplefilter("ignore")
import rtslib_fb as r
devs, plain, chap = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
root = r.RTSRoot()
fm = r.FabricModule("iscsi")
tpgs = {}
for name, auth in ((plain, "0"), (chap, "1")):
    t = r.Target(fm, name)
    tpg = r.TPG(t, 1)
    tpg.enable = True
    tpg.set_attribute("authentication", auth)
    r.NetworkPortal(tpg, "0.0.0.0", 3260)
    tpgs[name] = tpg
for h in range(len(devs) // 2):
    tpg = tpgs[chap if h % 2 else plain]
    acl = r.NodeACL(tpg, "iqn.2024-01.com.example:ph%03d" % h)
    if h % 2:
        acl.chap_userid = "chapu%03d" % h
        acl.chap_password = "chapPass%03dabcd" % h
    for i in (2 * h, 2 * h + 1):
        so = r.BlockStorageObject("ulvo_vol_%d" % i, devs[i])
        r.LUN(tpg, i, so)
        r.MappedLUN(acl, i, i)
root.save_to_file()
'''
    run(["targetcli", "clearconfig", "confirm=True"])
    r = run(["python3", "-c", code, json.dumps(devs[:n]), PLAIN, CHAP], timeout=3600)
    if r.rc:
        say(r.brief(3000))
    return devs[n]


def wall(argv, input=None, times=2):
    secs = []
    for _ in range(times):
        r = run(argv, input=input, timeout=3600)
        if r.rc or r.err.strip():
            say(r.brief(1500))
        secs.append(r.secs)
    return statistics.median(secs)


def profile_at(n):
    spare = grow(n)
    res = {}
    res["python3 -c pass"] = wall(["python3", "-c", "pass"], times=3)
    res["python3: import rtslib_fb"] = wall(["python3", "-c", "import rtslib_fb"], times=3)
    res["python3: import targetcli's modules"] = wall(
        ["python3", "-c", "import rtslib_fb, configshell_fb, targetcli.ui_root"], times=3)
    res["targetcli pwd (start, UI tree; no save)"] = wall(["targetcli", "pwd"])
    res["targetcli saveconfig (start, UI tree, save)"] = wall(["targetcli", "saveconfig"])
    line = f"/backstores/block create name=prof_y dev={spare}\n"
    undo = "/backstores/block delete prof_y\n"
    tc, ap = [], []
    for _ in range(2):
        r = run(["targetcli"], input=line, timeout=3600)
        tc.append(r.secs)
        run(["targetcli"], input=undo, timeout=3600)
        r = run([APPLIER], input=line, timeout=3600)
        ap.append(r.secs)
        if r.rc or r.err.strip():
            say(r.brief(1500))
        run([APPLIER], input=undo, timeout=3600)
    res["targetcli, one line on stdin (backstore create)"] = statistics.median(tc)
    res["vopa-lio-batch, the same line"] = statistics.median(ap)
    res["vopa-lio-batch, no line (import, root, save)"] = wall([APPLIER], input="")
    r = run(["python3", "-c", PROBE, spare, PLAIN], timeout=3600)
    probe = json.loads(r.out) if r.rc == 0 and r.out.strip() else {"t": [], "objects": 0, "sig": r.brief(1500)}
    for name, secs in zip(PHASES, probe["t"]):
        res[f"in one process: {name}"] = secs
    res["saved configuration, bytes"] = os.path.getsize("/etc/rtslib-fb-target/saveconfig.json")
    return res, probe


def run_profile():
    say("== profile of one target-shell run")
    cols = {}
    notes = []
    for n in (0, 200):
        res, probe = profile_at(n)
        cols[n] = res
        notes.append(f"at {n}: rtslib {probe.get('version')}, save_to_file{probe.get('sig')}, "
                     f"dump {probe.get('objects')} characters; load {read_load()}")
        say(f"  profile at {n} volumes: {res}")
    run(["targetcli", "clearconfig", "confirm=True"])
    with open(OUT + "/profile.md", "w") as f:
        f.write(f"vopa commit {open(SHARE + '/commit').read().strip()}, {os.uname().release}.\n\n")
        f.write("| what | 0 volumes | 200 volumes, 100 hosts, 200 mappings |\n|---|---|---|\n")
        for k in cols[0]:
            a, b = cols[0][k], cols[200].get(k, 0)
            unit = "" if "bytes" in k else " s"
            fa = f"{a:.0f}" if "bytes" in k else f"{a:.2f}"
            fb = f"{b:.0f}" if "bytes" in k else f"{b:.2f}"
            f.write(f"| {k} | {fa}{unit} | {fb}{unit} |\n")
        f.write("\n" + "\n".join(f"- {n}" for n in notes) + "\n")
    say(open(OUT + "/profile.md").read())


def read_load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])
