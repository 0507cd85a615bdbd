"""The rebuild's batch applier (applier/vopa_lio_batch.py) on its own: which
lines it takes and how it reads them, what a line with a wrong parameter set
is told, the exit status when the save fails after the lines were applied,
and the names and modes of the files that hold the CHAP passwords."""
import datetime
import gzip
import importlib.machinery
import io
import json
import os
import shutil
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


class Files(unittest.TestCase):
    """A run on a scratch configuration directory, as root (the applier saves
    only as root) against the fake rtslib."""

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

if __name__ == "__main__":
    unittest.main()
