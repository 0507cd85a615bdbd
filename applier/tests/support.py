"""What the applier's tests share: the applier's package and the fake
rtslib on the import path, a scratch configuration directory, a
configfs-shaped tree and the file rtslib saves for it, and runs of scripts
against the stock rtslib_fb, which the test command installs
(python3-rtslib-fb): a test that needs it fails when it is missing."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
APPLIER = os.path.normpath(os.path.join(HERE, ".."))
sys.dont_write_bytecode = True
for _path in (os.path.join(HERE, "fake"), APPLIER):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import rtslib_fb  # noqa: E402  (the fake)
import rtslib_fb.root  # noqa: E402
from vopa_lio_batch import backup, cli, configfs  # noqa: E402

T = "iqn.2024-01.com.vopa:server.withoutchap"
TPG = "/iscsi/%s/tpg1" % T
H = "iqn.1994-05.com.example:host-a"
ACL = TPG + "/acls/" + H


class ScratchConfig(unittest.TestCase):
    """A scratch configuration directory, as root (the applier saves only as
    root) against the fake rtslib."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vopa-applier-")
        self.addCleanup(shutil.rmtree, self.dir)
        os.makedirs(self.dir + "/configfs")
        self.etc = self.dir + "/etc/rtslib-fb-target"
        self.savefile = self.etc + "/saveconfig.json"
        self.backups = self.etc + "/backup/"
        os.makedirs(self.etc)
        for module, name, value in ((configfs, "CONFIGFS_TARGET", self.dir + "/configfs"),
                                    (cli, "LOCK_FILE", self.dir + "/targetcli.lock"),
                                    (backup, "UNIVERSAL_PREFS_FILE", self.dir + "/none.conf")):
            patch = mock.patch.object(module, name, value)
            patch.start()
            self.addCleanup(patch.stop)
        for patch in (mock.patch.object(rtslib_fb.root, "default_save_file", self.savefile),
                      mock.patch.object(rtslib_fb, "save_error", None),
                      mock.patch.object(rtslib_fb, "made", []),
                      mock.patch.object(os, "getuid", return_value=0),
                      mock.patch.dict(os.environ, {"TARGETCLI_HOME": self.dir + "/home"})):
            patch.start()
            self.addCleanup(patch.stop)


T2 = "naa.5001405abcdef012"
T3 = "eui.0123456789abcdef"
H2 = "iqn.1994-05.com.example:host-b"


class ConfigfsTree(object):
    """A configfs-shaped target tree in a scratch directory: the kernel's
    directories, the setting files a restore writes (and a few read-only
    ones beside them, as the kernel has), and its links, which configfs
    shows as relative paths (a few here are absolute, as link_target takes
    both)."""

    def __init__(self, root):
        self.base = os.path.join(root, "target")
        for d in ("core/alua/lu_gps/default_lu_gp", "iscsi/discovery_auth"):
            self.mkdir(d)
        for f in ("version", "dbroot", "iscsi/lio_version"):
            self.file(f)

    def path(self, rel):
        return os.path.join(self.base, rel)

    def mkdir(self, rel):
        os.makedirs(self.path(rel), exist_ok=True)

    def file(self, rel, text="0", mode=0o644):
        # The kernel ends each value with a newline.
        with open(self.path(rel), "w") as f:
            f.write(text + "\n")
        os.chmod(self.path(rel), mode)

    def link(self, rel, to, absolute=False):
        at = self.path(rel)
        os.symlink(self.path(to) if absolute else os.path.relpath(self.path(to), os.path.dirname(at)), at)

    def so(self, hba, name):
        self.mkdir("core/%s/%s/attrib" % (hba, name))
        self.file("core/%s/hba_info" % hba)
        self.file("core/%s/%s/udev_path" % (hba, name), "/dev/mapper/" + name)

    def auth(self, node, userid="NULL", password="NULL", mutual_userid="NULL", mutual_password="NULL"):
        for name, value in (("userid", userid), ("password", password),
                            ("userid_mutual", mutual_userid), ("password_mutual", mutual_password)):
            self.file("%s/auth/%s" % (node, name), value, 0o600)
        self.file(node + "/auth/authenticate_target", "0", 0o444)

    def tpg(self, wwn, tag):
        t = "iscsi/%s/tpgt_%d" % (wwn, tag)
        for d in ("np", "lun", "acls", "attrib", "param", "auth"):
            self.mkdir("%s/%s" % (t, d))
        self.mkdir("iscsi/%s/fabric_statistics" % wwn)
        self.file(t + "/enable", "1")
        self.file(t + "/attrib/authentication", "0")
        self.file(t + "/attrib/login_timeout", "15")
        self.file(t + "/param/AuthMethod", "CHAP,None")
        self.file(t + "/param/TargetAlias", "LIO Target")
        self.file(t + "/dynamic_sessions", "", 0o444)
        self.auth(t)
        return t

    def lun(self, tpg, index, so=None, absolute=False):
        d = "%s/lun/lun_%d" % (tpg, index)
        self.mkdir(d + "/statistics")
        self.file(d + "/alua_tg_pt_gp")
        if so:
            self.link(d + "/" + "3f1a09c2b%d" % index, "core/" + so, absolute)

    def acl(self, tpg, wwn, **chap):
        d = "%s/acls/%s" % (tpg, wwn)
        for sub in ("attrib", "auth", "param", "fabric_statistics"):
            self.mkdir("%s/%s" % (d, sub))
        self.file(d + "/info", "No active iSCSI Session", 0o444)
        self.file(d + "/attrib/dataout_timeout", "3")
        self.file(d + "/attrib/random_r2t_offsets", "0")
        self.file(d + "/param/MaxConnections", "1", 0o444)  # read-only: no setting
        self.auth(d, **chap)
        return d

    def mapped(self, acl, index, to, absolute=False):
        d = "%s/lun_%s" % (acl, index)
        self.mkdir(d)
        self.file(d + "/write_protect")
        if to is not None:
            self.link(d + "/a9c1e20f7%s" % index, to, absolute)

    def paths(self):
        out = set()
        for d, dirs, files in os.walk(self.base):
            out.update(os.path.join(d, name) for name in dirs + files)
        return out

    def remove_all_but(self, kept):
        for path in sorted(self.paths() - kept, key=len, reverse=True):
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            else:
                os.unlink(path)


