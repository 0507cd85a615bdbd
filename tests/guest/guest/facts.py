"""What the stock targetcli does with each script vopa sends, succeeding and
failing: exit status, standard output and standard error, written down as
facts (out/targetcli-facts.md) and checked against the rule vopa relies on:
a succeeding line prints nothing on standard error, a failing one prints its
error there (and, read from standard input, still exits 0)."""
import os

from lib import T, check, run, say, targetcli, acls, mapped_luns, tpg_luns, lio_empty, OUT

TGT = "iqn.2003-01.org.example.vopa:facts"
A = "iqn.2003-01.org.example.vopa:host-a"
B = "iqn.2003-01.org.example.vopa:host-b"
C = "iqn.2003-01.org.example.vopa:host-c"
LUNS = f"/iscsi/{TGT}/tpg1/luns"
ACLS = f"/iscsi/{TGT}/tpg1/acls"


def acl(iqn):
    return f"{ACLS}/{iqn}"


def loopdev(name):
    path = f"/var/tmp/{name}.img"
    with open(path, "wb") as f:
        f.truncate(16 << 20)
    return run(["losetup", "-f", "--show", path]).out.strip()


def md(text):
    text = text.rstrip("\n")
    if not text:
        return "(empty)"
    return "<code>" + text.replace("&", "&amp;").replace("<", "&lt;").replace("|", "&#124;").replace("\n", "⏎<br>") + "</code>"


