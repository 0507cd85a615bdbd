"""The save (vopa_lio_batch/save.py): the saved file's layout, a save
written whole or not at all at mode 0600, and the check of the patched file
against the kernel: configfs scanned beside the save, rtslib asked only
when the scan cannot tell, and a setting changed outside making a full
save."""
import io
import json
import os
import shutil
import sys
import tempfile
import types
import unittest
from unittest import mock

from support import (ACL1, H, H2, STANDARD, T, TPG1, ScratchConfig,  # first: the package on the path
                     standard_conf, standard_tree)
import rtslib_fb  # noqa: E402  (the fake)
from vopa_lio_batch import apply, cli, configfs, save  # noqa: E402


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
        text = save.config_text(self.CONF)
        self.assertEqual(json.loads(text), self.CONF)
        lines = text.splitlines()
        for name in ('"name": "ulvo_vol_1"', '"name": "ulvo_vol_2"', "/backstores/block/ulvo_vol_1", H):
            self.assertEqual(len([l for l in lines if name in l]), 1, name)
        self.assertEqual(save.config_text({}), "{}")
        self.assertEqual(json.loads(save.config_text({"storage_objects": [], "targets": []})),
                         {"storage_objects": [], "targets": []})

class Files(ScratchConfig):
    """The save on a scratch configuration directory."""

    def mode(self, path):
        return os.stat(path).st_mode & 0o777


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
        touched = apply.Touched()
        touched.sos.add("ulvo_vol_1")
        for scan, expected in ((lambda base: {("so", "block", base)}, {("so", "block", configfs.CONFIGFS_TARGET)}),
                               (lambda base: 1 / 0, None)):
            seen, threads = [], []

            def scanned_structure(base, scan=scan):
                threads.append(threading.current_thread())
                return scan(base)

            def kernel_holds(rtslib, root, conf, scanned):
                seen.append(scanned())
                return False
            with mock.patch.object(configfs, "scanned_structure", scanned_structure), \
                    mock.patch.object(save, "patched", lambda rtslib, root, touched, conf: conf), \
                    mock.patch.object(save, "kernel_holds", kernel_holds):
                save.save(root, dict(cli.DEFAULT_PREFS), io.StringIO(), io.StringIO(), rtslib_fb, touched)
            self.assertEqual(seen, [expected])
            self.assertNotEqual(threads, [threading.main_thread()])
        self.assertEqual(dumped, [self.savefile + ".vopa-new"] * 2)
        # A change the lines cannot name (a generated target name): no scan, a full dump.
        touched.full = True
        with mock.patch.object(configfs, "scanned_structure", side_effect=AssertionError):
            save.save(root, dict(cli.DEFAULT_PREFS), io.StringIO(), io.StringIO(), rtslib_fb, touched)
        self.assertEqual(len(dumped), 3)

    def test_a_failed_save_leaves_the_old_file_whole(self):
        import errno
        old = '{"old": "configuration"}\n'

        def full_disk(*args, **kwargs):
            raise OSError(errno.ENOSPC, "No space left on device")
        cases = (
            ("our own save, the disk full at the sync",
             lambda: save.write_config('{"new": 1}', self.savefile), mock.patch.object(os, "fsync", full_disk)),
            ("our own save, the disk full at the write",
             lambda: save.write_config('{"new": 1}' * 10000, self.savefile), mock.patch.object(os, "fdopen", full_disk)),
            ("rtslib's save", lambda: save.save_whole(rtslib_fb.RTSRoot(), self.savefile),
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
        save.save_whole(rtslib_fb.RTSRoot(), self.savefile)
        self.assertNotEqual(os.stat(self.savefile).st_ino, before)  # renamed over, never copied into
        self.assertEqual(self.mode(self.savefile), 0o600)
        save.write_config('{"a": 1}', self.savefile)
        with open(self.savefile) as f:
            self.assertEqual(json.load(f), {"a": 1})
        self.assertEqual(self.mode(self.savefile), 0o600)
        self.assertEqual(sorted(os.listdir(self.etc)), ["saveconfig.json"])


class SaveCheckAsksRtslibLast(unittest.TestCase):
    """The check's order: configfs first, rtslib's walk only when the scan
    cannot tell."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def tree(self, name):
        return standard_tree(os.path.join(self.dir, name))

    def test_the_save_check_reads_configfs_before_it_asks_rtslib(self):
        tree = self.tree("standard")
        conf = {"storage_objects": [{"plugin": "block", "name": "ulvo_vol_%d" % i} for i in (1, 2, 3)]}
        walked = []

        def walk(rtslib, root):
            walked.append(root)
            return configfs.structure(conf)

        with mock.patch.object(configfs, "CONFIGFS_TARGET", tree.base), \
                mock.patch.object(configfs, "live_structure", side_effect=walk):
            with mock.patch.object(configfs, "scanned_structure", return_value=configfs.structure(conf)):
                self.assertTrue(save.kernel_holds(self.fake_rtslib(), "root", conf))
            self.assertEqual(walked, [])
            # What the scan sees differs from the file: a full dump.
            self.assertFalse(save.kernel_holds(self.fake_rtslib(), "root", conf))
            self.assertEqual(walked, [])
            # The scan cannot tell: rtslib's walk decides.
            with mock.patch.object(configfs, "scanned_structure", return_value=None):
                self.assertTrue(save.kernel_holds(self.fake_rtslib(), "root", conf))
            self.assertEqual(walked, ["root"])

    def fake_rtslib(self):
        node = types.ModuleType("rtslib_fb.node")
        node.CFSNode = object
        patch = mock.patch.dict(sys.modules, {"rtslib_fb.node": node})
        patch.start()
        self.addCleanup(patch.stop)
        return rtslib_fb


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
        touched = apply.Touched()
        touched.acls.add((T, 1, H2))  # what the lines touched, unchanged here
        out, err = io.StringIO(), io.StringIO()
        with mock.patch.object(configfs, "CONFIGFS_TARGET", tree.base), \
                mock.patch.object(save, "patched", lambda rtslib, root, touched, conf: conf), \
                mock.patch.object(save, "save_whole") as whole, \
                mock.patch.object(save, "write_config") as patched_write:
            save.save("root", dict(cli.DEFAULT_PREFS), out, err, rtslib_fb, touched)
        self.assertNotEqual(whole.called, patched_write.called)
        return whole.called, out.getvalue() + err.getvalue()

    def test_a_setting_changed_outside_makes_a_full_save(self):
        self.assertEqual(configfs.structure(standard_conf()), STANDARD)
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
        shown = repr(configfs.scanned_structure(tree.base)) + repr(configfs.structure(standard_conf()))
        self.assertIn("chapuser1", shown)
        self.assertNotIn("Secret", shown)


if __name__ == "__main__":
    unittest.main()