def standard_tree(root):
    """Three volumes (one not exported), three targets, portals, LUNs (one
    without its link, as a LUN half made), two ACLs (one with one-way and
    mutual CHAP) and their mapped LUNs."""
    tree = ConfigfsTree(root)
    tree.so("iblock_0", "ulvo_vol_1")
    tree.so("iblock_1", "ulvo_vol_2")
    tree.so("iblock_12", "ulvo_vol_3")
    tree.mkdir("core/iblock_4")       # an HBA whose volume went
    tpg = tree.tpg(T, 1)
    tree.mkdir(tpg + "/np/0.0.0.0:3260")
    tree.mkdir(tpg + "/np/192.168.10.5:3261")
    tree.lun(tpg, 0, "iblock_0/ulvo_vol_1")
    tree.lun(tpg, 7, "iblock_1/ulvo_vol_2", absolute=True)
    tree.lun(tpg, 9)
    acl = tree.acl(tpg, H, userid="chapuser1", password="Secret123456",
                   mutual_userid="mutual1", mutual_password="MutualSecret1")
    tree.mapped(acl, 0, tpg + "/lun/lun_7")
    tree.mapped(acl, 3, tpg + "/lun/lun_0", absolute=True)
    tree.acl(tpg, H2)
    tpg2 = tree.tpg(T2, 2)
    tree.lun(tpg2, 1, "iblock_1/ulvo_vol_2")
    tree.mkdir("iscsi/" + T3 + "/fabric_statistics")
    return tree


def tpg_settings(key):
    return {("enable",) + key + (True,),
            ("attributes", "tpg") + key + ("authentication", 0),
            ("attributes", "tpg") + key + ("login_timeout", 15),
            ("parameters", "tpg") + key + ("AuthMethod", "CHAP,None"),
            ("parameters", "tpg") + key + ("TargetAlias", "LIO Target")}


def acl_settings(key):
    return {("attributes", "acl") + key + ("dataout_timeout", 3),
            ("attributes", "acl") + key + ("random_r2t_offsets", 0)}


STANDARD = {
    ("so", "block", "ulvo_vol_1"), ("so", "block", "ulvo_vol_2"), ("so", "block", "ulvo_vol_3"),
    ("dev", "block", "ulvo_vol_1", "/dev/mapper/ulvo_vol_1"), ("dev", "block", "ulvo_vol_2", "/dev/mapper/ulvo_vol_2"),
    ("dev", "block", "ulvo_vol_3", "/dev/mapper/ulvo_vol_3"),
    ("tpg", "iscsi", T, 1),
    ("portal", "iscsi", T, 1, "0.0.0.0", 3260), ("portal", "iscsi", T, 1, "192.168.10.5", 3261),
    ("lun", "iscsi", T, 1, 0, "/backstores/block/ulvo_vol_1"),
    ("lun", "iscsi", T, 1, 7, "/backstores/block/ulvo_vol_2"),
    ("acl", "iscsi", T, 1, H), ("acl", "iscsi", T, 1, H2),
    ("chap", "acl", "iscsi", T, 1, H, "userid", "chapuser1"),
    ("chap", "acl", "iscsi", T, 1, H, "password", "Secret123456"),
    ("chap", "acl", "iscsi", T, 1, H, "mutual_userid", "mutual1"),
    ("chap", "acl", "iscsi", T, 1, H, "mutual_password", "MutualSecret1"),
    ("mapped", "iscsi", T, 1, H, 0, 7), ("mapped", "iscsi", T, 1, H, 3, 0),
    ("write_protect", "iscsi", T, 1, H, 0, False), ("write_protect", "iscsi", T, 1, H, 3, False),
    ("tpg", "iscsi", T2, 2),
    ("lun", "iscsi", T2, 2, 1, "/backstores/block/ulvo_vol_2"),
} | tpg_settings(("iscsi", T, 1)) | tpg_settings(("iscsi", T2, 2)) \
  | acl_settings(("iscsi", T, 1, H)) | acl_settings(("iscsi", T, 1, H2))

