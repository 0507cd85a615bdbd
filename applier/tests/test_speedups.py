"""The replacements of rtslib internals (vopa_lio_batch/speedups.py): each
finds what the stock rtslib 2.1.75 finds on the same tree, and none is made
on another rtslib version or shape."""
import os
import shutil
import tempfile
import types
import unittest

from support import H, H2, TPG1, standard_tree, with_stock_rtslib  # first: the package on the path
import rtslib_fb  # noqa: E402  (the fake)
from vopa_lio_batch import speedups  # noqa: E402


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

        self.rts = types.SimpleNamespace(MappedLUN=MappedLUN, LUN=LUN, __version__="2.1.75")
        self.made, self.searched = made, searched

    def mapped(self, target):
        path = tempfile.mkdtemp(dir=self.dir)
        os.symlink(target, os.path.join(path, "alias"))
        return self.rts.MappedLUN(path)

    def test_the_link_names_the_tpg_lun_and_anything_else_is_left_to_rtslib(self):
        speedups.quick_tpg_lun(self.rts)
        speedups.quick_tpg_lun(self.rts)  # a second call changes nothing
        self.assertEqual(self.mapped(os.path.join(self.dir, "tpgt_1", "lun", "lun_7")).tpg_lun.lun, 7)
        self.assertEqual(self.made, [7])
        self.assertEqual(self.searched, [])
        for other in (os.path.join(self.dir, "elsewhere", "lun_9"), os.path.join(self.dir, "tpgt_1", "lun")):
            self.assertEqual(self.mapped(other).tpg_lun, "searched")
        self.assertEqual(len(self.searched), 2)

    def test_an_rtslib_without_mapped_luns_is_left_alone(self):
        speedups.quick_tpg_lun(rtslib_fb)  # the fake of the other tests
        speedups.quick_tpg_lun(types.SimpleNamespace(__version__="2.1.75"))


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
base = sys.argv[1]
CFSNode.configfs_dir = base
def root_init(self):  # no configfs mount, no kernel modules
    CFSNode.__init__(self)
    self._path = base
RTSRoot.__init__ = root_init
speedups.quick_tpg_lun(rtslib_fb)
fm = rtslib_fb.FabricModule("iscsi")
def seen():
    tcm.bs_cache.clear()
    rtslib_fb.BlockStorageObject("ulvo_vol_1")
    out = {"mapped": {}, "attached": {}, "indexes": dict(tcm.bs_cache)}
    for t in fm.targets:
        for tpg in t.tpgs:
            for index, _ in configfs.lun_links(tpg):
                lun = rtslib_fb.LUN(tpg, index)
                out["mapped"]["%d/%d" % (tpg.tag, index)] = sorted(
                    [m.parent_nodeacl.node_wwn, m.mapped_lun] for m in lun.mapped_luns)
    for so in RTSRoot().storage_objects:
        out["attached"][so.name] = sorted([l.parent_tpg.parent_target.wwn, l.parent_tpg.tag, l.lun]
                                          for l in so._gen_attached_luns())
    return out
stock = seen()
speedups.quick_mapped_luns(rtslib_fb)
speedups.quick_attached_luns(rtslib_fb)
_seen = seen
def seen():
    tcm.bs_cache.clear()
    speedups.quick_backstore_cache(rtslib_fb, base)
    filled = dict(tcm.bs_cache)
    out = _seen()
    out["indexes"] = filled
    return out
assert rtslib_fb.LUN.mapped_luns.fget.quick and tcm.StorageObject._gen_attached_luns.quick
print(json.dumps([stock, seen()]))
"""



class OnlyOnCheckedVersions(unittest.TestCase):
    """The stock rtslib under each version it could say it is: only a
    checked one gets any replacement; any other keeps all of its own code."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def test_each_replacement_runs_only_on_a_checked_version(self):
        tree = standard_tree(os.path.join(self.dir, "t"))
        cases = [("2.1.75", True), ("2.1.76", False), ("2.1.74", False), ("2.1.75-2.1", False),
                 ("", False), ("none", False)]
        for version, replaced in cases:
            with self.subTest(version=version):
                got = with_stock_rtslib(self, RTSLIB_GATE, version, tree.base)
                self.assertEqual(got, {"replaced": [replaced] * 4})


# speedups.install on the stock rtslib claiming the given version ("none":
# no __version__ at all): which of the four replacements were made.
RTSLIB_GATE = r"""
version, base = sys.argv[1], sys.argv[2]
if version == "none":
    del rtslib_fb.__version__
else:
    rtslib_fb.__version__ = version
configfs.CONFIGFS_TARGET = base
members = lambda: (rtslib_fb.MappedLUN.tpg_lun, rtslib_fb.LUN.mapped_luns, tcm.StorageObject._gen_attached_luns)
before = members()
tcm.bs_cache.clear()
speedups.install(rtslib_fb)
print(json.dumps({"replaced": [a is not b for a, b in zip(before, members())] + [bool(tcm.bs_cache)]}))
"""

if __name__ == "__main__":
    unittest.main()
