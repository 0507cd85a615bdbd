"""The rebuild's batch applier (applier/vopa_lio_batch.py) on its own: which
lines it takes and how it reads them, what a line with a wrong parameter set
is told, the exit status when the save fails after the lines were applied,
the names and modes of the files that hold the CHAP passwords, how a backup
is told from the save file, and the configfs scan that checks a patched
save."""
import datetime
import gzip
import importlib.machinery
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "vopa_lio_batch.py")
sys.path.insert(0, os.path.join(HERE, "fake"))
sys.dont_write_bytecode = True

import rtslib_fb  # noqa: E402  (the fake)
import rtslib_fb.root  # noqa: E402


def load_applier():
    # Loaded by path: the tests need no import path set up.
    module = types.ModuleType("vopa_lio_batch")
    module.__file__ = SOURCE
    importlib.machinery.SourceFileLoader("vopa_lio_batch", SOURCE).exec_module(module)
    return module


A = load_applier()
T = "iqn.2024-01.com.vopa:server.withoutchap"
TPG = "/iscsi/%s/tpg1" % T
H = "iqn.1994-05.com.example:host-a"
ACL = TPG + "/acls/" + H


class Parse(unittest.TestCase):
    def test_the_lines_vopa_sends_and_the_ones_left_to_targetcli(self):
        taken = [
            ("/backstores/block create name=ulvo_vol_1 dev=/dev/mapper/ulvo_vol_1",
             "block", "create", [], {"name": "ulvo_vol_1", "dev": "/dev/mapper/ulvo_vol_1"}),
            ("/backstores/block delete ulvo_vol_1", "block", "delete", ["ulvo_vol_1"], {}),
            (TPG + "/luns create /backstores/block/ulvo_vol_1 lun=1 add_mapped_luns=false",
             "luns", "create", ["/backstores/block/ulvo_vol_1"], {"lun": "1", "add_mapped_luns": "false"}),
            (TPG + "/luns delete 1", "luns", "delete", ["1"], {}),
            ("/iscsi create " + T, "iscsi", "create", [T], {}),
            (TPG + " set attribute authentication=1", "tpg", "set", ["attribute"], {"authentication": "1"}),
            (TPG + "/acls create " + H + " add_mapped_luns=false", "acls", "create", [H], {"add_mapped_luns": "false"}),
            (TPG + "/acls delete " + H, "acls", "delete", [H], {}),
            (ACL + " set auth userid=chapuser1 password=Secret123456",
             "acl", "set", ["auth"], {"userid": "chapuser1", "password": "Secret123456"}),
            (ACL + " delete mapped_lun=3", "acl", "delete", [], {"mapped_lun": "3"}),
            (ACL + " create mapped_lun=3 tpg_lun_or_backstore=3",
             "acl", "create", [], {"mapped_lun": "3", "tpg_lun_or_backstore": "3"}),
            ("  " + TPG + "/luns   delete   lun2  ", "luns", "delete", ["lun2"], {}),
        ]
        for text, node, command, pparams, kparams in taken:
            with self.subTest(text=text):
                line = A.parse(text)
                self.assertEqual((line.node, line.command, line.pparams, line.kparams),
                                 (node, command, pparams, kparams))
        left = [
            "",
            "cd /iscsi",
            ACL + " ls",                                               # not a command applied here
            TPG + " set auth userid=u3",                               # another group than targetcli's
            ACL + " set auth userid=u2 password=Old'Secret99",         # a character targetcli's parser drops
            TPG + "/../tpg1/luns delete 1",                            # a relative step
            "/backstores/block delete ulvo_vol_1 save=true",           # the save option
            TPG + "/luns create /dev/mapper/ulvo_vol_1 lun=1",         # a device, not a backstore
            ACL + " create mapped_lun=1 tpg_lun_or_backstore=/backstores/block/x",
            "/backstores/fileio create name=f file_or_dev=/tmp/f",     # another backstore kind
            "/iscsi/" + T + "/tpg1/acls/" + H + "/mapped_lun1 set attribute write_protect=1",
            ACL + " set auth",                                         # nothing to set
        ]
        for text in left:
            with self.subTest(text=text):
                with self.assertRaises(A.Unsupported):
                    A.parse(text)

    def test_a_wrong_parameter_set_gets_targetclis_text(self):
        cases = [
            ("/backstores/block create name=x", "Missing required parameter dev"),
            ("/backstores/block create", "Missing required parameters 'dev', 'name'"),
            ("/iscsi create a b", "Got 2 positionnal parameters, expected at most 1."),
            (TPG + "/luns delete 1 2", "Got 2 positionnal parameters, expected exactly 1."),
            (TPG + "/acls create " + H + " colour=red", "Unexpected keyword parameter 'colour'."),
            (TPG + "/acls create " + H + " wwn=" + H, "Duplicate parameter wwn."),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                with self.assertRaises(A.LineError) as raised:
                    A.bind(A.parse(text))
                self.assertEqual(str(raised.exception), want)

    def test_a_failed_chap_line_never_shows_the_password(self):
        line = A.parse(ACL + " set auth userid=u1 password=Secret123456")
        self.assertEqual(A.failure_text("cannot set password Secret123456\n now", line),
                         "cannot set password **** now")
        self.assertEqual(A.unsupported_text(7, ACL + " set auth userid=u2 password=Old'Secret99"),
                         "Line 7 not applied by vopa-lio-batch: " + ACL + " set")


class QuickTpgLun(unittest.TestCase):
    """A mapped LUN's TPG LUN read from its link, as rtslib would find it by
    looking at every LUN of the TPG."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        tpg_path = os.path.join(self.dir, "tpgt_1")
        for n in (0, 7):
            os.makedirs("%s/lun/lun_%d" % (tpg_path, n))
        os.makedirs(os.path.join(self.dir, "elsewhere", "lun_9"))
        made = []
        searched = []

        class TPG(object):
            path = tpg_path

        class LUN(object):
            def __init__(self, tpg, lun):
                made.append(lun)
                self.lun = lun

        class MappedLUN(object):
            def __init__(self, path):
                self.path = path
                self.alias = "alias"
                self.parent_nodeacl = types.SimpleNamespace(parent_tpg=TPG())

            def _check_self(self):
                pass

            @property
            def tpg_lun(self):
                searched.append(self.path)
                return "searched"

        self.rts = types.SimpleNamespace(MappedLUN=MappedLUN, LUN=LUN)
        self.made, self.searched = made, searched

    def mapped(self, target):
        path = tempfile.mkdtemp(dir=self.dir)
        os.symlink(target, os.path.join(path, "alias"))
        return self.rts.MappedLUN(path)

    def test_the_link_names_the_tpg_lun_and_anything_else_is_left_to_rtslib(self):
        A.quick_tpg_lun(self.rts)
        A.quick_tpg_lun(self.rts)  # a second call changes nothing
        self.assertEqual(self.mapped(os.path.join(self.dir, "tpgt_1", "lun", "lun_7")).tpg_lun.lun, 7)
        self.assertEqual(self.made, [7])
        self.assertEqual(self.searched, [])
        for other in (os.path.join(self.dir, "elsewhere", "lun_9"), os.path.join(self.dir, "tpgt_1", "lun")):
            self.assertEqual(self.mapped(other).tpg_lun, "searched")
        self.assertEqual(len(self.searched), 2)

    def test_an_rtslib_without_mapped_luns_is_left_alone(self):
        A.quick_tpg_lun(rtslib_fb)  # the fake of the other tests
        A.quick_tpg_lun(types.SimpleNamespace())


class SavedText(unittest.TestCase):
    CONF = {
        "fabric_modules": [],
        "storage_objects": [{"name": "ulvo_vol_1", "attributes": {"block_size": 512}, "alua_tpgs": [{"tg_pt_gp_id": 0}]},
                            {"name": "ulvo_vol_2", "dev": "/dev/mapper/ulvo_vol_2"}],
        "targets": [{"fabric": "iscsi", "wwn": T, "tpgs": [{
            "tag": 1, "enable": True, "attributes": {"authentication": 0}, "parameters": {"AuthMethod": "CHAP,None"},
            "luns": [{"index": 1, "storage_object": "/backstores/block/ulvo_vol_1"},
                     {"index": 2, "storage_object": "/backstores/block/ulvo_vol_2"}],
            "node_acls": [{"node_wwn": H, "chap_password": "Secret123456", "mapped_luns": [{"index": 1, "tpg_lun": 1}]}],
            "portals": [{"ip_address": "0.0.0.0", "port": 3260}]}]}],
    }

    def test_the_same_configuration_one_object_per_line(self):
        text = A.config_text(self.CONF)
        self.assertEqual(json.loads(text), self.CONF)
        lines = text.splitlines()
        for name in ('"name": "ulvo_vol_1"', '"name": "ulvo_vol_2"', "/backstores/block/ulvo_vol_1", H):
            self.assertEqual(len([l for l in lines if name in l]), 1, name)
        self.assertEqual(A.config_text({}), "{}")
        self.assertEqual(json.loads(A.config_text({"storage_objects": [], "targets": []})),
                         {"storage_objects": [], "targets": []})

    def test_a_link_is_followed_by_its_text(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        os.makedirs(os.path.join(d, "tpgt_1", "lun", "lun_3"))
        os.makedirs(os.path.join(d, "acls", "h", "lun_0"))
        link = os.path.join(d, "acls", "h", "lun_0", "alias")
        os.symlink("../../../tpgt_1/lun/lun_3", link)
        self.assertEqual(A.link_target(link), os.path.join(d, "tpgt_1", "lun", "lun_3"))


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
        for name, value in (("CONFIGFS_TARGET", self.dir + "/configfs"), ("LOCK_FILE", self.dir + "/targetcli.lock"),
                            ("UNIVERSAL_PREFS_FILE", self.dir + "/none.conf")):
            patch = mock.patch.object(A, name, value)
            patch.start()
            self.addCleanup(patch.stop)
        for patch in (mock.patch.object(rtslib_fb.root, "default_save_file", self.savefile),
                      mock.patch.object(rtslib_fb, "save_error", None),
                      mock.patch.object(rtslib_fb, "made", []),
                      mock.patch.object(A.os, "getuid", return_value=0),
                      mock.patch.dict(os.environ, {"TARGETCLI_HOME": self.dir + "/home"})):
            patch.start()
            self.addCleanup(patch.stop)


class Files(ScratchConfig):
    """A run on a scratch configuration directory."""

    def run_applier(self, lines):
        out, err = io.StringIO(), io.StringIO()
        status = A.run(lines, rtslib_fb, out, err)
        return status, out.getvalue(), err.getvalue()

    def mode(self, path):
        return os.stat(path).st_mode & 0o777

    def test_applied_but_not_saved_has_its_own_status(self):
        rtslib_fb.save_error = "[Errno 28] No space left on device"
        status, out, err = self.run_applier(["/iscsi create " + T])
        self.assertEqual(status, A.NOT_SAVED)
        self.assertEqual(A.NOT_SAVED, 4)
        self.assertIn(("target", T), rtslib_fb.made)
        self.assertEqual(err, "vopa-lio-batch: the configuration was applied but not saved: "
                              "[Errno 28] No space left on device\n")
        self.assertNotIn("Configuration saved", out)

        # The same run with a save that works: 0, the file at 0600.
        rtslib_fb.save_error = None
        status, out, err = self.run_applier(["/iscsi create " + T])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Configuration saved to %s\n" % self.savefile, out)
        self.assertEqual(self.mode(self.savefile), 0o600)

    def test_the_check_scans_configfs_beside_the_save_and_a_failed_scan_is_no_answer(self):
        import threading
        with open(self.savefile, "w") as f:
            f.write("{}")
        dumped = []
        def dump(path):
            dumped.append(path)
            with open(path, "w") as f:
                f.write("{}")
        root = types.SimpleNamespace(save_to_file=dump)
        touched = A.Touched()
        touched.sos.add("ulvo_vol_1")
        for scan, expected in ((lambda base: {("so", "block", base)}, {("so", "block", A.CONFIGFS_TARGET)}),
                               (lambda base: 1 / 0, None)):
            seen, threads = [], []

            def scanned_structure(base, scan=scan):
                threads.append(threading.current_thread())
                return scan(base)

            def kernel_holds(rtslib, root, conf, scanned):
                seen.append(scanned())
                return False
            with mock.patch.object(A, "_scanned_structure", scanned_structure), \
                    mock.patch.object(A, "patched", lambda rtslib, root, touched, conf: conf), \
                    mock.patch.object(A, "kernel_holds", kernel_holds):
                A.save(root, dict(A.DEFAULT_PREFS), io.StringIO(), io.StringIO(), rtslib_fb, touched)
            self.assertEqual(seen, [expected])
            self.assertNotEqual(threads, [threading.main_thread()])
        self.assertEqual(dumped, [self.savefile + ".vopa-new"] * 2)
        # A change the lines cannot name (a generated target name): no scan, a full dump.
        touched.full = True
        with mock.patch.object(A, "_scanned_structure", side_effect=AssertionError):
            A.save(root, dict(A.DEFAULT_PREFS), io.StringIO(), io.StringIO(), rtslib_fb, touched)
        self.assertEqual(len(dumped), 3)

    def test_a_failed_save_leaves_the_old_file_whole(self):
        import errno
        old = '{"old": "configuration"}\n'

        def full_disk(*args, **kwargs):
            raise OSError(errno.ENOSPC, "No space left on device")
        cases = (
            ("our own save, the disk full at the sync",
             lambda: A.write_config('{"new": 1}', self.savefile), mock.patch.object(A.os, "fsync", full_disk)),
            ("our own save, the disk full at the write",
             lambda: A.write_config('{"new": 1}' * 10000, self.savefile), mock.patch.object(A.os, "fdopen", full_disk)),
            ("rtslib's save", lambda: A.save_whole(rtslib_fb.RTSRoot(), self.savefile),
             mock.patch.object(rtslib_fb, "save_error", "[Errno 28] No space left on device")),
        )
        for what, call, failure in cases:
            with self.subTest(what):
                with open(self.savefile, "w") as f:
                    f.write(old)
                with failure, self.assertRaises(Exception):
                    call()
                with open(self.savefile) as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(sorted(os.listdir(self.etc)), ["saveconfig.json"])

    def test_a_save_replaces_the_file_owner_only(self):
        with open(self.savefile, "w") as f:
            f.write("{}")
        before = os.stat(self.savefile).st_ino
        A.save_whole(rtslib_fb.RTSRoot(), self.savefile)
        self.assertNotEqual(os.stat(self.savefile).st_ino, before)  # renamed over, never copied into
        self.assertEqual(self.mode(self.savefile), 0o600)
        A.write_config('{"a": 1}', self.savefile)
        with open(self.savefile) as f:
            self.assertEqual(json.load(f), {"a": 1})
        self.assertEqual(self.mode(self.savefile), 0o600)
        self.assertEqual(sorted(os.listdir(self.etc)), ["saveconfig.json"])

    def test_every_save_in_one_second_keeps_the_configuration_before_it(self):
        now = datetime.datetime(2026, 5, 29, 13, 46, 16)
        os.makedirs(self.backups, mode=0o600)
        stale = self.backups + "saveconfig-20260529-13:40:00-json.gz"
        with gzip.open(stale, "wb") as f:
            f.write(b"older")
        os.chmod(stale, 0o644)
        contents = [b"before the rebuild", b"after the first batch", b"after the second batch"]
        for text in contents:
            with open(self.savefile, "wb") as f:
                f.write(text)
            A.save_backup(self.savefile, A.DEFAULT_PREFS, io.StringIO(), io.StringIO(), now=now)
        base = self.backups + "saveconfig-20260529-13:46:16"
        made = [base + "-json.gz", base + "~001-json.gz", base + "~002-json.gz"]
        self.assertEqual(sorted(os.listdir(self.backups)), sorted(os.path.basename(p) for p in [stale] + made))
        for path, text in zip(made, contents):
            with gzip.open(path, "rb") as f:
                self.assertEqual(f.read(), text, path)
        # Newest last in name order, as targetcli's pruning and comparison read them.
        later = self.backups + "saveconfig-20260529-13:46:17-json.gz"
        self.assertEqual(sorted([later] + made[::-1] + [stale]), [stale] + made + [later])
        for path in [stale] + made:
            self.assertEqual(self.mode(path), 0o600, path)

        # An unchanged configuration makes no new copy.
        A.save_backup(self.savefile, A.DEFAULT_PREFS, io.StringIO(), io.StringIO(), now=now)
        self.assertEqual(len(os.listdir(self.backups)), 4)

    def test_old_backups_beyond_the_kept_number_go_oldest_first(self):
        now = datetime.datetime(2026, 5, 29, 13, 46, 16)
        prefs = dict(A.DEFAULT_PREFS, max_backup_files="2")
        for i in range(4):
            with open(self.savefile, "w") as f:
                f.write("config %d" % i)
            A.save_backup(self.savefile, prefs, io.StringIO(), io.StringIO(), now=now)
        base = "saveconfig-20260529-13:46:16"
        self.assertEqual(sorted(os.listdir(self.backups)), [base + "~002-json.gz", base + "~003-json.gz"])
        with gzip.open(self.backups + base + "~003-json.gz", "rb") as f:
            self.assertEqual(f.read(), b"config 3")

    def test_backup_names(self):
        d = "/b/"
        now = datetime.datetime(2026, 1, 2, 3, 4, 5)
        base = d + "saveconfig-20260102-03:04:05"
        cases = [
            ([], base + "-json.gz"),
            ([d + "saveconfig-20260102-03:04:04-json.gz"], base + "-json.gz"),
            ([base + "-json.gz"], base + "~001-json.gz"),
            ([base + "-json.gz", base + "~001-json.gz"], base + "~002-json.gz"),
            # The plain name pruned meanwhile: still after the numbered ones.
            ([base + "~001-json.gz", base + "~002-json.gz"], base + "~003-json.gz"),
            ([d + "saveconfig-20260102-03:04:05.tmp"], base + "-json.gz"),
        ]
        for existing, want in cases:
            with self.subTest(existing=existing):
                self.assertEqual(A.backup_name(d, now, existing), want)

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


class SaveCheckSettings(ScratchConfig):
    """A setting changed in the kernel behind the saved file, then a run
    whose lines touched another object: the save sees the difference and
    dumps everything; with nothing changed it patches the file."""

    # (what, the change made in the kernel's tree)
    CHANGES = [
        ("CHAP userid", lambda t: t.file(ACL1 + "/auth/userid", "otheruser", 0o600)),
        ("CHAP password", lambda t: t.file(ACL1 + "/auth/password", "Changed99999", 0o600)),
        ("CHAP password cleared", lambda t: t.file(ACL1 + "/auth/password", "NULL", 0o600)),
        ("CHAP set where none was", lambda t: t.file(TPG1 + "/acls/" + H2 + "/auth/userid", "newuser", 0o600)),
        ("mutual CHAP userid", lambda t: t.file(ACL1 + "/auth/userid_mutual", "mutual2", 0o600)),
        ("mutual CHAP password", lambda t: t.file(ACL1 + "/auth/password_mutual", "Changed88888", 0o600)),
        ("a TPG's own CHAP", lambda t: t.file(TPG1 + "/auth/userid", "tpguser", 0o600)),
        ("a TPG attribute", lambda t: t.file(TPG1 + "/attrib/authentication", "1")),
        ("a TPG parameter", lambda t: t.file(TPG1 + "/param/AuthMethod", "CHAP")),
        ("a TPG attribute the file lacks", lambda t: t.file(TPG1 + "/attrib/netif_timeout", "2")),
        ("an ACL attribute", lambda t: t.file(ACL1 + "/attrib/dataout_timeout", "5")),
        ("enable", lambda t: t.file(TPG1 + "/enable", "0")),
        ("a backstore's udev_path", lambda t: t.file("core/iblock_0/ulvo_vol_1/udev_path", "/dev/mapper/other")),
        ("write_protect", lambda t: t.file(ACL1 + "/lun_3/write_protect", "1")),
    ]

    def save_after_touching_another(self, tree):
        """Whether the save dumped everything, and its output."""
        with open(self.savefile, "w") as f:
            json.dump(standard_conf(), f)
        touched = A.Touched()
        touched.acls.add((T, 1, H2))  # what the lines touched, unchanged here
        out, err = io.StringIO(), io.StringIO()
        with mock.patch.object(A, "CONFIGFS_TARGET", tree.base), \
                mock.patch.object(A, "patched", lambda rtslib, root, touched, conf: conf), \
                mock.patch.object(A, "save_whole") as whole, \
                mock.patch.object(A, "write_config") as patched_write:
            A.save("root", dict(A.DEFAULT_PREFS), out, err, rtslib_fb, touched)
        self.assertNotEqual(whole.called, patched_write.called)
        return whole.called, out.getvalue() + err.getvalue()

    def test_a_setting_changed_outside_makes_a_full_save(self):
        self.assertEqual(A._structure(standard_conf()), STANDARD)
        for i, (what, change) in enumerate([("nothing", lambda t: None)] + self.CHANGES):
            with self.subTest(what):
                tree = standard_tree(os.path.join(self.dir, "t%d" % i))
                change(tree)
                full, output = self.save_after_touching_another(tree)
                self.assertEqual(full, what != "nothing")
                for secret in ("Secret", "Changed"):
                    self.assertNotIn(secret, output)

    def test_the_structure_never_shows_a_password(self):
        tree = standard_tree(os.path.join(self.dir, "t"))
        shown = repr(A._scanned_structure(tree.base)) + repr(A._structure(standard_conf()))
        self.assertIn("chapuser1", shown)
        self.assertNotIn("Secret", shown)


class BackupContent(unittest.TestCase):
    """The comparison of the newest backup with the save file, which decides
    whether the save file is copied again."""

    TEXT = b"".join(b'{"name": "ulvo_vol_%d", "plugin": "block"},\n' % i for i in range(200))

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.savefile = os.path.join(self.dir, "saveconfig.json")
        with open(self.savefile, "wb") as f:
            f.write(self.TEXT)

    def test_the_gzip_trailer_settles_a_difference_and_only_a_match_is_read_whole(self):
        good = gzip.compress(self.TEXT)
        flipped = bytearray(good)
        flipped[len(good) // 2] ^= 0xFF
        same_size = self.TEXT.replace(b"ulvo_vol_7\"", b"ulvo_vol_8\"")
        self.assertEqual(len(same_size), len(self.TEXT))
        self.assertNotEqual(same_size, self.TEXT)
        # (backup name, its bytes or None for none, same?, decompressed?)
        cases = [
            ("b-json.gz", good, True, True),
            ("b-json.gz", gzip.compress(same_size), False, False),
            ("b-json.gz", gzip.compress(self.TEXT + b"\n"), False, False),
            ("b-json.gz", gzip.compress(self.TEXT[:-1]), False, False),
            ("b-json.gz", b"\x1f\x8b\x08", False, False),              # shorter than a trailer
            ("b-json.gz", b"", False, False),
            ("b-json.gz", bytes(flipped), False, True),                # body damaged, trailer kept
            ("b-json.gz", good[:12] + good[-8:], False, True),         # body cut, trailer kept
            ("b-json.gz", b"not gzip at all" + good[-8:], False, True),
            ("b-json.gz", None, False, False),
            ("b-json", self.TEXT, True, False),                        # a plain copy is read as it is
            ("b-json", same_size, False, False),
        ]
        for name, data, same, decompressed in cases:
            with self.subTest(name=name, data=data[:20] if data else data, same=same):
                backup = os.path.join(self.dir, name)
                if os.path.exists(backup):
                    os.unlink(backup)
                if data is not None:
                    with open(backup, "wb") as f:
                        f.write(data)
                with mock.patch.object(gzip, "open", wraps=gzip.open) as opened:
                    self.assertIs(A.same_content(backup, self.savefile), same)
                self.assertEqual(opened.called, decompressed)

    def test_a_save_file_gone_is_no_match(self):
        backup = os.path.join(self.dir, "b-json.gz")
        with open(backup, "wb") as f:
            f.write(gzip.compress(b""))
        os.unlink(self.savefile)
        self.assertFalse(A.same_content(backup, self.savefile))

    def test_a_backup_is_written_at_the_fastest_level_and_reads_back_to_the_save_file(self):
        now = datetime.datetime(2026, 5, 29, 13, 46, 16)
        A.save_backup(self.savefile, A.DEFAULT_PREFS, io.StringIO(), io.StringIO(), now=now)
        backup = os.path.join(self.dir, "backup", "saveconfig-20260529-13:46:16-json.gz")
        with gzip.open(backup, "rb") as f:
            self.assertEqual(f.read(), self.TEXT)
        with open(backup, "rb") as f:
            self.assertEqual(f.read(10)[8], 4)  # XFL: the fastest level
        self.assertEqual(os.stat(backup).st_mode & 0o777, 0o600)
        # Read back through its trailer: the same file makes no new copy,
        # a change of the same size does.
        A.save_backup(self.savefile, A.DEFAULT_PREFS, io.StringIO(), io.StringIO(), now=now)
        self.assertEqual(os.listdir(os.path.join(self.dir, "backup")), [os.path.basename(backup)])
        with open(self.savefile, "wb") as f:
            f.write(self.TEXT.replace(b"ulvo_vol_7\"", b"ulvo_vol_8\""))
        A.save_backup(self.savefile, A.DEFAULT_PREFS, io.StringIO(), io.StringIO(), now=now)
        self.assertEqual(len(os.listdir(os.path.join(self.dir, "backup"))), 2)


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

# Trees the scan leaves to rtslib: each is the standard tree and one thing more.
UNMODELLED = [
    ("a fileio backstore", lambda t: t.so("fileio_2", "f")),
    ("a ramdisk backstore", lambda t: t.so("rd_mcp_3", "r")),
    ("a user backstore", lambda t: t.so("user_5", "u")),
    ("an HBA number rtslib rereads", lambda t: t.so("iblock_07", "v")),
    ("a volume name rtslib refuses", lambda t: t.so("iblock_20", "my vol")),
    ("the loopback fabric", lambda t: t.mkdir("loopback")),
    ("the vhost fabric", lambda t: t.mkdir("vhost")),
    ("the FCoE fabric", lambda t: t.mkdir("fc")),
    ("an IPv6 portal", lambda t: t.mkdir(TPG1 + "/np/[::]:3260")),
    ("a portal without a port", lambda t: t.mkdir(TPG1 + "/np/0.0.0.0")),
    ("a portal port rtslib rereads", lambda t: t.mkdir(TPG1 + "/np/10.0.0.1:03260")),
    ("a target name in capitals", lambda t: t.tpg("iqn.2024-01.com.vopa:Server", 1)),
    ("a target name rtslib refuses", lambda t: t.tpg("iqn.2024-01.com.vopa:a_b", 1)),
    ("an naa name rtslib rewrites", lambda t: t.tpg("naa.6001405abcdef012", 1)),
    ("a TPG tag rtslib rereads", lambda t: t.mkdir("iscsi/%s/tpgt_01" % T)),
    ("a TPG without a tag", lambda t: t.mkdir("iscsi/%s/tpgt" % T)),
    ("a TPG that is a file", lambda t: t.file("iscsi/%s/tpgt_5" % T)),
    ("a TPG without np", lambda t: t.mkdir("iscsi/%s/tpgt_5" % T2)),
    ("a LUN name rtslib cannot read", lambda t: t.mkdir(TPG1 + "/lun/lunx")),
    ("a LUN that is a file", lambda t: t.file(TPG1 + "/lun/lun_4")),
    ("an ACL name in capitals", lambda t: t.acl(TPG1, "iqn.1994-05.com.example:Host-C")),
    ("an ACL that is a file", lambda t: t.file(TPG1 + "/acls/" + H2 + "x")),
    ("a mapped LUN past 255", lambda t: t.mapped(ACL1, 256, TPG1 + "/lun/lun_0")),
    ("a mapped LUN number rtslib rereads", lambda t: t.mapped(ACL1, "01", TPG1 + "/lun/lun_0")),
    ("a mapped LUN without its link", lambda t: t.mapped(ACL1, 4, None)),
    ("a mapped LUN to another TPG's LUN", lambda t: t.mapped(ACL1, 5, "iscsi/%s/tpgt_2/lun/lun_1" % T2)),
    ("a mapped LUN to a LUN gone", lambda t: t.mapped(ACL1, 6, TPG1 + "/lun/lun_8")),
    ("an ACL without its CHAP files", lambda t: t.mkdir(TPG1 + "/acls/iqn.1994-05.com.example:host-z")),
    ("a setting that is a directory", lambda t: t.mkdir(TPG1 + "/attrib/odd")),
    ("an enable that is no number", lambda t: (t.tpg(T2, 6), t.file("iscsi/%s/tpgt_6/enable" % T2, "yes"))),
    ("a write_protect that is no number",
     lambda t: (t.mapped(ACL1, 8, TPG1 + "/lun/lun_0"), t.file(ACL1 + "/lun_8/write_protect", "?"))),
]


class ScannedStructure(unittest.TestCase):
    """The configuration's objects read from configfs names and links, as
    the check of the patched save file compares them."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def tree(self, name):
        root = os.path.join(self.dir, name)
        os.makedirs(root)
        return standard_tree(root)

    def test_every_object_by_name_and_nothing_else(self):
        tree = self.tree("standard")
        self.assertEqual(A._scanned_structure(tree.base), STANDARD)
        self.assertEqual(A._scanned_structure(tree.base + "/"), STANDARD)
        # A LUN of a volume that is not there (any more) has no volume name.
        tree.lun(TPG1, 11, "iblock_4/gone")
        self.assertEqual(A._scanned_structure(tree.base) - STANDARD,
                         {("lun", "iscsi", T, 1, 11, None)})

    def test_empty_and_missing_parts(self):
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty + "/core")
        self.assertEqual(A._scanned_structure(empty), set())
        os.makedirs(empty + "/iscsi/discovery_auth")
        self.assertEqual(A._scanned_structure(empty), set())
        self.assertIsNone(A._scanned_structure(os.path.join(self.dir, "none")))

    def test_what_rtslib_would_read_otherwise_is_left_to_it(self):
        tree = self.tree("standard")
        standard = tree.paths()
        for what, change in UNMODELLED:
            with self.subTest(what):
                change(tree)
                self.assertIsNone(A._scanned_structure(tree.base))
                # That one thing, and nothing else, made the difference.
                tree.remove_all_but(standard)
                self.assertEqual(A._scanned_structure(tree.base), STANDARD)

    def test_the_save_check_reads_configfs_before_it_asks_rtslib(self):
        tree = self.tree("standard")
        conf = {"storage_objects": [{"plugin": "block", "name": "ulvo_vol_%d" % i} for i in (1, 2, 3)]}
        walked = []

        def walk(rtslib, root):
            walked.append(root)
            return A._structure(conf)

        with mock.patch.object(A, "CONFIGFS_TARGET", tree.base), \
                mock.patch.object(A, "_live_structure", side_effect=walk):
            with mock.patch.object(A, "_scanned_structure", return_value=A._structure(conf)):
                self.assertTrue(A.kernel_holds(self.fake_rtslib(), "root", conf))
            self.assertEqual(walked, [])
            # What the scan sees differs from the file: a full dump.
            self.assertFalse(A.kernel_holds(self.fake_rtslib(), "root", conf))
            self.assertEqual(walked, [])
            # The scan cannot tell: rtslib's walk decides.
            with mock.patch.object(A, "_scanned_structure", return_value=None):
                self.assertTrue(A.kernel_holds(self.fake_rtslib(), "root", conf))
            self.assertEqual(walked, ["root"])

    def fake_rtslib(self):
        node = types.ModuleType("rtslib_fb.node")
        node.CFSNode = object
        patch = mock.patch.dict(sys.modules, {"rtslib_fb.node": node})
        patch.start()
        self.addCleanup(patch.stop)
        return rtslib_fb

    def test_the_same_as_rtslibs_own_walk(self):
        # The stock rtslib_fb, when this machine has it, walks the same trees.
        trees = [self.tree("standard").base]
        small = ConfigfsTree(os.path.join(self.dir, "small"))
        small.so("iblock_0", "v")
        tpg = small.tpg(T3, 3)
        small.lun(tpg, 2, "iblock_0/v")
        # Settings off their defaults: a disabled TPG with its own CHAP, a
        # read-only mapped LUN, files rtslib does not save (write-only,
        # read-only).
        small.file(tpg + "/enable", "0")
        small.auth(tpg, userid="tpguser", password="TpgSecret1")
        small.file(tpg + "/attrib/hidden", "5", 0o200)
        small.file(tpg + "/param/fixed", "x", 0o444)
        small.file(tpg + "/param/Blank", "")
        acl = small.acl(tpg, H, userid="u", password="NULL", mutual_password="OnlyMutual1")
        small.mapped(acl, 1, tpg + "/lun/lun_2")
        small.file(acl + "/lun_1/write_protect", "1")
        # Names rtslib's glob of core/*_*/* passes over.
        small.mkdir("core/.old_1/w")
        small.mkdir("core/iblock_0/.w")
        small.file("core/notes_1")
        trees.append(small.base)
        walked = with_stock_rtslib(self, RTSLIB_WALK, *trees)
        for base, live in zip(trees, walked):
            with self.subTest(base=base):
                scanned = A._scanned_structure(base)
                self.assertEqual(scanned, set(tuple(x) for x in live))
                self.assertTrue(scanned)


