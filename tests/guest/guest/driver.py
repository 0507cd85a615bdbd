#!/usr/bin/env python3
"""Guest suite driver: runs in the guest at boot (see image/run-share.sh),
sets the appliance up, runs the scenarios, reboots once for the boot
scenario and has its power cut once for the power-cut scenario, and ends with "N passed, M failed" in out/suite.log and the exit
status in out/status. Every check reads the kernel's state with a tool other
than vopa: configfs, the real dmsetup, iscsiadm, xfs_quota, pdbedit."""
import json
import os
import shutil
import stat
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lib import *  # noqa: F401,F403
import lib

STATE = "/var/lib/vopa-guest"
CONF = "/etc/tarvo/tarvo.toml"
PLAIN = "iqn.2024-01.cn.tarvo:server.withoutchap"
CHAP = "iqn.2024-01.cn.tarvo:server.chap"
H = {  # name -> (IQN, CHAP user, CHAP password)
    "hst1": ("iqn.2024-01.com.example:h1", "", ""),
    "hst2": ("iqn.2024-01.com.example:h2", "chapuser2", "chapPass2024x"),
    "hst3": ("iqn.2024-01.com.example:h3", "", ""),
    "hst5": ("iqn.2024-01.com.example:h5", "chapuser5", "chapPass2025y"),
}
STOCK = {"zorp-bexa": "aes-cbc-plain64", "fenu-cbc": "capi:cbc(aes)-plain64", "fenu-ecb": "capi:ecb(aes)-plain64"}
times = {}


def target_of(host):
    return CHAP if H[host][1] else PLAIN


def pd(i):
    return disk(f"vopa-pd{i}")


def only():
    s = read(SHARE + "/only", "")
    return set(s.split(",")) if s else None


def scenario(name):
    def wrap(fn):
        def run_it(*a):
            sel = only()
            if sel is not None and name not in sel and fn.__name__ not in sel:
                return
            T.scenario = name
            say(f"\n== scenario: {name}")
            t = time.monotonic()
            try:
                fn(*a)
            except Exception:
                check("ran to its end", False, traceback.format_exc())
            times[name] = times.get(name, 0) + time.monotonic() - t
            T.scenario = ""
        return run_it
    return wrap


def expect_error(r, *needles, what="refused"):
    """A refused command: exit 0, an error line, the needles in it."""
    out = r.out
    ok = r.rc == 0 and "错误: " in out and all(n in out for n in needles) and "成功!" not in out
    return check(f"{what}: {' / '.join(needles)}", ok, r.brief())


def expect_ok(r, needle, what):
    return check(what, r.rc == 0 and needle in r.out and "错误" not in r.out, r.brief())


def snapshot():
    st = {"targets": {}, "backstores": backstores(), "dm": {}}
    for t in targets():
        st["targets"][t] = {
            "authentication": tpg_attrib(t, "authentication"),
            "luns": tpg_luns(t),
            "acls": {a: {"mapped": mapped_luns(t, a), "auth": list(acl_auth(t, a))} for a in acls(t)},
        }
    r = run([REAL_DMSETUP, "table", "--showkeys"])
    for line in r.out.splitlines():
        name, _, table = line.partition(": ")
        if name.startswith("ulvo_vol_"):
            st["dm"][name] = table
    return json.loads(json.dumps(st, sort_keys=True))


def nothing_changed(before, what):
    after = snapshot()
    rows = db("select count(*) from tbl_volume") + "/" + db("select count(*) from tbl_host") + "/" + \
        db("select count(*) from tbl_mapping")
    ok = after == before[0] and rows == before[1]
    return check(f"{what}: nothing left behind", ok,
                 f"before {json.dumps(before[0])[:1500]} rows {before[1]}\nafter  {json.dumps(after)[:1500]} rows {rows}")


def baseline():
    rows = db("select count(*) from tbl_volume") + "/" + db("select count(*) from tbl_host") + "/" + \
        db("select count(*) from tbl_mapping")
    return snapshot(), rows


def last_audit():
    return db("select action || '|' || result from tbl_audit_log order by id desc limit 1")


def unit_state(unit):
    r = run(["systemctl", "show", unit, "-p", "ActiveState,Result,ExecMainStatus"])
    return dict(l.split("=", 1) for l in r.out.splitlines() if "=" in l)


def targets_ready(when):
    """Both targets as a rebuild of the empty database leaves them."""
    check(f"both targets exist {when}", sorted(targets()) == sorted([PLAIN, CHAP]), targets())
    check(f"authentication on in the CHAP target only {when}",
          tpg_attrib(CHAP, "authentication") == "1" and tpg_attrib(PLAIN, "authentication") == "0")
    check(f"the targets listen on the portal {when}",
          all(os.path.isdir(f"{tpg(t)}/np/0.0.0.0:3260") for t in (PLAIN, CHAP)),
          [ls(tpg(t) + "/np") for t in (PLAIN, CHAP)])
    check(f"tpg1 enabled {when}", all(read(tpg(t) + "/enable") == "1" for t in (PLAIN, CHAP)))


# ---- set-up ---------------------------------------------------------------

def setup():
    T.scenario = "set-up"
    say("== set-up")
    for tool in ("dmsetup", "fenu"):
        shutil.copy(f"{SHARE}/suite/{tool}", f"/usr/local/sbin/{tool}")
        os.chmod(f"/usr/local/sbin/{tool}", 0o755)
    r = run(["dpkg", "-i", SHARE + "/vopa.deb"])
    check("the package installs", r.rc == 0, r.brief())
    # The postinst runs the boot-time rebuild once: a fresh appliance has its
    # targets before the operator's first command.
    v = unit_state("vopa-rebuild.service")
    check("the installation ran vopa-rebuild.service and it succeeded",
          v.get("ActiveState") == "active" and v.get("Result") == "success" and v.get("ExecMainStatus") == "0", v)
    targets_ready("after the installation")
    # Under emulation one targetcli run takes seconds, and many more on a busy
    # host: the operator of such a machine raises the limit.
    conf = read(CONF, "")
    check("the conffile offers targetcliTimeout", "#targetcliTimeout = 10" in conf)
    with open(CONF, "w") as f:
        f.write(conf.replace("#targetcliTimeout = 10", "targetcliTimeout = 120") + "\n")
    r = run(["systemctl", "is-enabled", "vopa-rebuild.service"])
    check("the package enables vopa-rebuild.service", r.out.strip() == "enabled", r.brief())
    units = run(["systemctl", "list-unit-files", "--no-legend", "rtslib-fb-targetctl.service", "target.service",
                 "iscsid.service", "open-iscsi.service"])
    say("  restore and initiator units in this guest:\n    " + units.out.strip().replace("\n", "\n    "))
    say("  boot: " + run(["systemd-analyze"]).out.strip().replace("\n", " ") + "\n  slowest units:\n    " +
        "\n    ".join(run(["systemd-analyze", "blame"]).out.strip().splitlines()[:6]))
    data = disk("vopa-data")
    r = run(["mkfs.xfs", "-q", "-f", data])
    os.makedirs("/edata", exist_ok=True)
    with open("/etc/fstab", "a") as f:
        f.write(f"{data} /edata xfs uquota 0 0\n")
    r2 = run(["mount", "/edata"])
    check("XFS data file system mounted with uquota", r.rc == 0 and r2.rc == 0 and
          "usrquota" in read("/proc/mounts", ""), r.brief() + r2.brief())
    r = run(["systemctl", "start", "iscsid"])
    check("iscsid runs", r.rc == 0, r.brief())
    # The stock age of the host's Debian 12 (the same package; its binaries
    # need only libc), for the encrypted backups of the restore.
    for tool in ("age", "age-keygen"):
        if not shutil.which(tool) and os.path.exists(f"{SHARE}/{tool}"):
            shutil.copy(f"{SHARE}/{tool}", f"/usr/local/bin/{tool}")
            os.chmod(f"/usr/local/bin/{tool}", 0o755)
    check("age is there", shutil.which("age") is not None and shutil.which("age-keygen") is not None)
    # The stock-shell facts, the applier's comparisons and the benchmark start
    # from an empty target; "first start" makes the targets again.
    run(["targetcli", "clearconfig", "confirm=True"])
    check("no target configuration and no vopa device at start", lio_empty() and not dm_tables())