def run_facts():
    T.scenario = "targetcli facts"
    say("== scenario: stock targetcli, each script succeeding and failing")
    check("target configuration empty at start", lio_empty())
    l1, l2 = loopdev("facts1"), loopdev("facts2")
    rows = []

    def case(no, what, lines, expect_ok, extra=None):
        # Sent as vopa sends it: one "PATH COMMAND" line (a failed cd would
        # leave the command to run wherever the shell's last run ended).
        if len(lines) == 2 and lines[0].startswith("cd "):
            lines = [f"{lines[0][3:]} {lines[1]}"]
        r = targetcli(*lines)
        rows.append((no, what, lines, r))
        stderr_clean = r.err.strip() == ""
        if expect_ok:
            check(f"script {no} {what}: exit 0, nothing on stderr", r.rc == 0 and stderr_clean, r.brief())
        else:
            check(f"script {no} {what}: error on stderr", not stderr_clean, r.brief())
        if extra:
            ok, detail = extra()
            check(f"script {no} {what}: {detail}", ok, r.brief())
        return r

    case(1, "creates a backstore", ["cd /backstores/block", f"create name=facts_bs1 dev={l1}"], True)
    case(1, "fails: the backstore exists", ["cd /backstores/block", f"create name=facts_bs1 dev={l1}"], False)
    case(1, "fails: no such device", ["cd /backstores/block", "create name=facts_bs9 dev=/dev/mapper/nosuch"], False)
    case(1, "creates a second backstore", ["cd /backstores/block", f"create name=facts_bs2 dev={l2}"], True)
    case(5, "creates a target", ["cd /iscsi", f"create {TGT}"], True)
    case(5, "fails: the target exists", ["cd /iscsi", f"create {TGT}"], False)
    case(6, "sets authentication", [f"cd /iscsi/{TGT}/tpg1", "set attribute authentication=1"], True)
    case(6, "fails: no such target", ["cd /iscsi/iqn.2003-01.org.example.vopa:nosuch/tpg1",
                                      "set attribute authentication=1"], False)
    case(7, "creates an ACL (no LUNs yet)", [f"cd {ACLS}", f"create {A}"], True)
    case(3, "creates a TPG LUN (auto-maps into ACL a)", [f"cd {LUNS}", "create /backstores/block/facts_bs1 lun=1"], True,
         lambda: (mapped_luns(TGT, A) == {1: 1}, "ACL a got mapped LUN 1"))
    case(3, "fails: the LUN number exists", [f"cd {LUNS}", "create /backstores/block/facts_bs2 lun=1"], False)
    case(3, "fails: the backstore already has a LUN", [f"cd {LUNS}", "create /backstores/block/facts_bs1 lun=5"], False)
    case(3, "fails: no such backstore", [f"cd {LUNS}", "create /backstores/block/nosuch lun=6"], False)
    case("3f", "creates a TPG LUN with add_mapped_luns=false",
         [f"cd {LUNS}", "create /backstores/block/facts_bs2 lun=2 add_mapped_luns=false"], True,
         lambda: (2 in tpg_luns(TGT) and mapped_luns(TGT, A) == {1: 1}, "ACL a did not get LUN 2"))
    case("7f", "creates an ACL with add_mapped_luns=false", [f"cd {ACLS}", f"create {B} add_mapped_luns=false"], True,
         lambda: (B in acls(TGT) and mapped_luns(TGT, B) == {}, "ACL b has no mapped LUN"))
    case(7, "creates an ACL (auto-maps every LUN)", [f"cd {ACLS}", f"create {C}"], True,
         lambda: (mapped_luns(TGT, C) == {1: 1, 2: 2}, "ACL c got mapped LUNs 1 and 2"))
    case(7, "fails: the ACL exists", [f"cd {ACLS}", f"create {A}"], False)
    case("7f", "fails: the ACL exists", [f"cd {ACLS}", f"create {A} add_mapped_luns=false"], False)
    case(7, "fails: no such target", ["cd /iscsi/iqn.2003-01.org.example.vopa:nosuch/tpg1/acls", f"create {A}"], False)
    case(9, "sets CHAP", [f"cd {acl(A)}", "set auth userid=chapuser1 password=chappass1234"], True)
    case(9, "fails: no such ACL", [f"cd {acl('iqn.2003-01.org.example.vopa:nosuch')}",
                                   "set auth userid=chapuser1 password=chappass1234"], False)
    case(10, "lists an ACL", [f"cd {acl(C)}", "ls"], True)
    case(10, "fails: no such ACL", [f"cd {acl('iqn.2003-01.org.example.vopa:nosuch')}", "ls"], False)
    case(12, "creates a mapped LUN", [f"cd {acl(B)}", "create mapped_lun=1 tpg_lun_or_backstore=1"], True,
         lambda: (mapped_luns(TGT, B) == {1: 1}, "ACL b has mapped LUN 1"))
    case(12, "fails: the mapped LUN exists", [f"cd {acl(B)}", "create mapped_lun=1 tpg_lun_or_backstore=1"], False)
    case(12, "fails: no such TPG LUN", [f"cd {acl(B)}", "create mapped_lun=7 tpg_lun_or_backstore=7"], False)
    case(12, "fails: no such ACL", [f"cd {acl('iqn.2003-01.org.example.vopa:nosuch')}",
                                    "create mapped_lun=1 tpg_lun_or_backstore=1"], False)
    case(11, "deletes a mapped LUN", [f"cd {acl(B)}", "delete mapped_lun=1"], True)
    case(11, "fails: no such mapped LUN", [f"cd {acl(B)}", "delete mapped_lun=1"], False)
    case(4, "deletes a TPG LUN", [f"cd {LUNS}", "delete 2"], True,
         lambda: (2 not in mapped_luns(TGT, C), "mapped LUN 2 of ACL c went with it"))
    case(4, "fails: no such TPG LUN", [f"cd {LUNS}", "delete 2"], False)
    case(8, "deletes an ACL", [f"cd {ACLS}", f"delete {C}"], True)
    case(8, "fails: no such ACL", [f"cd {ACLS}", f"delete {C}"], False)
    case(2, "deletes a backstore without LUN", ["cd /backstores/block", "delete facts_bs2"], True)
    case(2, "deletes a backstore with a LUN (cascade)", ["cd /backstores/block", "delete facts_bs1"], True,
         lambda: (tpg_luns(TGT) == {} and mapped_luns(TGT, A) == {}, "its LUN and mapped LUNs went with it"))
    case(2, "fails: no such backstore", ["cd /backstores/block", "delete facts_bs1"], False)
    case("-", "a cd to a missing path", ["cd /no/such/path"], False)
    z = "iqn.2003-01.org.example.vopa:host-z"
    case("-", "a command under a missing path runs nothing", [f"/no/such/path create {z}"], False,
         lambda: (not os.path.isdir("/sys/kernel/config/target/iscsi/" + z), "no target made"))
    r = run(["targetcli", "/backstores/block", "delete", "nosuch"])
    rows.append(("-", "a failing command given as arguments", ["(argv) targetcli /backstores/block delete nosuch"], r))
    check("a failing command given as arguments exits non-zero", r.rc != 0, r.brief())
    r = targetcli(f"cd /iscsi", f"delete {TGT}")
    check("clean-up", r.rc == 0 and lio_empty(), r.brief())
    run(["losetup", "-d", l1])
    run(["losetup", "-d", l2])

    ver = run(["dpkg-query", "-W", "-f", "${Version}", "targetcli-fb"]).out
    rtsver = run(["dpkg-query", "-W", "-f", "${Version}", "python3-rtslib-fb"]).out
    with open(OUT + "/targetcli-facts.md", "w") as f:
        f.write(f"# Stock targetcli: what each script prints\n\n"
                f"Measured in the guest: targetcli-fb {ver}, python3-rtslib-fb {rtsver}, Debian 12 kernel "
                f"{os.uname().release}. Each script is fed on standard input (as vopa feeds it), standard output "
                f"and standard error captured apart (neither a terminal), each script as the one line "
                f"\"PATH COMMAND\" vopa sends. A line break in the output is shown as ⏎.\n\n"
                "| No. | case | script | exit | stdout | stderr |\n|---|---|---|---|---|---|\n")
        for no, what, lines, r in rows:
            f.write(f"| {no} | {what} | {md(chr(10).join(lines))} | {r.rc} | {md(r.out)} | {md(r.err)} |\n")
    say("  facts written to out/targetcli-facts.md")