# What each script run with the stock rtslib starts with: rtslib_fb (exit
# 77 when it cannot be imported) and the applier, loaded from argv[1].
STOCK_PRELUDE = r"""
import importlib.machinery, json, sys, types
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
applier = types.ModuleType("vopa_lio_batch")
importlib.machinery.SourceFileLoader("vopa_lio_batch", sys.argv[1]).exec_module(applier)
"""


def with_stock_rtslib(test, script, *args):
    """What `script` prints as JSON, run with the stock rtslib_fb; the test
    is skipped when this machine has none."""
    path = stock_rtslib(test.dir)
    if path is None:
        test.skipTest("no stock rtslib_fb (set VOPA_RTSLIB_PATH to its directory)")
    run = subprocess.run([sys.executable, "-B", "-c", STOCK_PRELUDE + script, SOURCE] + list(args),
                         env=dict(os.environ, PYTHONPATH=path), capture_output=True, text=True)
    if run.returncode == 77:
        test.skipTest(run.stdout.strip())
    test.assertEqual(run.returncode, 0, run.stderr)
    return json.loads(run.stdout)


class QuickDeletes(unittest.TestCase):
    """What the stock rtslib's deletes find by resolving every link, found
    by the links' text: the mapped LUNs of a TPG LUN, the LUNs of a storage
    object."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def test_the_same_objects_as_rtslibs_own_search(self):
        tree = standard_tree(os.path.join(self.dir, "t"))
        # A TPG LUN two ACLs map, and one of another target exporting the same volume.
        tree.mapped(tree.acl(TPG1, H2), 5, TPG1 + "/lun/lun_7")
        stock, quick = with_stock_rtslib(self, RTSLIB_DELETES, tree.base)
        self.assertEqual(quick, stock)
        self.assertIn([H, 0], stock["mapped"]["%d/7" % 1])
        self.assertIn([H2, 5], stock["mapped"]["%d/7" % 1])
        self.assertEqual(len(stock["attached"]["ulvo_vol_2"]), 2)
        self.assertEqual(stock["indexes"], {"iblock/ulvo_vol_1": 0, "iblock/ulvo_vol_2": 1, "iblock/ulvo_vol_3": 12})


# LUN.mapped_luns and StorageObject._gen_attached_luns of the stock rtslib,
# then with the applier's quick ones, on one tree, as JSON.
RTSLIB_DELETES = r"""
base = sys.argv[2]
CFSNode.configfs_dir = base
def root_init(self):  # no configfs mount, no kernel modules
    CFSNode.__init__(self)
    self._path = base