TPG1 = "iscsi/%s/tpgt_1" % T
ACL1 = TPG1 + "/acls/" + H


def standard_conf():
    """The file rtslib saves for standard_tree."""
    def tpg(tag, **rest):
        return dict({"tag": tag, "enable": True, "attributes": {"authentication": 0, "login_timeout": 15},
                     "parameters": {"AuthMethod": "CHAP,None", "TargetAlias": "LIO Target"},
                     "portals": [], "luns": [], "node_acls": []}, **rest)

    def acl(name, mapped, **chap):
        return dict({"node_wwn": name, "attributes": {"dataout_timeout": 3, "random_r2t_offsets": 0},
                     "mapped_luns": [{"index": i, "tpg_lun": l, "write_protect": False, "alias": "a"}
                                     for i, l in mapped]}, **chap)

    return {
        "fabric_modules": [],
        "storage_objects": [{"plugin": "block", "name": n, "dev": "/dev/mapper/" + n, "readonly": False}
                            for n in ("ulvo_vol_1", "ulvo_vol_2", "ulvo_vol_3")],
        "targets": [
            {"fabric": "iscsi", "wwn": T, "tpgs": [tpg(
                1, portals=[{"ip_address": "0.0.0.0", "port": 3260}, {"ip_address": "192.168.10.5", "port": 3261}],
                luns=[{"index": 0, "storage_object": "/backstores/block/ulvo_vol_1"},
                      {"index": 7, "storage_object": "/backstores/block/ulvo_vol_2"}],
                node_acls=[acl(H, [(0, 7), (3, 0)], chap_userid="chapuser1", chap_password="Secret123456",
                               chap_mutual_userid="mutual1", chap_mutual_password="MutualSecret1"),
                           acl(H2, [])])]},
            {"fabric": "iscsi", "wwn": T2, "tpgs": [tpg(2, luns=[{"index": 1, "storage_object": "/backstores/block/ulvo_vol_2"}])]},
        ],
    }


# What each script run with the stock rtslib starts with: rtslib_fb (exit
# 77 when it cannot be imported) and the applier's modules.
STOCK_PRELUDE = r"""
import json, sys, types
try:
    import pyudev
except ImportError:
    sys.modules["pyudev"] = types.SimpleNamespace(Context=lambda: None)  # asked about devices only
try:
    import rtslib_fb
    from rtslib_fb import tcm
    from rtslib_fb.node import CFSNode
    from rtslib_fb.root import RTSRoot
except ImportError as e:
    print("stock rtslib_fb not importable: %s" % e)
    sys.exit(77)
from vopa_lio_batch import configfs, speedups
"""


def with_stock_rtslib(test, script, *args):
    """What `script` prints as JSON, run with the stock rtslib_fb; the test
    fails when this machine has none (scripts/install-deps.sh installs it)."""
    path = stock_rtslib(test.dir)
    if path is None:
        test.fail("no stock rtslib_fb: install python3-rtslib-fb or set VOPA_RTSLIB_PATH to its directory")
    run = subprocess.run([sys.executable, "-B", "-c", STOCK_PRELUDE + script] + list(args),
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join((path, APPLIER))),
                         capture_output=True, text=True)
    test.assertNotEqual(run.returncode, 77, run.stdout.strip())
    test.assertEqual(run.returncode, 0, run.stderr)
    return json.loads(run.stdout)


def stock_rtslib(scratch):
    """A directory holding the stock rtslib_fb: VOPA_RTSLIB_PATH, the
    system's, or the Debian package the guest image caches, unpacked."""
    for d in (os.environ.get("VOPA_RTSLIB_PATH"), "/usr/lib/python3/dist-packages"):
        if d and os.path.isfile(os.path.join(d, "rtslib_fb", "root.py")):
            return d
    import glob
    debs = sorted(glob.glob("/var/cache/vopa-guest/debs/python3-rtslib-fb_*.deb"))
    if debs and shutil.which("dpkg-deb"):
        out = os.path.join(scratch, "deb")
        if subprocess.run(["dpkg-deb", "-x", debs[-1], out]).returncode == 0:
            d = os.path.join(out, "usr", "lib", "python3", "dist-packages")
            if os.path.isfile(os.path.join(d, "rtslib_fb", "root.py")):
                return d
    return None
