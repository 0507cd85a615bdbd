"""What the saved configuration holds and what the kernel holds, as sets
to compare: from the saved file, from configfs directly (names, links and
one read per setting), or through rtslib for what the direct read does not
model; and configfs's links read by their text.

Mirrors how python3-rtslib-fb 2.1.75 (Debian 12) reads configfs and what
its dump saves (CFSNode.dump, the TPG, ACL, mapped LUN and block backstore
entries), the reading targetcli-fb 2.1.53's save on exit relies on.
"""

import os
import re
import stat

from .script import AUTH_PARAMETERS, SECRET_PARAMETERS

CONFIGFS_TARGET = "/sys/kernel/config/target"
# The backstores whose saved entry names their device ("dev").
DEV_PLUGINS = ("block", "fileio", "pscsi")


def target_names_excludes():
    # The names under a fabric's directory that rtslib takes for no target.
    try:
        from rtslib_fb.fabric import target_names_excludes as excludes
        return set(excludes)
    except ImportError:
        return {"discovery_auth"}


def lun_links(tpg):
    """(index, the path its storage object link leads to) of each TPG LUN,
    read from the links themselves: rtslib's LUN.storage_object searches
    every backstore's directory for each LUN, which grows with the square of
    the number of volumes."""
    base = "%s/lun" % tpg.path
    for name in os.listdir(base):
        d = os.path.join(base, name)
        for entry in os.listdir(d):
            if os.path.islink(os.path.join(d, entry)):
                yield int(name.split("_")[1]), link_target(os.path.join(d, entry))
                break


def link_target(path):
    """Where a configfs link leads, as rtslib spells its paths. configfs
    holds no links along its own directories, so the path need not be
    resolved one part at a time as realpath does (a few hundred of those
    cost about a second under emulation)."""
    return os.path.normpath(os.path.join(os.path.dirname(path), os.readlink(path)))


class Secret(str):
    """A CHAP password read for the save check: compared by value, never
    shown by repr (a failed assertion or a debugger prints the set)."""

    def __repr__(self):
        return "'****'"


def _chap(out, key, get):
    # rtslib saves a CHAP value only when it is set ("NULL" reads as unset).
    for name in AUTH_PARAMETERS:
        value = get("chap_" + name)
        if value:
            out.add(("chap",) + key + (name, Secret(value) if name in SECRET_PARAMETERS else value))


def _settings(out, key, saved):
    # A node's attributes and parameters, as CFSNode.dump saves them.
    for group in ("attributes", "parameters"):
        for name, value in (saved.get(group) or {}).items():
            out.add((group,) + key + (name, value))


def structure(conf):
    """What a configuration holds that the check compares: each storage
    object, TPG, portal, LUN, ACL and mapped LUN by its name, and what a
    restore sets from the file beyond the names: a block, fileio or pscsi
    backstore's device, a TPG's and an ACL's attributes, parameters and
    CHAP credentials, a TPG's enable and a mapped LUN's write_protect."""
    out = set()
    for so in conf.get("storage_objects", []):
        out.add(("so", so.get("plugin"), so.get("name")))
        if so.get("plugin") in DEV_PLUGINS:
            out.add(("dev", so.get("plugin"), so.get("name"), so.get("dev")))
    for t in conf.get("targets", []):
        for tpg in t.get("tpgs", []):
            key = (t.get("fabric"), t.get("wwn"), tpg.get("tag"))
            out.add(("tpg",) + key)
            out.add(("enable",) + key + (tpg.get("enable"),))
            _settings(out, ("tpg",) + key, tpg)
            _chap(out, ("tpg",) + key, tpg.get)
            for portal in tpg.get("portals", []):
                out.add(("portal",) + key + (portal.get("ip_address"), portal.get("port")))
            for lun in tpg.get("luns", []):
                out.add(("lun",) + key + (lun.get("index"), lun.get("storage_object")))
            for acl in tpg.get("node_acls", []):
                name = acl.get("node_wwn")
                out.add(("acl",) + key + (name,))
                _settings(out, ("acl",) + key + (name,), acl)
                _chap(out, ("acl",) + key + (name,), acl.get)
                for m in acl.get("mapped_luns", []):
                    out.add(("mapped",) + key + (name, m.get("index"), m.get("tpg_lun")))
                    out.add(("write_protect",) + key + (name, m.get("index"), m.get("write_protect")))
    return out


