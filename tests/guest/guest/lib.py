"""Helpers of the guest suite: running programs, the checks' tally, and
independent views of the kernel state (configfs, device-mapper, open-iscsi)."""
import glob
import mmap
import json
import os
import re
import subprocess
import sys
import threading
import time

SHARE = "/mnt/share"
OUT = SHARE + "/out"
CFS = "/sys/kernel/config/target"
REAL_DMSETUP = "/sbin/dmsetup"
PORTAL = "127.0.0.1"
LOG = open(OUT + "/suite.log", "a", buffering=1)


def say(text=""):
    LOG.write(text + "\n")
    try:
        with open("/dev/ttyS0", "w") as tty:
            tty.write(text + "\n")
    except OSError:
        pass


class R:
    def __init__(self, argv, rc, out, err, secs):
        self.argv, self.rc, self.out, self.err, self.secs = argv, rc, out, err, secs

    @property
    def both(self):
        return self.out + self.err

    def brief(self, limit=1500):
        text = f"$ {' '.join(self.argv)} -> {self.rc} ({self.secs:.1f}s)\n"
        if self.out:
            text += "  stdout: " + self.out[-limit:].rstrip().replace("\n", "\n          ") + "\n"
        if self.err:
            text += "  stderr: " + self.err[-limit:].rstrip().replace("\n", "\n          ") + "\n"
        return text


def run(argv, input=None, timeout=300, env=None):
    t = time.monotonic()
    try:
        p = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=timeout, env=env)
        return R(argv, p.returncode, p.stdout, p.stderr, time.monotonic() - t)
    except subprocess.TimeoutExpired as e:
        return R(argv, -9, (e.stdout or b"").decode() if isinstance(e.stdout, bytes) else (e.stdout or ""),
                 "timed out", time.monotonic() - t)
    except OSError as e:
        return R(argv, -1, "", str(e), time.monotonic() - t)


def sh(cmd, **kw):
    return run(["bash", "-c", cmd], **kw)


def vopa(*args, timeout=600):
    r = run(["vopa", *args], timeout=timeout)
    say(r.brief(3000).rstrip())
    return r


def targetcli(*lines, timeout=120):
    return run(["targetcli"], input="".join(l + "\n" for l in lines), timeout=timeout)


class Tally:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.failures = []
        self.scenario = ""

    def check(self, name, ok, detail=""):
        name = f"{self.scenario}: {name}" if self.scenario else name
        if ok:
            self.passed += 1
            say(f"  PASS {name}")
        else:
            self.failed += 1
            self.failures.append(name)
            say(f"  FAIL {name}")
            if detail:
                say("       " + str(detail).rstrip().replace("\n", "\n       "))
        return ok


T = Tally()
check = T.check


# ---- configfs: the kernel target as it is, without targetcli -------------

def read(path, default=None):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def ls(path):
    try:
        return sorted(os.listdir(path))
    except OSError:
        return []


def tpg(target):
    return f"{CFS}/iscsi/{target}/tpgt_1"


def targets():
    return [t for t in ls(CFS + "/iscsi") if t.startswith("iqn.")]


def acls(target):
    return ls(tpg(target) + "/acls")


def _lun_links(base):
    """lun_N directories below base -> the name their one link points at."""
    res = {}
    for d in ls(base):
        m = re.fullmatch(r"lun_(\d+)", d)
        if not m:
            continue
        pointee = None
        for e in ls(f"{base}/{d}"):
            p = f"{base}/{d}/{e}"
            if os.path.islink(p):
                pointee = os.path.basename(os.readlink(p))
        res[int(m.group(1))] = pointee
    return res


def mapped_luns(target, iqn):
    """Mapped LUN number -> the TPG LUN number it points at."""
    res = {}
    for n, pointee in _lun_links(f"{tpg(target)}/acls/{iqn}").items():
        k = re.fullmatch(r"lun_(\d+)", pointee or "")
        res[n] = int(k.group(1)) if k else None
    return res


def tpg_luns(target):
    """TPG LUN number -> backstore name."""
    return _lun_links(tpg(target) + "/lun")


def backstores():
    """Block backstore name -> its device path."""
    res = {}
    for hba in glob.glob(CFS + "/core/iblock_*"):
        for name in ls(hba):
            if os.path.isdir(f"{hba}/{name}") and name not in ("hba_info", "hba_mode"):
                res[name] = read(f"{hba}/{name}/udev_path", "")
    return res


def acl_auth(target, iqn):
    base = f"{tpg(target)}/acls/{iqn}/auth"
    return read(base + "/userid", ""), read(base + "/password", "")


def tpg_attrib(target, name):
    return read(f"{tpg(target)}/attrib/{name}")


def lio_empty():
    return not targets() and not backstores()


# ---- device-mapper, through the real dmsetup -----------------------------

def dm_tables():
    r = run([REAL_DMSETUP, "table"])
    res = {}
    if "No devices found" in r.both:
        return res
    for line in r.out.splitlines():
        name, _, table = line.partition(": ")
        res[name] = table
    return res


def dm_deps(name):
    r = run([REAL_DMSETUP, "deps", name])
    return [(int(a), int(b)) for a, b in re.findall(r"\((\d+), (\d+)\)", r.out)]


def devnum(path):
    st = os.stat(path)
    return (os.major(st.st_rdev), os.minor(st.st_rdev))


def disk(serial):
    return f"/dev/disk/by-id/virtio-{serial}"


# ---- data patterns --------------------------------------------------------

MIB = 1 << 20


