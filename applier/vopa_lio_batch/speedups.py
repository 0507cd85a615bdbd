"""Replacements of a few rtslib internals whose searches grow with the
square of the number of volumes, each by the links' text or directory
entries instead of an object per entry.

Checked against python3-rtslib-fb 2.1.75 (Debian 12; targetcli-fb 2.1.53
drives it the same way): on any other rtslib version, or one whose members
do not have the expected shape, rtslib's own code runs.
"""

import os
import re

from . import configfs
from .configfs import link_target, target_names_excludes

# The rtslib-fb versions whose code these replacements were read against and
# compared with (tests/test_speedups.py runs both on the same trees).
CHECKED_VERSIONS = frozenset(("2.1.75",))


def checked(rtslib):
    """Whether the rtslib given is one of the checked versions, by its own
    __version__: a replacement on any other could change what it does."""
    return getattr(rtslib, "__version__", None) in CHECKED_VERSIONS


def install(rtslib):
    """Every replacement, on a checked rtslib only."""
    quick_tpg_lun(rtslib)
    quick_mapped_luns(rtslib)
    quick_attached_luns(rtslib)
    quick_backstore_cache(rtslib)


def quick_tpg_lun(rtslib):
    """rtslib finds a mapped LUN's TPG LUN by making an object of every LUN
    of the TPG in turn, so reading every ACL's mapped LUNs (the save, the
    check of the saved file) grows with the square of the volumes. The
    mapped LUN's link names the TPG LUN's directory itself; anything else
    is left to rtslib, with its own error."""
    if not checked(rtslib):
        return
    cls = getattr(rtslib, "MappedLUN", None)
    original = getattr(cls, "tpg_lun", None)
    if not isinstance(original, property) or getattr(original.fget, "quick", False):
        return

    def tpg_lun(self):
        self._check_self()
        path = link_target("%s/%s" % (self.path, self.alias))
        tpg = self.parent_nodeacl.parent_tpg
        name = os.path.basename(path)
        if os.path.dirname(path) == "%s/lun" % tpg.path and re.match(r"lun_[0-9]+\Z", name):
            return rtslib.LUN(tpg, int(name[4:]))
        return original.fget(self)

    tpg_lun.quick = True
    cls.tpg_lun = property(tpg_lun, doc=original.__doc__)


def quick_mapped_luns(rtslib):
    """rtslib finds the mapped LUNs of a TPG LUN it deletes by making an
    object of every mapped LUN of every ACL and resolving its link one part
    at a time: the deletes of a few hundred mappings take most of a second
    under emulation. The links' text names the LUN directly. An iSCSI TPG
    only; a mapped LUN without its link is left to rtslib, with its own
    error."""
    if not checked(rtslib):
        return
    cls = getattr(rtslib, "LUN", None)
    original = getattr(cls, "mapped_luns", None)
    if not isinstance(original, property) or getattr(original.fget, "quick", False):
        return

    def mapped_luns(self):
        self._check_self()
        tpg = self.parent_tpg
        if tpg.parent_target.fabric_module.name != "iscsi" or not tpg.has_feature("acls"):
            return original.fget(self)
        found = []
        base = "%s/acls" % tpg.path
        for acl in os.listdir(base):
            for name in os.listdir("%s/%s" % (base, acl)):
                if not name.startswith("lun_"):
                    continue
                path = "%s/%s/%s" % (base, acl, name)
                links = [e for e in os.listdir(path) if os.path.islink("%s/%s" % (path, e))]
                if not links:
                    return original.fget(self)
                if link_target("%s/%s" % (path, links[0])) == self.path:
                    found.append((acl, int(name.split("_")[1])))
        return iter([rtslib.MappedLUN(rtslib.NodeACL(tpg, acl, "lookup"), n) for acl, n in found])

    mapped_luns.quick = True
    cls.mapped_luns = property(mapped_luns, doc=original.__doc__)


def quick_attached_luns(rtslib):
    """rtslib's search for the LUNs of a storage object it deletes, with
    each link followed by its text instead of realpath: a few hundred LUNs
    cost most of a second under emulation otherwise."""
    if not checked(rtslib):
        return
    try:
        from rtslib_fb import tcm
    except ImportError:
        return
    cls = getattr(tcm, "StorageObject", None)
    original = getattr(cls, "_gen_attached_luns", None)
    if original is None or getattr(original, "quick", False):
        return

    def _gen_attached_luns(self):
        from rtslib_fb.root import RTSRoot
        path = self.path
        excludes = target_names_excludes()
        for base, fm in ((fm.path, fm) for fm in RTSRoot().fabric_modules if fm.exists):
            for tgt_dir in os.listdir(base):
                if tgt_dir in excludes:
                    continue
                tpgts_base = "%s/%s" % (base, tgt_dir)
                for tpgt_dir in os.listdir(tpgts_base):
                    luns_base = "%s/%s/lun" % (tpgts_base, tpgt_dir)
                    if not os.path.isdir(luns_base):
                        continue
                    for lun_dir in os.listdir(luns_base):
                        links_base = "%s/%s" % (luns_base, lun_dir)
                        for lun_file in os.listdir(links_base):
                            link = "%s/%s" % (links_base, lun_file)
                            if os.path.islink(link) and link_target(link) == path:
                                val = (tpgt_dir + "_" + lun_dir).split("_")
                                target = rtslib.Target(fm, tgt_dir)
                                yield rtslib.LUN(rtslib.TPG(target, val[1]), val[3])

    _gen_attached_luns.quick = True
    cls._gen_attached_luns = _gen_attached_luns


def quick_backstore_cache(rtslib, base=None):
    """rtslib learns every storage object's HBA index on its first look-up
    with a glob of core/*_*/*/, which stats every entry of every HBA; the
    same names come from the directory entries' types. Left to rtslib when
    a name is not one its glob reads as an index."""
    if not checked(rtslib):
        return
    try:
        from rtslib_fb import tcm
    except ImportError:
        return
    base = base or configfs.CONFIGFS_TARGET
    cache = getattr(tcm, "bs_cache", None)
    if not isinstance(cache, dict) or cache:
        return
    found = {}
    try:
        with os.scandir(base + "/core") as hbas:
            for hba in hbas:
                if hba.name.startswith(".") or "_" not in hba.name or not hba.is_dir():
                    continue
                dirp, index = hba.name.rsplit("_", 1)
                with os.scandir(hba.path) as sos:
                    for so in sos:
                        if not so.name.startswith(".") and so.is_dir():
                            found["%s/%s" % (dirp, so.name)] = int(index)
    except (OSError, ValueError):
        return
    cache.update(found)