# ---- scenarios --------------------------------------------------------------

@scenario("first start")
def first_start():
    # The set-up checked what the installation made, then cleared it: without
    # the targets a host create fails; the unit, run again as at the next
    # boot, makes them again from the empty database.
    iqn = "iqn.2024-01.com.example:early"
    r = vopa("host", "create", "-n", "early", "-i", iqn)
    expect_error(r, "创建主机失败", what="host create while the targets are missing")
    check("no host row, no ACL", db("select count(*) from tbl_host") == "0" and not targets())
    check("audit row says failure", last_audit().endswith("失败"), last_audit())
    r = run(["systemctl", "restart", "vopa-rebuild.service"])
    v = unit_state("vopa-rebuild.service")
    check("vopa-rebuild.service on an empty database succeeds",
          r.rc == 0 and v.get("Result") == "success" and v.get("ExecMainStatus") == "0", (r.brief(), v))
    targets_ready("after the unit's run")
    expect_ok(vopa("host", "create", "-n", "early", "-i", iqn), "主机创建成功!", "the first host create works")
    check("its ACL on the plain target", iqn in acls(PLAIN) and iqn not in acls(CHAP), {t: acls(t) for t in targets()})
    check("audit row says success", last_audit().endswith("成功"), last_audit())
    # Later scenarios start with no host.
    expect_ok(vopa("host", "delete", "-n", "early"), "主机删除成功!", "the early host deleted")
    check("no host row, no ACL after the delete", db("select count(*) from tbl_host") == "0" and
          not any(acls(t) for t in targets()), {t: acls(t) for t in targets()})


VOLS = [("vol1", 1, "zorp-bexa"), ("vol2", 2, "fenu-cbc"), ("vol3", 3, "fenu-ecb")]


@scenario("volumes")
def volumes():
    for name, i, alg in VOLS:
        r = vopa("volume", "create", "-n", name, "-v", pd(i), "-a", alg)
        expect_ok(r, "加密卷创建成功!", f"{name} ({alg}) created")
        lun = db(f"select lun from tbl_volume where volume_name='{name}'")
        dm = f"ulvo_vol_{lun}"
        table = dm_tables().get(dm, "")
        tok = table.split()
        phys = devnum(pd(i))
        check(f"{name}: dm-crypt table over its disk with the stock cipher",
              len(tok) >= 8 and tok[2] == "crypt" and tok[3] == STOCK[alg] and tok[6] == f"{phys[0]}:{phys[1]}"
              and tok[1] == run(["blockdev", "--getsz", pd(i)]).out.strip(), table)
        check(f"{name}: dmsetup deps name only its disk", dm_deps(dm) == [phys], dm_deps(dm))
        key = db(f"select key from tbl_volume where volume_name='{name}'")
        keyed = run([REAL_DMSETUP, "table", "--showkeys", dm]).out.split()
        check(f"{name}: the kernel holds the stored 16-byte key",
              len(keyed) > 4 and keyed[4] == key and len(key) == 32)
        check(f"{name}: backstore {dm} over /dev/mapper/{dm}, no LUN yet",
              backstores().get(dm) == f"/dev/mapper/{dm}" and
              all(dm not in tpg_luns(t).values() for t in targets()), backstores())
    r = vopa("volume", "get")
    check("volume get lists the three", r.rc == 0 and all(v in r.out for v, _, _ in VOLS), r.brief())


@scenario("volume failures")
def volume_failures():
    b = baseline()
    expect_error(vopa("volume", "create", "-n", "vol1", "-v", pd(4)), "加密卷名 vol1 已存在", what="duplicate name")
    expect_error(vopa("volume", "create", "-n", "volx", "-v", pd(1)), f"设备 {pd(1)} 已被加密卷 vol1 使用",
                 what="duplicate device")
    nothing_changed(b, "duplicates")
    r = vopa("volume", "create", "-n", "volm", "-v", disk("vopa-data"))
    expect_error(r, "创建加密卷失败", what="a mounted device")
    nothing_changed(b, "mounted device")
    expect_error(vopa("volume", "delete", "-n", "nosuch"), "加密卷 nosuch 不存在", what="delete of a missing volume")
    # A stale backstore with the next volume's name, over the raw disk.
    raw4 = os.path.realpath(pd(4))
    r = targetcli("cd /backstores/block", f"create name=ulvo_vol_4 dev={raw4}")
    check("stale backstore ulvo_vol_4 over the raw disk made", backstores().get("ulvo_vol_4") == raw4, r.brief())
    b = baseline()
    r = vopa("volume", "create", "-n", "vol4", "-v", pd(4))
    # vopa skips the number a leftover holds; the disk itself is held open by
    # the stale backstore, so device-mapper refuses it.
    expect_error(r, "创建加密卷失败", what="a stale backstore over the disk")
    nothing_changed(b, "stale backstore")
    check("the stale backstore still points at the raw disk, not reported as encrypted",
          backstores().get("ulvo_vol_4") == raw4 and "ulvo_vol_4" not in dm_tables())
    targetcli("cd /backstores/block", "delete ulvo_vol_4")


@scenario("hosts")
def hosts():
    for h in ("hst1", "hst2", "hst3"):
        iqn, u, p = H[h]
        args = ["host", "create", "-n", h, "-i", iqn] + (["-u", u, "-p", p] if u else [])
        expect_ok(vopa(*args), "主机创建成功!", f"{h} created")
        t = target_of(h)
        check(f"{h}: ACL on the {'CHAP' if u else 'plain'} target only",
              iqn in acls(t) and iqn not in acls(PLAIN if t == CHAP else CHAP), {x: acls(x) for x in targets()})
        check(f"{h}: credentials in the ACL", acl_auth(t, iqn) == (u, p), acl_auth(t, iqn))
        check(f"{h}: no mapped LUN", mapped_luns(t, iqn) == {}, mapped_luns(t, iqn))