def live_structure(rtslib, root):
    """The same of the running target, read through rtslib."""
    from rtslib_fb.node import CFSNode
    out = set()
    sos = {}
    for so in root.storage_objects:
        out.add(("so", so.plugin, so.name))
        if so.plugin in DEV_PLUGINS:
            out.add(("dev", so.plugin, so.name, so.udev_path))
        sos[so.path] = "/backstores/%s/%s" % (so.plugin, so.name)
    for t in root.targets:
        for tpg in t.tpgs:
            key = (t.fabric_module.name, t.wwn, tpg.tag)
            out.add(("tpg",) + key)
            out.add(("enable",) + key + (tpg.enable,))
            _settings(out, ("tpg",) + key, CFSNode.dump(tpg))
            if tpg.has_feature("auth"):
                _chap(out, ("tpg",) + key, lambda name: getattr(tpg, name, None))
            for portal in tpg.network_portals:
                out.add(("portal",) + key + (portal.ip_address, portal.port))
            for index, path in lun_links(tpg):
                out.add(("lun",) + key + (index, sos.get(path)))
            for acl in tpg.node_acls:
                akey = key + (acl.node_wwn,)
                out.add(("acl",) + akey)
                _settings(out, ("acl",) + akey, CFSNode.dump(acl))
                if acl.has_feature("auth"):
                    _chap(out, ("acl",) + akey, lambda name: getattr(acl, name, None))
                for m in acl.mapped_luns:
                    out.add(("mapped",) + akey + (m.mapped_lun, m.tpg_lun.lun))
                    out.add(("write_protect",) + akey + (m.mapped_lun, m.write_protect))
    return out


# configfs names the scan reads, each in the one spelling rtslib rebuilds
# the same path from: a number such as 007 would name another directory.
_IBLOCK_HBA = re.compile(r"iblock_(0|[1-9][0-9]*)\Z")
_TPGT = re.compile(r"tpgt_(0|[1-9][0-9]*)\Z")
_LUN = re.compile(r"lun_(0|[1-9][0-9]*)\Z")
_IPV4_PORTAL = re.compile(r"([0-9]{1,3}(?:\.[0-9]{1,3}){3}):(0|[1-9][0-9]*)\Z")
# rtslib's iSCSI name types, tried in its order (iqn, naa, eui).
_IQN = re.compile(r"iqn\.[0-9]{4}-[0-1][0-9]\..*\..*")
_NAA_EUI = re.compile(r"(?:naa\.[125][0-9a-f]{15}|eui\.[0-9a-f]{16})\Z")
MAX_MAPPED_LUN = 255
MAX_TPG_LUN = 65535


class _Unmodelled(Exception):
    """configfs holds something the scan does not read as rtslib does."""


def _iscsi_name(name):
    # A name rtslib takes and keeps as it is: it lowercases and strips a
    # name, and looks the object up again under that spelling.
    if name != name.strip().lower():
        return False
    if _IQN.match(name) and " " not in name and "_" not in name:
        return True
    return _NAA_EUI.match(name) is not None


def _entries(path):
    with os.scandir(path) as it:
        return list(it)


def _first_link(path):
    # configfs gives each entry's type: no stat per entry.
    for entry in _entries(path):
        if entry.is_symlink():
            return entry.path
    return None


def scanned_structure(base):
    """What live_structure gives, read from configfs directly (a directory
    read per object, a readlink per LUN and mapped LUN, a read per setting)
    instead of an rtslib object per object; None when the tree holds
    anything read differently here than by rtslib (another backstore or
    fabric, an IPv6 portal, a name not in rtslib's spelling, a setting that
    is no file or not text): the caller then asks rtslib."""
    try:
        return _scan(os.path.normpath(base))
    except (OSError, ValueError, _Unmodelled):
        return None


def _read(path, dir_fd=None):
    """rtslib's fread: the file's text, stripped. Bare system calls: a
    Python file object per read costs more than the read itself."""
    fd = os.open(path, os.O_RDONLY, dir_fd=dir_fd)
    try:
        data = os.read(fd, 65536)
        while len(data) % 65536 == 0 and data:
            more = os.read(fd, 65536)
            if not more:
                break
            data += more
    finally:
        os.close(fd)
    return data.decode().replace("\r\n", "\n").replace("\r", "\n").strip()


def _scan_settings(out, key, path):
    # CFSNode.dump: each file of attrib/ and param/ its owner may read and
    # write; an attribute as a number when it reads as one. Each name is
    # looked up from its directory's descriptor, not its whole path.
    for group, sub in (("attributes", "attrib"), ("parameters", "param")):
        try:
            dir_fd = os.open(path + "/" + sub, os.O_RDONLY | os.O_DIRECTORY)
        except (FileNotFoundError, NotADirectoryError):
            continue
        try:
            for name in os.listdir(dir_fd):
                mode = os.stat(name, dir_fd=dir_fd).st_mode
                if not (mode & stat.S_IWUSR and mode & stat.S_IRUSR):
                    continue
                if not stat.S_ISREG(mode):
                    raise _Unmodelled()  # rtslib: "Cannot find attribute"
                value = _read(name, dir_fd)
                if group == "attributes":
                    try:
                        value = int(value)
                    except ValueError:
                        pass
                out.add((group,) + key + (name, value))
        finally:
            os.close(dir_fd)