def pattern(tag):
    unit = f"VOPA-GUEST-PATTERN {tag} ".encode()
    return (unit * (MIB // len(unit) + 1))[:MIB]


def write_dev(dev, data, offset=0):
    fd = os.open(dev, os.O_WRONLY | os.O_DIRECT)
    try:
        buf = mmap.mmap(-1, len(data))
        buf.write(data)
        os.pwritev(fd, [buf], offset)
        os.fsync(fd)
    finally:
        os.close(fd)


def read_dev(dev, size=MIB, offset=0):
    fd = os.open(dev, os.O_RDONLY | os.O_DIRECT)
    try:
        buf = mmap.mmap(-1, size)
        n = os.preadv(fd, [buf], offset)
        return bytes(buf[:n])
    finally:
        os.close(fd)


# ---- open-iscsi: the initiator inside the guest ---------------------------

def set_initiator(iqn):
    with open("/etc/iscsi/initiatorname.iscsi", "w") as f:
        f.write(f"InitiatorName={iqn}\n")
    run(["systemctl", "restart", "iscsid"])


def logout_all():
    run(["iscsiadm", "-m", "node", "--logoutall=all"], timeout=60)
    run(["iscsiadm", "-m", "node", "-o", "delete"], timeout=60)
    run(["udevadm", "settle"], timeout=60)


def login(target, chap=None, startup=None):
    """chap: None (no CHAP) or (user, password)."""
    run(["iscsiadm", "-m", "discovery", "-t", "st", "-p", PORTAL], timeout=60)
    node = ["iscsiadm", "-m", "node", "-T", target, "-p", PORTAL]
    if chap:
        for k, v in (("authmethod", "CHAP"), ("username", chap[0]), ("password", chap[1])):
            run(node + ["-o", "update", "-n", f"node.session.auth.{k}", "-v", v])
    else:
        run(node + ["-o", "update", "-n", "node.session.auth.authmethod", "-v", "None"])
    if startup:
        run(node + ["-o", "update", "-n", "node.startup", "-v", startup])
    r = run(node + ["--login"], timeout=60)
    run(["udevadm", "settle"], timeout=60)
    return r


def logout(target):
    r = run(["iscsiadm", "-m", "node", "-T", target, "-p", PORTAL, "--logout"], timeout=60)
    run(["udevadm", "settle"], timeout=60)
    return r


def session_luns(target):
    """LUN numbers the initiator sees in its session with the target."""
    run(["udevadm", "settle"], timeout=60)
    r = run(["iscsiadm", "-m", "session", "-P", "3"])
    luns, cur = set(), None
    for line in r.out.splitlines():
        m = re.search(r"Target: (\S+)", line)
        if m:
            cur = m.group(1)
        m = re.search(r"Lun: (\d+)", line)
        if m and cur == target:
            luns.add(int(m.group(1)))
    return luns


def lun_dev(target, lun, wait=20):
    path = f"/dev/disk/by-path/ip-{PORTAL}:3260-iscsi-{target}-lun-{lun}"
    end = time.monotonic() + wait
    while time.monotonic() < end:
        if os.path.exists(path):
            return path
        time.sleep(0.5)
    return None


class Reader(threading.Thread):
    """Reads a block device in a loop until stopped, counting failed reads."""

    def __init__(self, dev):
        super().__init__(daemon=True)
        self.dev, self.ok, self.bad, self.errors = dev, 0, 0, []
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                read_dev(self.dev, 64 << 10, (self.ok % 16) * (64 << 10))
                self.ok += 1
            except OSError as e:
                self.bad += 1
                if len(self.errors) < 5:
                    self.errors.append(str(e))
            time.sleep(0.05)


def db(sql):
    return run(["sqlite3", "/mdata/db/vopa.db", sql]).out.strip()


def kmsg_since(mark):
    r = run(["dmesg"])
    return r.out[mark:]


def saved_config(path="/var/tmp/saved-config.json"):
    """The target configuration as `targetctl save` writes it, without what
    differs from one creation to the next (serial numbers, LUN aliases)."""
    run(["targetctl", "save", path])
    try:
        with open(path) as f:
            cfg = json.load(f)
    except (OSError, ValueError):
        return None
    for so in cfg.get("storage_objects", []):
        so.pop("wwn", None)
    for t in cfg.get("targets", []):
        for tp in t.get("tpgs", []):
            for lun in tp.get("luns", []):
                lun.pop("alias", None)
            for acl in tp.get("node_acls", []):
                for m in acl.get("mapped_luns", []):
                    m.pop("alias", None)
    return json.loads(json.dumps(cfg, sort_keys=True))


def _in_order(conf):
    """A configuration with its lists in one order, to compare two."""
    if isinstance(conf, dict):
        return {k: _in_order(v) for k, v in conf.items()}
    if isinstance(conf, list):
        return sorted((_in_order(v) for v in conf), key=lambda v: json.dumps(v, sort_keys=True))
    return conf


def saved_is_running(path="/etc/rtslib-fb-target/saveconfig.json"):
    """Whether the file the boot restores holds what runs now (as a full
    `targetctl save` writes it, lists in any order); and the two, shortened."""
    fresh = "/var/tmp/running-config.json"
    run(["targetctl", "save", fresh], timeout=3600)
    try:
        with open(path) as f:
            saved = _in_order(json.load(f))
        with open(fresh) as f:
            now = _in_order(json.load(f))
    except (OSError, ValueError) as e:
        return False, str(e)
    return saved == now, json.dumps(saved, sort_keys=True)[:1500] + "\n---\n" + json.dumps(now, sort_keys=True)[:1500]