@scenario("host failures")
def host_failures():
    b = baseline()
    expect_error(vopa("host", "create", "-n", "hst4", "-i", H["hst1"][0]), f"IQN {H['hst1'][0]} 已被主机 hst1 使用",
                 what="duplicate IQN")
    expect_error(vopa("host", "create", "-n", "hst1", "-i", "iqn.2024-01.com.example:other"), "插入主机记录失败",
                 what="duplicate name")
    expect_error(vopa("host", "create", "-n", "hst4", "-i", "iqn.2024-01.com.example:h4", "-u", "chapuser4"),
                 "CHAP", what="CHAP user without password")
    expect_error(vopa("host", "delete", "-n", "nosuch"), "主机 nosuch 不存在", what="delete of a missing host")
    expect_error(vopa("host", "deletechap", "-n", "hst1"), "主机未配置CHAP认证，无需删除", what="deletechap without CHAP")
    nothing_changed(b, "host failures")


MAPS = [("vol1", "hst1", 1), ("vol2", "hst2", 2), ("vol3", "hst3", 3)]


@scenario("mappings")
def mappings():
    for vol, host, lun in MAPS:
        expect_ok(vopa("map", "create", "-H", host, "-v", vol), "映射创建成功!", f"{vol} -> {host}")
    for vol, host, lun in MAPS:
        t, iqn = target_of(host), H[host][0]
        check(f"{vol}: TPG LUN {lun} from its backstore on {host}'s target",
              tpg_luns(t).get(lun) == f"ulvo_vol_{lun}", tpg_luns(t))
        check(f"{host}: exactly mapped LUN {lun}", mapped_luns(t, iqn) == {lun: lun}, mapped_luns(t, iqn))
    check("the CHAP target holds only LUN 2, the plain one 1 and 3",
          sorted(tpg_luns(CHAP)) == [2] and sorted(tpg_luns(PLAIN)) == [1, 3])
    b = baseline()
    expect_error(vopa("map", "create", "-H", "hst3", "-v", "vol1"), "加密卷 vol1 已被主机 hst1 映射", what="mapped twice")
    expect_error(vopa("map", "create", "-H", "hst1", "-v", "nosuch"), "加密卷 nosuch 不存在", what="missing volume")
    expect_error(vopa("volume", "delete", "-n", "vol1"), "删除加密卷前需要先删除映射关系", what="delete of a mapped volume")
    expect_error(vopa("host", "delete", "-n", "hst1"), "删除主机前需要先删除映射关系", what="delete of a mapped host")
    expect_error(vopa("host", "deletechap", "-n", "hst2"), "更新主机前需要先删除映射关系", what="deletechap of a mapped host")
    expect_error(vopa("map", "delete", "-v", "nosuch"), "未被映射", what="delete of a missing mapping")
    nothing_changed(b, "mapping failures")
    foreign_luns()


def foreign_luns():
    """TPG LUNs made by hand over a spare raw disk: a new volume skips their
    number, and a host is never given one in place of its volume."""
    raw = os.path.realpath(pd(6))
    n = int(db("select max(lun) from tbl_volume") or 0) + 1
    r = targetcli("cd /backstores/block", f"create name=foreign dev={raw}",
                  f"cd /iscsi/{CHAP}/tpg1/luns", f"create /backstores/block/foreign lun={n} add_mapped_luns=false")
    check(f"foreign TPG LUN {n} on the CHAP target made", tpg_luns(CHAP).get(n) == "foreign", r.brief())
    expect_ok(vopa("volume", "create", "-n", "volf", "-v", pd(5)), "加密卷创建成功!", "volf created")
    m = int(db("select lun from tbl_volume where volume_name = 'volf'") or 0)
    check(f"volf skips the foreign LUN's number {n}", m > n, m)
    r = targetcli(f"cd /iscsi/{PLAIN}/tpg1/luns", f"create /backstores/block/foreign lun={m} add_mapped_luns=false")
    check(f"foreign TPG LUN {m} on the plain target made", tpg_luns(PLAIN).get(m) == "foreign", r.brief())
    b = baseline()
    expect_error(vopa("map", "create", "-H", "hst3", "-v", "volf"), f"LUN {m} 已导出 foreign",
                 what="a foreign TPG LUN at the volume's number")
    nothing_changed(b, "foreign TPG LUN")
    targetcli(f"cd /iscsi/{PLAIN}/tpg1/luns", f"delete {m}", f"cd /iscsi/{CHAP}/tpg1/luns", f"delete {n}",
              "cd /backstores/block", "delete foreign")
    expect_ok(vopa("volume", "delete", "-n", "volf"), "成功", "volf deleted")
    check("the foreign objects are gone again", "foreign" not in backstores() and
          "foreign" not in tpg_luns(PLAIN).values() and "foreign" not in tpg_luns(CHAP).values())


def initiator_round(host, tag, write=True):
    """Logs in as host, checks its LUNs, writes (or only reads) the pattern."""
    iqn, u, p = H[host]
    t = target_of(host)
    lun = {h: l for _, h, l in MAPS}.get(host, 5)
    set_initiator(iqn)
    r = login(t, (u, p) if u else None)
    if not check(f"{host}: logs in{' with CHAP' if u else ''}", r.rc == 0, r.brief()):
        return None
    seen = session_luns(t)
    check(f"{host}: sees exactly its LUN {lun}", seen - {0} == {lun}, seen)
    dev = lun_dev(t, lun)
    if not check(f"{host}: LUN {lun} appears as a disk", dev is not None):
        logout(t)
        return None
    data = pattern(tag)
    if write:
        write_dev(dev, data)
    back = read_dev(dev)
    check(f"{host}: reads back {'what it wrote' if write else 'its data'}", back == data,
          back[:64])
    return dev