# The CHAP settings by their names in the saved file and in configfs.
_AUTH_FILES = (("userid", "userid"), ("password", "password"),
               ("mutual_userid", "userid_mutual"), ("mutual_password", "password_mutual"))


def _scan_chap(out, key, path, required):
    # A TPG's CHAP file that cannot be read is no setting to rtslib; an
    # ACL's is an error, left to rtslib.
    values = {}
    for name, file in _AUTH_FILES:
        try:
            value = _read("%s/auth/%s" % (path, file))
        except (OSError, ValueError):
            if required:
                raise _Unmodelled()
            continue
        values["chap_" + name] = "" if value == "NULL" else value
    _chap(out, key, values.get)


def _scan(base):
    out, sos = set(), {}
    fabrics = set(e.name for e in _entries(base) if e.is_dir())
    if fabrics - {"core", "iscsi"}:
        raise _Unmodelled()
    if "core" in fabrics:
        # rtslib globs core/*_*/*: hidden names and plain files are no HBA
        # or storage object; "alua" has no "_".
        for hba in _entries(base + "/core"):
            if hba.name.startswith(".") or "_" not in hba.name or not hba.is_dir():
                continue
            if not _IBLOCK_HBA.match(hba.name):
                raise _Unmodelled()
            for so in _entries(hba.path):
                if so.name.startswith(".") or not so.is_dir():
                    continue
                if any(c in so.name for c in " \t\n"):
                    raise _Unmodelled()  # rtslib refuses the name
                out.add(("so", "block", so.name))
                out.add(("dev", "block", so.name, _read(so.path + "/udev_path")))
                sos[so.path] = "/backstores/block/" + so.name
    if "iscsi" in fabrics:
        excludes = target_names_excludes()
        for t in _entries(base + "/iscsi"):
            if not t.is_dir() or t.name in excludes:
                continue
            if not _iscsi_name(t.name):
                raise _Unmodelled()
            for tpg in _entries(t.path):
                if tpg.name.startswith("tpgt"):
                    m = _TPGT.match(tpg.name)
                    if not m or not tpg.is_dir():
                        raise _Unmodelled()
                    _scan_tpg(out, sos, ("iscsi", t.name, int(m.group(1))), tpg.path)
    return out


def _scan_tpg(out, sos, key, path):
    out.add(("tpg",) + key)
    # rtslib: a TPG without the file is always enabled.
    try:
        enable = bool(int(_read(path + "/enable")))
    except FileNotFoundError:
        enable = True
    out.add(("enable",) + key + (enable,))
    _scan_settings(out, ("tpg",) + key, path)
    _scan_chap(out, ("tpg",) + key, path, required=False)
    for np in _entries(path + "/np"):
        m = _IPV4_PORTAL.match(np.name)
        if not m or not np.is_dir():
            raise _Unmodelled()
        out.add(("portal",) + key + (m.group(1), int(m.group(2))))
    luns = set()
    for lun in _entries(path + "/lun"):
        m = _LUN.match(lun.name)
        if not m:
            raise _Unmodelled()
        luns.add(lun.name)
        # As lun_links: a LUN without its link is left out.
        link = _first_link(lun.path)
        if link is not None:
            out.add(("lun",) + key + (int(m.group(1)), sos.get(link_target(link))))
    for acl in _entries(path + "/acls"):
        if not acl.is_dir() or not _iscsi_name(acl.name):
            raise _Unmodelled()
        akey = key + (acl.name,)
        out.add(("acl",) + akey)
        _scan_settings(out, ("acl",) + akey, acl.path)
        _scan_chap(out, ("acl",) + akey, acl.path, required=True)
        for mapped in _entries(acl.path):
            if not mapped.name.startswith("lun_"):
                continue
            m = _LUN.match(mapped.name)
            if not m or not mapped.is_dir() or int(m.group(1)) > MAX_MAPPED_LUN:
                raise _Unmodelled()
            link = _first_link(mapped.path)
            if link is None:
                raise _Unmodelled()  # rtslib: a broken mapped LUN
            # quick_tpg_lun's reading; any other link is left to rtslib.
            target = link_target(link)
            name = os.path.basename(target)
            if os.path.dirname(target) != path + "/lun" or name not in luns or int(name[4:]) > MAX_TPG_LUN:
                raise _Unmodelled()
            index = int(m.group(1))
            out.add(("mapped",) + akey + (index, int(name[4:])))
            out.add(("write_protect",) + akey + (index, bool(int(_read(mapped.path + "/write_protect")))))