RTSRoot.__init__ = root_init
applier.quick_tpg_lun(rtslib_fb)
fm = rtslib_fb.FabricModule("iscsi")
def seen():
    tcm.bs_cache.clear()
    rtslib_fb.BlockStorageObject("ulvo_vol_1")
    out = {"mapped": {}, "attached": {}, "indexes": dict(tcm.bs_cache)}
    for t in fm.targets:
        for tpg in t.tpgs:
            for index, _ in applier.lun_links(tpg):
                lun = rtslib_fb.LUN(tpg, index)
                out["mapped"]["%d/%d" % (tpg.tag, index)] = sorted(
                    [m.parent_nodeacl.node_wwn, m.mapped_lun] for m in lun.mapped_luns)
    for so in RTSRoot().storage_objects:
        out["attached"][so.name] = sorted([l.parent_tpg.parent_target.wwn, l.parent_tpg.tag, l.lun]
                                          for l in so._gen_attached_luns())
    return out
stock = seen()
applier.quick_mapped_luns(rtslib_fb)
applier.quick_attached_luns(rtslib_fb)
_seen = seen
def seen():
    tcm.bs_cache.clear()
    applier.quick_backstore_cache(rtslib_fb, base)
    filled = dict(tcm.bs_cache)
    out = _seen()
    out["indexes"] = filled
    return out
assert rtslib_fb.LUN.mapped_luns.fget.quick and tcm.StorageObject._gen_attached_luns.quick
print(json.dumps([stock, seen()]))
"""


# _live_structure with the stock rtslib on the given trees, as JSON.
RTSLIB_WALK = r"""
applier.quick_tpg_lun(rtslib_fb)
out = []
for base in sys.argv[2:]:
    CFSNode.configfs_dir = base
    root = RTSRoot.__new__(RTSRoot)  # RTSRoot() would mount configfs and load modules
    root._path = base
    out.append(sorted(applier._live_structure(rtslib_fb, root), key=repr))
print(json.dumps(out))
"""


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



if __name__ == "__main__":
    unittest.main()