@scenario("initiators")
def initiators():
    logout_all()
    for vol, host, lun in MAPS:
        iqn, u, p = H[host]
        t = target_of(host)
        if u:
            set_initiator(iqn)
            r = login(t, None)
            check(f"{host}: login without CHAP refused", r.rc != 0, r.brief())
            logout(t)
            r = login(t, (u, "wrongPass1234"))
            check(f"{host}: login with a wrong CHAP password refused", r.rc != 0, r.brief())
            logout(t)
        if initiator_round(host, f"{host}-{vol}"):
            raw = read_dev(pd(lun))
            check(f"{host}: the raw disk of {vol} does not hold the pattern", b"VOPA-GUEST-PATTERN" not in raw)
            check(f"{host}: the raw disk of {vol} holds ciphertext, not zeros", raw.count(0) < len(raw) // 2)
        logout(t)
    logout_all()


@scenario("wipe and rebuild")
def wipe_and_rebuild():
    logout_all()
    before = snapshot()
    r = run(["targetcli", "clearconfig", "confirm=True"])
    r2 = run([REAL_DMSETUP, "remove_all"])
    check("wiped: no target object, no device-mapper device", lio_empty() and not dm_tables(), r.brief() + r2.brief())
    r = vopa("rebuild")
    check("rebuild after a wipe exits 0 without an error", r.rc == 0 and "错误" not in r.out, r.brief())
    after = snapshot()
    check("targets, ACLs, CHAP, LUNs, mapped LUNs, backstores and tables as before", after == before,
          f"before {json.dumps(before)[:2000]}\nafter  {json.dumps(after)[:2000]}")
    for vol, host, lun in MAPS:
        initiator_round(host, f"{host}-{vol}", write=False)
        logout(target_of(host))
    logout_all()


@scenario("rebuild under reads")
def rebuild_under_reads():
    before = snapshot()
    dev = initiator_round("hst1", "hst1-vol1", write=False)
    if not dev:
        return
    mark = len(run(["dmesg"]).out)
    reader = Reader(dev)
    reader.start()
    time.sleep(1)
    r = vopa("rebuild")
    time.sleep(1)
    reader.stop.set()
    reader.join()
    check("intact rebuild exits 0 without an error", r.rc == 0 and "错误" not in r.out, r.brief())
    check(f"the initiator lost no read ({reader.ok} good, {reader.bad} failed)", reader.bad == 0 and reader.ok > 0,
          "\n".join(reader.errors) + "\n" + kmsg_since(mark)[-1500:])
    created = [l for l in r.out.splitlines() if any(k in l for k in (
        "已创建 dmsetup 设备", "已创建 backstore", "已创建 ACL", "已创建 mapped_lun", "已设置 CHAP"))]
    check("intact rebuild reports nothing created", not created, "\n".join(created))
    check("intact rebuild changed nothing", snapshot() == before)
    logout_all()


@scenario("identity")
def identity():
    """Objects judged by what they are: a leftover mapped LUN of another
    host goes before a mapping, and a device over the wrong disk and key is
    replaced by the rebuild, its table kept root-only."""
    logout_all()
    # An interrupted `map create vol3 -H hst1` left hst1 reaching vol3.
    expect_ok(vopa("map", "delete", "-v", "vol3"), "映射删除成功!", "vol3 unmapped")
    i1, i3 = H["hst1"][0], H["hst3"][0]
    r = targetcli(f"cd /iscsi/{PLAIN}/tpg1/luns", "create /backstores/block/ulvo_vol_3 lun=3 add_mapped_luns=false",
                  f"cd /iscsi/{PLAIN}/tpg1/acls/{i1}", "create mapped_lun=3 tpg_lun_or_backstore=3")
    check("hst1's leftover mapped LUN 3 made", mapped_luns(PLAIN, i1) == {1: 1, 3: 3}, r.brief())
    r = vopa("map", "create", "-H", "hst3", "-v", "vol3")
    check("vol3 -> hst3 mapped, the leftover named", r.rc == 0 and "映射创建成功!" in r.out and
          "已删除多余的LUN映射" in r.out, r.brief())
    check("hst1 reaches only its own LUN again", mapped_luns(PLAIN, i1) == {1: 1}, mapped_luns(PLAIN, i1))
    check("hst3 reaches vol3", mapped_luns(PLAIN, i3) == {3: 3}, mapped_luns(PLAIN, i3))
    initiator_round("hst1", "hst1-vol1", write=False)
    logout(PLAIN)
    initiator_round("hst3", "hst3-vol3", write=False)
    logout_all()

    # ulvo_vol_3 loaded with another key over the spare disk while exported.
    spare = os.path.realpath(pd(6))
    sectors = int(read(f"/sys/dev/block/{devnum(spare)[0]}:{devnum(spare)[1]}/size", "0"))
    wrong_key = "00112233445566778899aabbccddeeff"
    r = sh(f"{REAL_DMSETUP} suspend ulvo_vol_3 && {REAL_DMSETUP} reload ulvo_vol_3 --table "
           f"'0 {sectors} crypt aes-cbc-plain64 {wrong_key} 0 {spare} 0' && {REAL_DMSETUP} resume ulvo_vol_3")
    check("ulvo_vol_3 now over the spare disk", r.rc == 0 and f"{devnum(spare)[0]}:{devnum(spare)[1]}" in
          dm_tables().get("ulvo_vol_3", ""), r.brief())
    r = vopa("rebuild", "--dry-run")
    check("dry run: exit 2, the wrong device named", r.rc == 2 and "dmsetup 设备 ulvo_vol_3 与数据库不符" in r.out,
          r.brief())
    r = vopa("rebuild")
    check("rebuild replaces the wrong device: exit 0", r.rc == 0 and "错误" not in r.out, r.brief())
    key = db("select lower(key) from tbl_volume where volume_name = 'vol3'")
    table = run([REAL_DMSETUP, "table", "--showkeys", "ulvo_vol_3"]).out
    d3 = devnum(os.path.realpath(pd(3)))
    check("ulvo_vol_3 is vol3's again: its disk and key", f" {d3[0]}:{d3[1]} " in table and key in table.lower(),
          table.replace(key, "KEY"))
    kept = [os.path.join("/mdata/db/kept-keys", f) for f in ls("/mdata/db/kept-keys")]
    check("the wrong table is kept, owner-only", any(wrong_key in read(f, "") for f in kept) and
          all(stat.S_IMODE(os.stat(f).st_mode) == 0o600 for f in kept) and
          stat.S_IMODE(os.stat("/mdata/db/kept-keys").st_mode) == 0o700, kept)
    check("hst3 reaches vol3 again", mapped_luns(PLAIN, i3) == {3: 3}, mapped_luns(PLAIN, i3))
    initiator_round("hst3", "hst3-vol3", write=False)
    logout_all()
    r = vopa("rebuild", "--dry-run")
    check("dry run afterwards: exit 0", r.rc == 0, r.brief())
    lun_above_255()


def lun_above_255():
    """A volume whose LUN is above 255 (the most an ACL may hold) maps as
    the lowest free number of its host, and the host reads and writes it."""
    expect_ok(vopa("volume", "create", "-n", "volx", "-v", pd(5)), "加密卷创建成功!", "volx created")
    old = int(db("select lun from tbl_volume where volume_name = 'volx'") or 0)
    # The row moved to LUN 300 directly; the rebuild makes its device anew
    # and keeps the old device's table before it goes.
    db("update tbl_volume set lun = 300 where volume_name = 'volx'")
    r = vopa("rebuild")
    check("rebuild moves volx to LUN 300", r.rc == 0 and "ulvo_vol_300" in dm_tables() and
          f"ulvo_vol_{old}" not in dm_tables(), r.brief())
    i1 = H["hst1"][0]
    r = vopa("map", "create", "-H", "hst1", "-v", "volx", "-o", "json")
    lun = json.loads(r.out or "{}").get("result", {}).get("lun") if r.rc == 0 else None
    check("volx -> hst1 as mapped LUN 0", r.rc == 0 and lun == 0, r.brief())
    check("hst1's ACL maps 0 -> TPG LUN 300 beside its own LUN 1",
          mapped_luns(PLAIN, i1) == {0: 300, 1: 1} and tpg_luns(PLAIN).get(300) == "ulvo_vol_300", mapped_luns(PLAIN, i1))
    set_initiator(i1)
    r = login(PLAIN)
    if check("hst1 logs in", r.rc == 0, r.brief()):
        dev = lun_dev(PLAIN, 0)
        if check("volx appears to hst1 as LUN 0", dev is not None):
            data = pattern("hst1-volx")
            write_dev(dev, data)
            check("hst1 reads back what it wrote to volx", read_dev(dev) == data)
    logout_all()
    r = vopa("rebuild", "--dry-run")
    check("dry run with LUN 300 mapped: exit 0", r.rc == 0, r.brief())
    expect_ok(vopa("map", "delete", "-v", "volx"), "映射删除成功!", "volx unmapped")
    check("hst1 keeps only its own LUN", mapped_luns(PLAIN, i1) == {1: 1}, mapped_luns(PLAIN, i1))
    expect_ok(vopa("volume", "delete", "-n", "volx"), "加密卷删除成功!", "volx deleted")


@scenario("NAS users")
def nas_users():
    r = vopa("user", "create", "--name", "alice01", "--pwd", "Passw0rd123", "--quota", "1")
    expect_ok(r, "用户创建成功!", "alice01 created")
    suid = db("select suid from tbl_user where name='alice01'")
    check("SUID 500", suid == "500", suid)
    acct = f"user{suid}"
    pw = run(["getent", "passwd", acct]).out.split(":")
    check(f"Unix account {acct} with uid {suid}, no login", len(pw) > 6 and pw[2] == suid and
          ("nologin" in pw[6] or "false" in pw[6]), pw)
    q = run(["xfs_quota", "-x", "-c", f"quota -N -u -b -v {suid}", "/edata"])
    qr = run(["xfs_quota", "-x", "-c", "report -u -b -N -n", "/edata"])
    hard = [l.split() for l in qr.out.splitlines() if l.split() and l.split()[0] == f"#{suid}"]
    check("XFS user quota of 1 GiB", hard and hard[0][3] == str(1 << 20), qr.brief() + q.brief())
    cdir = f"/edata/cipher/{acct}"
    st = os.stat(cdir) if os.path.isdir(cdir) else None
    check("cipher directory 0700 owned by the SUID",
          st is not None and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == int(suid), cdir)
    check("plain directory and the cipher link",
          os.path.isdir(f"/mdata/edata/plain/{acct}") and os.path.realpath(f"/mdata/edata/cipher/{acct}") ==
          os.path.realpath(cdir))
    r = run(["pdbedit", "-v", "-u", acct])
    flags = [l for l in r.out.splitlines() if "Account Flags" in l]
    check("enabled Samba account", flags and "[U " in flags[0] and "D" not in flags[0].split("[")[1], r.brief())
    expect_ok(vopa("user", "create", "--name", "bob0001", "--pwd", "Passw0rd456", "--quota", "2"), "用户创建成功!",
              "bob0001 created")
    check("second SUID 501", db("select suid from tbl_user where name='bob0001'") == "501")
    before = db("select count(*) from tbl_user")
    expect_error(vopa("user", "create", "--name", "alice01", "--pwd", "Passw0rd789", "--quota", "1"),
                 "用户 alice01 已存在", what="duplicate user")
    check("no user row added", db("select count(*) from tbl_user") == before)
    expect_error(vopa("user", "delete", "-n", "nosuch"), "用户 nosuch 不存在", what="delete of a missing user")
    for name, s in (("alice01", "500"), ("bob0001", "501")):
        expect_ok(vopa("user", "delete", "-n", name), "用户删除成功!", f"{name} deleted")
        a = f"user{s}"
        check(f"{name}: directories removed", not os.path.exists(f"/edata/cipher/{a}") and
              not os.path.lexists(f"/mdata/edata/cipher/{a}") and not os.path.exists(f"/mdata/edata/plain/{a}"))
        r = run(["pdbedit", "-v", "-u", a])
        flags = [l for l in r.out.splitlines() if "Account Flags" in l]
        check(f"{name}: Samba account disabled", flags and "D" in flags[0].split("[")[1], r.brief())
    check("no user rows left", db("select count(*) from tbl_user") == "0")


@scenario("restore")
def restore():
    """The way back after a new system disk: the backup, a bare system, the
    package again, the backup in place, a rebuild; the data is read back."""
    logout_all()
    before = snapshot()
    rows_sql = ("select 'v|' || volume_name || '|' || lun || '|' || device || '|' || key || '|' || algorithm "
                "from tbl_volume union all select 'h|' || hostname || '|' || iqn || '|' || "
                "ifnull(chap_username, '') || '|' || ifnull(chap_password, '') from tbl_host union all "
                "select 'm|' || volume_name || '|' || hostname from tbl_mapping order by 1")
    rows = db(rows_sql)
    r = vopa("rebuild", "--dry-run")
    check("dry run on the intact appliance: exit 0, nothing to change", r.rc == 0 and
          "将创建 0 个, 将删除 0 个, 将设置 0 个" in r.out, r.brief())
    # A NAS user with a file in its box, on the data file system that survives.
    expect_ok(vopa("user", "create", "--name", "carol01", "--pwd", "Passw0rd321", "--quota", "1"), "用户创建成功!",
              "carol01 created")
    suid = db("select suid from tbl_user where name='carol01'")
    acct = f"user{suid}"
    box = f"/edata/cipher/{acct}"
    with open(f"{box}/letter", "w") as f:
        f.write("carol's data\n")
    os.chown(f"{box}/letter", int(suid), int(suid))
    rows_sql = rows_sql.replace(" order by 1", " union all select 'u|' || name || '|' || suid || '|' || bquota || "
                                "'|' || sig from tbl_user order by 1")
    rows = db(rows_sql)

    # Off the box, encrypted to two operators; the appliance never holds their keys.
    shutil.rmtree("/var/tmp/offbox", ignore_errors=True)
    os.makedirs("/var/tmp/offbox")
    keys = []
    for who in ("op1", "op2"):
        r = run(["age-keygen", "-o", f"/var/tmp/offbox/{who}.key"])
        keys.append((f"/var/tmp/offbox/{who}.key", run(["age-keygen", "-y", f"/var/tmp/offbox/{who}.key"]).out.strip()))
    sealed = "/var/tmp/offbox/vopa.db.age"
    r = vopa("-o", "json", "backup", "-f", sealed, "-r", keys[0][1], "-r", keys[1][1])
    doc = json.loads(r.out or "{}")
    check("encrypted backup taken to both recipients", r.rc == 0 and doc.get("result", {}).get("encrypted") is True and
          doc["result"]["recipients"] == [keys[0][1], keys[1][1]], r.brief())
    head = open(sealed, "rb").read() if os.path.exists(sealed) else b""
    key1 = db("select key from tbl_volume order by lun limit 1")
    check("the backup is an age file, owner-only, without the database in clear",
          head.startswith(b"age-encryption.org/v1\n") and b"SQLite format 3" not in head and
          len(key1) >= 32 and key1.encode() not in head and stat.S_IMODE(os.stat(sealed).st_mode) == 0o600,
          (head[:40], len(key1), oct(os.stat(sealed).st_mode)))
    for i, (keyfile, _) in enumerate(keys):
        plain = f"/var/tmp/offbox/check{i}.db"
        r = run(["age", "-d", "-i", keyfile, "-o", plain, sealed])
        ok = run(["sqlite3", plain, "pragma integrity_check"]).out.strip()
        same = run(["sqlite3", plain, rows_sql]).out.strip()
        check(f"operator {i + 1} decrypts it with the stock age: intact, every row",
              r.rc == 0 and ok == "ok" and same == rows, r.brief())
        os.remove(plain)
    # Samba's password digests are not in vopa's database: kept beside it, sealed alike.
    samba = "/var/tmp/offbox/samba.tar.age"
    r = sh(f"tar -C / -cf - var/lib/samba/private/passdb.tdb var/lib/samba/private/secrets.tdb etc/samba/smb.conf "
           f"| age -r {keys[0][1]} > {samba}")
    check("Samba's files kept, encrypted", r.rc == 0 and os.path.getsize(samba) > 0, r.brief())

    # A new system disk: no target configuration, no devices, no vopa, no database.
    # As arguments: a script would run where the shell's last session left it.
    r = run(["targetcli", "clearconfig", "confirm=True"])
    for name in list(dm_tables()):
        run([REAL_DMSETUP, "remove", name])
    saved = "/etc/rtslib-fb-target"  # the saved configuration and its backups
    for f in os.listdir(saved) if os.path.isdir(saved) else []:
        p = os.path.join(saved, f)
        shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
    r2 = run(["dpkg", "--purge", "vopa"])
    shutil.rmtree("/mdata/db", ignore_errors=True)
    # The system disk's part of the NAS user: account, group, links, plain
    # directory, Samba's files; the quota as a fresh file system would have it.
    run(["userdel", acct])
    run(["groupdel", acct])
    shutil.rmtree("/mdata/edata", ignore_errors=True)
    os.remove("/var/lib/samba/private/passdb.tdb")
    run(["xfs_quota", "-x", "-c", f"limit -u bhard=0 {suid}", "/edata"])
    check("bare: no target object, no device, no package, no database, no Unix account",
          lio_empty() and not dm_tables() and r2.rc == 0 and not os.path.exists("/usr/sbin/vopa") and
          not os.path.exists("/mdata/db") and run(["getent", "passwd", acct]).rc != 0, r.brief() + r2.brief())

    r = run(["dpkg", "-i", SHARE + "/vopa.deb"])
    check("the package installs again", r.rc == 0, r.brief())
    conf = read(CONF, "")
    with open(CONF, "w") as f:
        f.write(conf.replace("#targetcliTimeout = 10", "targetcliTimeout = 120") + "\n")
    # As docs/operations.md says: decrypted with an operator's key, in place
    # owner-only, then a rebuild.
    copy = "/var/tmp/offbox/vopa.db"
    r = run(["age", "-d", "-i", keys[1][0], "-o", copy, sealed])
    r2 = sh(f"install -d -m 0755 /mdata/db && rm -f /mdata/db/vopa.db-journal && "
            f"install -m 0600 {copy} /mdata/db/vopa.db && rm {copy}")
    check("the backup is decrypted and in place", r.rc == 0 and r2.rc == 0, r.brief() + r2.brief())
    r = vopa("rebuild", "--dry-run")
    check("dry run before the rebuild: exit 2, the volumes' devices to make",
          r.rc == 2 and "将创建 dmsetup 设备: ulvo_vol_1" in r.out, r.brief())
    r = vopa("rebuild")
    check("rebuild from the restored database exits 0 without an error", r.rc == 0 and "错误" not in r.out, r.brief())
    after = snapshot()
    check("targets, ACLs, CHAP, LUNs, mapped LUNs, backstores and tables as before", after == before,
          f"before {json.dumps(before)[:2000]}\nafter  {json.dumps(after)[:2000]}")
    check("the same rows as before", db(rows_sql) == rows)
    for vol, host, lun in MAPS:
        initiator_round(host, f"{host}-{vol}", write=False)
        logout(target_of(host))
    logout_all()
    r = vopa("rebuild", "--dry-run")
    check("dry run afterwards: exit 0", r.rc == 0, r.brief())

    # The NAS user: Samba's files back, then what the database knows of it.
    r = sh(f"age -d -i {keys[0][0]} {samba} | tar -C / -xf -")
    check("Samba's files decrypted back in place", r.rc == 0, r.brief())
    r = vopa("user", "restore")
    check("user restore makes the account, the links and the plain directory",
          r.rc == 0 and f"已恢复 系统账户 {acct}" in r.out and f"/mdata/edata/cipher/{acct}" in r.out, r.brief())
    pw = run(["getent", "passwd", acct]).out.split(":")
    check(f"Unix account {acct} with uid {suid}, no login", len(pw) > 6 and pw[2] == suid and "nologin" in pw[6], pw)
    st = os.stat(box)
    check("the box kept its file, 0700 and owned by the SUID",
          read(f"{box}/letter", "") == "carol's data" and stat.S_IMODE(st.st_mode) == 0o700 and
          st.st_uid == int(suid) and os.stat(f"{box}/letter").st_uid == int(suid))
    check("plain directory and the cipher link",
          os.path.isdir(f"/mdata/edata/plain/{acct}") and
          os.path.realpath(f"/mdata/edata/cipher/{acct}") == os.path.realpath(box))
    qr = run(["xfs_quota", "-x", "-c", "report -u -b -N -n", "/edata"])
    hard = [l.split() for l in qr.out.splitlines() if l.split() and l.split()[0] == f"#{suid}"]
    check("XFS user quota of 1 GiB again", hard and hard[0][3] == str(1 << 20), qr.brief())
    r = run(["pdbedit", "-v", "-u", acct])
    flags = [l for l in r.out.splitlines() if "Account Flags" in l]
    check("the Samba account is back with passdb.tdb, enabled",
          flags and "[U " in flags[0] and "D" not in flags[0].split("[")[1], r.brief())
    r = vopa("user", "restore")
    check("a second user restore finds the user whole", r.rc == 0 and "完好" in r.out, r.brief())
    expect_ok(vopa("user", "delete", "-n", "carol01"), "用户删除成功!", "carol01 deleted")


@scenario("teardown")
def teardown():
    for vol, host, lun in MAPS:
        expect_ok(vopa("map", "delete", "-v", vol), "映射删除成功!", f"{vol} unmapped")
    check("no LUN and no mapped LUN left",
          all(tpg_luns(t) == {} and all(mapped_luns(t, a) == {} for a in acls(t)) for t in targets()))
    expect_ok(vopa("host", "deletechap", "-n", "hst2"), "删除主机CHAP信息成功!", "hst2 loses CHAP")
    check("hst2's ACL moved to the plain target without credentials",
          H["hst2"][0] in acls(PLAIN) and H["hst2"][0] not in acls(CHAP) and acl_auth(PLAIN, H["hst2"][0]) == ("", ""))
    for h in ("hst1", "hst2", "hst3"):
        expect_ok(vopa("host", "delete", "-n", h), "主机删除成功!", f"{h} deleted")
    for vol, _, _ in VOLS:
        expect_ok(vopa("volume", "delete", "-n", vol), "加密卷删除成功!", f"{vol} deleted")
    check("targetcli holds the two empty targets only",
          sorted(targets()) == sorted([PLAIN, CHAP]) and all(acls(t) == [] and tpg_luns(t) == {} for t in targets())
          and backstores() == {}, snapshot())
    check("no vopa device-mapper device left", not dm_tables(), dm_tables())
    check("no rows left", db("select count(*) from tbl_volume") + db("select count(*) from tbl_host") +
          db("select count(*) from tbl_mapping") == "000")


@scenario("apply")
def apply_state():
    """One `vopa apply` makes a small appliance from nothing; the initiators
    read and write their volumes; the same file again writes nothing; an
    empty file with --prune-volumes takes it all away (keys kept)."""
    want = {"volumes": [{"name": "vol1", "device": pd(1), "algorithm": "zorp-bexa"},
                        {"name": "vol2", "device": pd(2), "algorithm": "fenu-cbc"}],
            "hosts": [{"name": "hst1", "iqn": H["hst1"][0]},
                      {"name": "hst2", "iqn": H["hst2"][0], "chap_username": H["hst2"][1]}],
            "mappings": [{"volume": "vol1", "host": "hst1"}, {"volume": "vol2", "host": "hst2"}]}
    path, secrets = "/var/tmp/apply.json", "/var/tmp/apply.secrets"
    with open(path, "w") as f:
        json.dump(want, f)
    fd = os.open(secrets, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, f"hst2: {H['hst2'][2]}\n".encode())
    os.close(fd)
    audits = db("select count(*) from tbl_audit_log")
    r = vopa("apply", "-f", path, "--dry-run")
    check("dry run on the empty appliance: exit 2", r.rc == 2, r.brief())
    r = vopa("-o", "json", "apply", "-f", path, "--secrets", secrets)
    doc = json.loads(r.out or "{}")
    check("one apply made everything", r.rc == 0 and doc.get("ok") and doc["result"]["summary"]["create"] == 6,
          r.brief())
    check("vol1 and vol2 on their own devices",
          "%d:%d" % devnum(pd(1)) in dm_tables().get("ulvo_vol_1", "") and
          "%d:%d" % devnum(pd(2)) in dm_tables().get("ulvo_vol_2", ""), dm_tables())
    check("hst1 maps vol1 on the plain target, hst2 vol2 on the CHAP target",
          mapped_luns(PLAIN, H["hst1"][0]) == {1: 1} and mapped_luns(CHAP, H["hst2"][0]) == {2: 2}
          and tpg_luns(PLAIN) == {1: "ulvo_vol_1"} and tpg_luns(CHAP) == {2: "ulvo_vol_2"})
    check("hst2's CHAP set from the secrets file", acl_auth(CHAP, H["hst2"][0]) == (H["hst2"][1], H["hst2"][2]))
    check("one audit row per object", int(db("select count(*) from tbl_audit_log")) == int(audits) + 6)
    check("the password is in no output", H["hst2"][2] not in r.out + r.err)
    ok, _ = saved_is_running()
    check("the saved configuration holds what runs", ok)
    logout_all()
    for host in ("hst1", "hst2"):
        if initiator_round(host, f"apply-{host}"):
            logout(target_of(host))
    logout_all()

    before = (snapshot(), saved_config(), os.stat("/etc/rtslib-fb-target/saveconfig.json").st_mtime_ns,
              db("select count(*) from tbl_audit_log"))
    r = vopa("-o", "json", "apply", "-f", path)
    doc = json.loads(r.out or "{}")
    check("the same file again: nothing to do", r.rc == 0 and doc.get("result", {}).get("changed") is False, r.brief())
    after = (snapshot(), saved_config(), os.stat("/etc/rtslib-fb-target/saveconfig.json").st_mtime_ns,
             db("select count(*) from tbl_audit_log"))
    check("... and nothing written: target, devices, saved file, audit", after == before)
    r = vopa("apply", "-f", path, "--dry-run")
    check("dry run afterwards: exit 0", r.rc == 0, r.brief())
    r = vopa("rebuild", "--dry-run")
    check("rebuild dry run afterwards: exit 0", r.rc == 0, r.brief())

    with open(path, "w") as f:
        json.dump({"volumes": [], "hosts": [], "mappings": []}, f)
    r = vopa("-o", "json", "apply", "-f", path, "--prune-volumes")
    doc = json.loads(r.out or "{}")
    check("an empty file with --prune-volumes removed all six", r.rc == 0 and doc["result"]["summary"]["remove"] == 6,
          r.brief())
    kept = [o.get("key_file", "") for o in doc.get("result", {}).get("objects", []) if o["kind"] == "volume"]
    check("each removed volume's key kept root-only",
          len(kept) == 2 and all(k and stat.S_IMODE(os.stat(k).st_mode) == 0o600 for k in kept), kept)
    check("the two empty targets only, no device, no row",
          all(acls(t) == [] and tpg_luns(t) == {} for t in targets()) and backstores() == {} and not dm_tables()
          and db("select count(*) from tbl_volume") + db("select count(*) from tbl_host") == "00")


@scenario("reboot")
def reboot_prepare():
    expect_ok(vopa("volume", "create", "-n", "vol5", "-v", pd(5)), "加密卷创建成功!", "vol5 created")
    iqn, u, p = H["hst5"]
    expect_ok(vopa("host", "create", "-n", "hst5", "-i", iqn, "-u", u, "-p", p), "主机创建成功!", "hst5 created")
    expect_ok(vopa("map", "create", "-H", "hst5", "-v", "vol5"), "映射创建成功!", "vol5 -> hst5")
    set_initiator(iqn)
    r = login(CHAP, (u, p), startup="automatic")
    check("hst5 logs in (node.startup automatic)", r.rc == 0, r.brief())
    # The volume's LUN is the smallest number free: after the teardown, 1.
    lun = int(db("select lun from tbl_volume where volume_name = 'vol5'") or 0)
    dev = lun_dev(CHAP, lun)
    if check(f"hst5 sees LUN {lun}", dev is not None):
        write_dev(dev, pattern("hst5-vol5"))
    os.makedirs(STATE, exist_ok=True)
    with open(STATE + "/before-reboot.json", "w") as f:
        json.dump(snapshot(), f)
    # As on a machine that booted with node records: the initiator's unit is
    # active, so shutdown logs the session out before the target goes. (Its
    # condition kept it off at this boot; a session left to a vanished target
    # holds the shutdown for the 120 s replacement timeout.)
    r = run(["systemctl", "start", "open-iscsi.service"])
    check("open-iscsi.service active for the shutdown", r.rc == 0, r.brief())


@scenario("reboot")
def reboot_check():
    def show(unit):
        r = run(["systemctl", "show", unit, "-p", "Result,ExecMainStatus,ActiveState,"
                 "ExecMainStartTimestampMonotonic,ExecMainExitTimestampMonotonic,ActiveEnterTimestampMonotonic"])
        return dict(l.split("=", 1) for l in r.out.splitlines() if "=" in l)
    v = show("vopa-rebuild.service")
    say("  journal of vopa-rebuild.service:\n    " +
        run(["journalctl", "-b", "-u", "vopa-rebuild.service", "--no-pager", "-o", "cat"]).out.strip()
        .replace("\n", "\n    ")[-4000:])
    check("vopa-rebuild.service ran at boot and succeeded",
          v.get("Result") == "success" and v.get("ExecMainStatus") == "0" and v.get("ActiveState") == "active", v)
    restore = show("rtslib-fb-targetctl.service")
    start = int(v.get("ExecMainStartTimestampMonotonic", "0"))
    check("it started after the target's own restore had finished",
          0 < int(restore.get("ActiveEnterTimestampMonotonic", "0")) <= start, (restore, v))
    done = int(v.get("ExecMainExitTimestampMonotonic", "0"))
    for unit in ("iscsid.service", "open-iscsi.service"):
        s = show(unit)
        st = int(s.get("ExecMainStartTimestampMonotonic", "0"))
        check(f"{unit} started after it had finished", st == 0 or st >= done, (s, v))
    with open(STATE + "/before-reboot.json") as f:
        before = json.load(f)
    check("target and device-mapper state as before the reboot", snapshot() == before,
          f"before {json.dumps(before)[:1500]}\nafter  {json.dumps(snapshot())[:1500]}")
    seen = session_luns(CHAP)
    lun = int(db("select lun from tbl_volume where volume_name = 'vol5'") or 0)
    check(f"the initiator logged in by itself and sees LUN {lun} of vol5", lun in seen,
          run(["iscsiadm", "-m", "session"]).brief())
    dev = lun_dev(CHAP, lun)
    check("it reads its data again", dev is not None and read_dev(dev) == pattern("hst5-vol5"))


# ---- power cut ------------------------------------------------------------------
# What vopa reported done must be on the disk when the power goes right after
# the command: the host kills qemu (no flush, no shutdown) and boots again.
# Everything the driver keeps across the cut goes to the host's share, never
# to the guest's disk, so the driver syncs nothing vopa did not sync itself.

CUT = OUT + "/power-cut.json"
PC = {"hst6": "iqn.2024-01.com.example:h6", "hst7": "iqn.2024-01.com.example:h7"}


def selected(name):
    sel = only()
    return sel is None or name in sel


@scenario("power cut")
def power_cut_prepare():
    t = time.monotonic()
    if not targets():  # run without the scenarios before it
        vopa("rebuild")
    expect_ok(vopa("host", "create", "-n", "hst7", "-i", PC["hst7"]), "主机创建成功!", "hst7 created")
    created = vopa("host", "create", "-n", "hst6", "-i", PC["hst6"])
    deleted = vopa("-o", "json", "host", "delete", "-n", "hst7")
    expect_ok(created, "主机创建成功!", "hst6 created, reported")
    check("hst7 deleted, reported as a JSON document with ok true",
          deleted.rc == 0 and '"ok":true' in deleted.out, deleted.brief())
    times["power cut"] = times.get("power cut", 0) + time.monotonic() - t
    with open(CUT, "w") as f:
        json.dump({"passed": T.passed, "failed": T.failed, "failures": T.failures, "times": times,
                   "cut_at": time.time()}, f)
    say("== cutting the power")
    with open(OUT + "/cut-request", "w"):
        pass
    time.sleep(120)
    check("the host cut the power", False)


@scenario("power cut")
def power_cut_check(cut_at):
    say(f"  booted {time.time() - cut_at:.0f} s after the cut; " +
        run(["systemd-analyze"]).out.strip().replace("\n", " "))
    r = run(["systemctl", "show", "vopa-rebuild.service", "-p", "Result,ExecMainStatus"])
    v = dict(l.split("=", 1) for l in r.out.splitlines() if "=" in l)
    check("vopa-rebuild.service brought the appliance back", v.get("Result") == "success" and
          v.get("ExecMainStatus") == "0",
          run(["journalctl", "-b", "-u", "vopa-rebuild.service", "--no-pager", "-o", "cat"]).out[-3000:])
    check("the database passes integrity_check", db("PRAGMA integrity_check") == "ok", db("PRAGMA integrity_check"))
    check("no journal left beside the database", not os.path.exists("/mdata/db/vopa.db-journal"))
    check("hst6's row is there, hst7's is gone",
          db("select group_concat(hostname) from tbl_host where hostname in ('hst6', 'hst7')") == "hst6",
          db("select hostname, iqn from tbl_host"))
    audit = db("select action || '|' || target || '|' || result from tbl_audit_log order by id desc limit 2")
    check("both audit rows are there, the delete's last", audit.splitlines() == ["主机删除|hst7|成功", "主机创建|hst6|成功"],
          audit)
    # Every ACL as its row says, nothing more: the rebuild made hst6's again.
    rows = db("select iqn || '|' || (coalesce(chap_username, '') != '') from tbl_host").splitlines()
    want = {PLAIN: sorted(l.split("|")[0].lower() for l in rows if l.endswith("|0")),
            CHAP: sorted(l.split("|")[0].lower() for l in rows if l.endswith("|1"))}
    have = {t: sorted(a.lower() for a in acls(t)) for t in (PLAIN, CHAP)}
    check("the targets' ACLs are exactly the host rows' (hst6's made at boot, hst7's not)",
          have == want and PC["hst6"] in have[PLAIN], (have, want))


# ---- main ---------------------------------------------------------------------

def finish():
    for name, secs in times.items():
        say(f"  time {name}: {secs:.0f} s")
    if T.failures:
        say("failed checks:\n  " + "\n  ".join(T.failures))
    say(f"{T.passed} passed, {T.failed} failed")
    with open(OUT + "/status", "w") as f:
        f.write("0\n" if T.failed == 0 else "1\n")
    run(["sync"])
    os.system("systemctl poweroff")


def main():
    mode = read(SHARE + "/mode", "suite")
    os.makedirs(STATE, exist_ok=True)
    phase = "3 (after the power cut)" if os.path.exists(CUT) else read(STATE + "/phase", "1")
    os.environ["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    say(f"== guest up: mode {mode}, phase {phase}, vopa commit {read(SHARE + '/commit', '?')}, "
        f"kernel {os.uname().release}")
    if os.path.exists(CUT):
        with open(CUT) as f:
            saved = json.load(f)
        T.passed, T.failed, T.failures = saved["passed"], saved["failed"], saved["failures"]
        times.update(saved["times"])
        # The boot after the cut counts too.
        times["power cut"] = times.get("power cut", 0) + max(0, time.time() - saved["cut_at"])
        power_cut_check(saved["cut_at"])
        finish()
        return
    if phase == "2":
        with open(STATE + "/tally.json") as f:
            saved = json.load(f)
        T.passed, T.failed, T.failures = saved["passed"], saved["failed"], saved["failures"]
        times.update(saved["times"])
        t = time.monotonic()
        reboot_check()
        times["reboot"] = times.get("reboot", 0) + time.monotonic() - t
        if selected("power cut"):
            power_cut_prepare()
        finish()
        return
    setup()
    if mode == "facts":
        import applier
        import facts
        facts.run_facts()
        applier.run_applier()
        finish()
        return
    if mode == "bench":
        import bench
        bench.run_bench()
        finish()
        return
    t = time.monotonic()
    import facts
    sel = only()
    if sel is None or "facts" in sel:
        facts.run_facts()
    times["targetcli facts"] = time.monotonic() - t
    import applier
    t = time.monotonic()
    if sel is None or "batch applier" in sel:
        applier.run_applier()
    times["batch applier"] = time.monotonic() - t
    first_start()
    volumes()
    volume_failures()
    hosts()
    host_failures()
    mappings()
    initiators()
    wipe_and_rebuild()
    rebuild_under_reads()
    identity()
    nas_users()
    restore()
    teardown()
    apply_state()
    sel = only()
    if sel is not None and "reboot" not in sel:
        if selected("power cut"):
            power_cut_prepare()
        finish()
        return
    reboot_prepare()
    with open(STATE + "/tally.json", "w") as f:
        json.dump({"passed": T.passed, "failed": T.failed, "failures": T.failures, "times": times}, f)
    with open(STATE + "/phase", "w") as f:
        f.write("2\n")
    say("== rebooting the guest")
    run(["sync"])
    os.system("systemctl reboot")


if __name__ == "__main__":
    try:
        main()
    except Exception:
        say(traceback.format_exc())
        check("driver ran to its end", False)
        finish()
