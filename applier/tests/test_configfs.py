"""What configfs holds (vopa_lio_batch/configfs.py): the objects and the
settings a restore sets, read from configfs's names, links and files as
the stock rtslib reads them, what is left to rtslib, and links read by
their text."""
import os
import shutil
import tempfile
import unittest

from support import (ACL1, H, H2, STANDARD, T, T2, T3, TPG1, ConfigfsTree,  # first: the package on the path
                     standard_tree, with_stock_rtslib)
from vopa_lio_batch import configfs  # noqa: E402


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
        self.assertEqual(configfs.scanned_structure(tree.base), STANDARD)
        self.assertEqual(configfs.scanned_structure(tree.base + "/"), STANDARD)
        # A LUN of a volume that is not there (any more) has no volume name.
        tree.lun(TPG1, 11, "iblock_4/gone")
        self.assertEqual(configfs.scanned_structure(tree.base) - STANDARD,
                         {("lun", "iscsi", T, 1, 11, None)})

    def test_empty_and_missing_parts(self):
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty + "/core")
        self.assertEqual(configfs.scanned_structure(empty), set())
        os.makedirs(empty + "/iscsi/discovery_auth")
        self.assertEqual(configfs.scanned_structure(empty), set())
        self.assertIsNone(configfs.scanned_structure(os.path.join(self.dir, "none")))

    def test_what_rtslib_would_read_otherwise_is_left_to_it(self):
        tree = self.tree("standard")
        standard = tree.paths()
        for what, change in UNMODELLED:
            with self.subTest(what):
                change(tree)
                self.assertIsNone(configfs.scanned_structure(tree.base))
                # That one thing, and nothing else, made the difference.
                tree.remove_all_but(standard)
                self.assertEqual(configfs.scanned_structure(tree.base), STANDARD)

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
                scanned = configfs.scanned_structure(base)
                self.assertEqual(scanned, set(tuple(x) for x in live))
                self.assertTrue(scanned)


# _live_structure with the stock rtslib on the given trees, as JSON.
RTSLIB_WALK = r"""
speedups.quick_tpg_lun(rtslib_fb)
out = []
for base in sys.argv[1:]:
    CFSNode.configfs_dir = base
    root = RTSRoot.__new__(RTSRoot)  # RTSRoot() would mount configfs and load modules
    root._path = base
    out.append(sorted(configfs.live_structure(rtslib_fb, root), key=repr))
print(json.dumps(out))
"""


class Links(unittest.TestCase):
    def test_a_link_is_followed_by_its_text(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        os.makedirs(os.path.join(d, "tpgt_1", "lun", "lun_3"))
        os.makedirs(os.path.join(d, "acls", "h", "lun_0"))
        link = os.path.join(d, "acls", "h", "lun_0", "alias")
        os.symlink("../../../tpgt_1/lun/lun_3", link)
        self.assertEqual(configfs.link_target(link), os.path.join(d, "tpgt_1", "lun", "lun_3"))


if __name__ == "__main__":
    unittest.main()
