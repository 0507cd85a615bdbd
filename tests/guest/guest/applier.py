"""The rebuild's batch applier against the stock targetcli: the same lines,
fed once to targetcli and once to the applier, leave the same target
configuration (as `targetctl save` writes it); a line that fails is reported
on standard error and the others are applied, as the stock shell does."""
import glob
import json
import os

from lib import T, check, lio_empty, run, saved_config, saved_is_running, say, targetcli

APPLIER = "/usr/lib/vopa/vopa-lio-batch"
SAVED = "/etc/rtslib-fb-target/saveconfig.json"  # Debian's rtslib and targetcli
TGT = "iqn.2003-01.org.example.vopa:applier"
A = "iqn.2003-01.org.example.vopa:ap-a"
B = "iqn.2003-01.org.example.vopa:ap-b"
ACLS = f"/iscsi/{TGT}/tpg1/acls"
LUNS = f"/iscsi/{TGT}/tpg1/luns"


def loopdev(name):
    path = f"/var/tmp/{name}.img"
    with open(path, "wb") as f:
        f.truncate(16 << 20)
    return run(["losetup", "-f", "--show", path]).out.strip()


def build_lines(l1, l2):
    return [
        f"/backstores/block create name=ap_bs1 dev={l1}",
        f"/backstores/block create name=ap_bs2 dev={l2}",
        f"/iscsi create {TGT}",
        f"/iscsi/{TGT}/tpg1 set attribute authentication=1",
        f"{ACLS} create {A} add_mapped_luns=false",
        f"{ACLS} create {B} add_mapped_luns=false",
        f"{ACLS}/{A} set auth userid=apuser password=apPass12345",
        f"{LUNS} create /backstores/block/ap_bs1 lun=1 add_mapped_luns=false",
        f"{LUNS} create /backstores/block/ap_bs2 lun=2 add_mapped_luns=false",
        f"{ACLS}/{A} create mapped_lun=1 tpg_lun_or_backstore=1",
        f"{ACLS}/{B} create mapped_lun=2 tpg_lun_or_backstore=2",
    ]


def teardown_lines():
    return [
        f"{ACLS}/{B} delete mapped_lun=2",
        f"{LUNS} delete 2",
        f"{ACLS} delete {B}",
        "/backstores/block delete ap_bs2",
    ]


def apply(lines):
    return run([APPLIER], input="".join(l + "\n" for l in lines), timeout=300)


def clear():
    run(["targetcli", "clearconfig", "confirm=True"])


def run_applier():
    T.scenario = "batch applier"
    say("\n== scenario: batch applier")
    if not check("the package installs the applier", os.access(APPLIER, os.X_OK), APPLIER):
        return
    check("target configuration empty at start", lio_empty())
    l1, l2 = loopdev("ap1"), loopdev("ap2")
    made = build_lines(l1, l2)

    r = targetcli(*made)
    check("targetcli makes the objects", r.rc == 0 and not r.err.strip(), r.brief())
    by_shell = saved_config()
    r = targetcli(*teardown_lines())
    check("targetcli removes some of them", r.rc == 0 and not r.err.strip(), r.brief())
    shell_after = saved_config()
    clear()

    r = apply(made)
    check("the applier makes the objects: exit 0, nothing on stderr", r.rc == 0 and not r.err.strip(), r.brief())
    check("the applier leaves the configuration targetcli leaves", saved_config() == by_shell and by_shell is not None,
          f"targetcli: {json.dumps(by_shell)[:3000]}\napplier:   {json.dumps(saved_config())[:3000]}")
    check("the password is not echoed", "apPass12345" not in r.out + r.err, r.brief())
    # It rewrites only the entries of what its lines touched: the file must
    # still be the whole running configuration.
    check("the saved file is the running configuration after the applier made them", *saved_is_running(SAVED))
    r = apply(teardown_lines())
    check("the applier removes them: exit 0, nothing on stderr", r.rc == 0 and not r.err.strip(), r.brief())
    check("and leaves what targetcli leaves", saved_config() == shell_after, json.dumps(saved_config())[:3000])
    check("the saved file is the running configuration after the applier removed them", *saved_is_running(SAVED))
    stored = open(SAVED).read()
    check("the applier saved the configuration where targetctl restores it at boot",
          "ap_bs1" in stored and "ap_bs2" not in stored)
    # Both hold the CHAP passwords in clear.
    backups = glob.glob(os.path.dirname(SAVED) + "/backup/saveconfig-*json*")
    modes = {p: oct(os.stat(p).st_mode & 0o777) for p in [SAVED] + backups}
    check("saveconfig.json and its backups are 0600", backups and set(modes.values()) == {"0o600"}, str(modes))
    clear()

    # A failing line in the middle: reported on standard error, the others
    # applied, as the stock shell does with a script.
    broken = made[:7] + [f"{LUNS} create /backstores/block/nosuch lun=1 add_mapped_luns=false"] + made[8:]
    r = apply(broken)
    check("a failing line: error on stderr, exit status as the stock shell's (0)", r.rc == 0 and r.err.strip(),
          r.brief())
    cfg = saved_config() or {}
    tgts = {t["wwn"]: t for t in cfg.get("targets", [])}
    luns = [l["index"] for tp in tgts.get(TGT, {}).get("tpgs", []) for l in tp.get("luns", [])]
    check("the lines around it were applied", luns == [2] and len(cfg.get("storage_objects", [])) == 2, json.dumps(cfg)[:3000])
    clear()
    run(["losetup", "-d", l1])
    run(["losetup", "-d", l2])
    check("clean", lio_empty())
