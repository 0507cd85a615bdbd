#!/usr/bin/python3
"""vopa-lio-batch: applies vopa's one-line target-shell scripts with rtslib.

Reads "PATH COMMAND PARAMETERS" lines on standard input, the same lines vopa
sends to targetcli, and applies each in order the way targetcli-fb does, in
one process: the Python start, the rtslib import and the save are paid once
per batch instead of once per targetcli run, and no command-line parser or
UI tree is built. Like the stock shell given a script, a line that fails, or
one this program does not take, is logged on standard error (one line) and
the rest goes on; the configuration is then saved as targetcli saves it on
exit. It holds targetcli's lock for its whole run.

Exit status: 0 (also after failed lines), 1 when the lock could not be
taken (nothing was done), 2 when called with arguments, 3 when rtslib or the
kernel target is not there (nothing was done; the caller uses targetcli
instead), 4 when the lines were applied but the configuration could not be
saved (the running target is right, the file the next boot restores is not).

saveconfig.json and its backup copies hold the CHAP passwords: both are kept
at mode 0600, and a backup never replaces an earlier one made in the same
second.
"""

import os
import re
import stat
import sys

UNAVAILABLE = 3
NOT_SAVED = 4
SECRET_FILE_MODE = 0o600
LOCK_FILE = "/var/run/targetcli.lock"
CONFIGFS_TARGET = "/sys/kernel/config/target"
UNIVERSAL_PREFS_FILE = "/etc/rtslib-fb-target/targetcli.conf"

# targetcli's own defaults; a saved preference of root's targetcli wins.
DEFAULT_PREFS = {
    "export_backstore_name_as_model": True,
    "auto_enable_tpgt": True,
    "auto_add_mapped_luns": True,
    "auto_save_on_exit": True,
    "max_backup_files": "10",
    "auto_add_default_portal": True,
}

# Attributes targetcli reads as numbers when it sets them on a TPG.
TPG_NUMBER_ATTRIBUTES = frozenset((
    "authentication", "cache_dynamic_acls", "default_cmdsn_depth", "default_erl",
    "demo_mode_discovery", "demo_mode_write_protect", "fabric_prot_type",
    "generate_node_acls", "login_timeout", "netif_timeout", "prod_mode_write_protect",
    "t10_pi", "tpg_enabled_sendtargets"))
AUTH_PARAMETERS = ("userid", "password", "mutual_userid", "mutual_password")
SECRET_PARAMETERS = ("password", "mutual_password")
# The backstores whose saved entry names their device ("dev").
DEV_PLUGINS = ("block", "fileio", "pscsi")

# The characters targetcli's parser takes in a path, a command, a keyword and
# a value. A line with any other is left to targetcli itself, whose parser
# silently drops what follows such a character.
_VALUE = r"[A-Za-z0-9?;&*$!#,=_\\+/.<>()~@:%\[\]-]"
_PATH = re.compile(r"/[A-Za-z0-9:_.\[\]/-]*\Z")
_COMMAND = re.compile(r"[A-Za-z0-9_]+\Z")
_KPARAM = re.compile(r"([A-Za-z0-9_\\-]+)=(%s*)\Z" % _VALUE)
_PPARAM = re.compile(r"%s+\Z" % _VALUE)
_TPG = re.compile(r"tpg([0-9]+)\Z")
_BLOCK_SO = re.compile(r"/backstores/block/([^/]+)\Z")

# (node, command): required and optional parameters, and whether further
# keyword parameters are taken, as targetcli's command methods declare them.
SIGNATURES = {
    ("block", "create"): (["name", "dev"], ["readonly", "wwn"], False),
    ("block", "delete"): (["name"], ["save"], False),
    ("iscsi", "create"): ([], ["wwn"], False),
    ("tpg", "set"): ([], ["group"], True),
    ("luns", "create"): (["storage_object"], ["lun", "add_mapped_luns"], False),
    ("luns", "delete"): (["lun"], [], False),
    ("acls", "create"): (["wwn"], ["add_mapped_luns"], False),
    ("acls", "delete"): (["wwn"], [], False),
    ("acl", "set"): ([], ["group"], True),
    ("acl", "create"): (["mapped_lun", "tpg_lun_or_backstore"], ["write_protect"], False),
    ("acl", "delete"): (["mapped_lun"], [], False),
}


class Unsupported(Exception):
    """A line this program does not apply; targetcli may take it."""


class LineError(Exception):
    """A failed line, with the text targetcli gives for it."""


class Line(object):
    def __init__(self, parts, node, command, pparams, kparams):
        self.parts = parts          # path components
        self.node = node            # block, iscsi, tpg, luns, acls or acl
        self.command = command
        self.pparams = pparams
        self.kparams = kparams      # in the order written

    def path(self, depth=None):
        return "/" + "/".join(self.parts[:depth])

    def secrets(self):
        if self.node != "acl" or self.command != "set":
            return []
        return [v for k, v in self.kparams.items() if k in SECRET_PARAMETERS and v]


def node_of(parts):
    if parts == ["backstores", "block"]:
        return "block"
    if parts == ["iscsi"]:
        return "iscsi"
    if len(parts) >= 3 and parts[0] == "iscsi" and _TPG.match(parts[2]):
        if len(parts) == 3:
            return "tpg"
        if len(parts) == 4 and parts[3] in ("luns", "acls"):
            return parts[3]
        if len(parts) == 5 and parts[3] == "acls":
            return "acl"
    return None


def parse(text):
    """The Line of one script line; Unsupported for anything else."""
    tokens = text.split()
    if len(tokens) < 2 or not _PATH.match(tokens[0]) or not _COMMAND.match(tokens[1]):
        raise Unsupported()
    pparams, kparams = [], {}
    for token in tokens[2:]:
        m = _KPARAM.match(token)
        if m:
            kparams[m.group(1)] = m.group(2)
        elif _PPARAM.match(token):
            pparams.append(token)
        else:
            raise Unsupported()
    parts = [p for p in tokens[0].split("/") if p]
    if any(p in (".", "..") for p in parts):
        raise Unsupported()
    line = Line(parts, node_of(parts), tokens[1], pparams, kparams)
    if (line.node, line.command) not in SIGNATURES or not _takes(line):
        raise Unsupported()
    return line


def _given(line, name):
    """A parameter's value as written (by keyword or position), or None."""
    required, optional, _ = SIGNATURES[(line.node, line.command)]
    if name in line.kparams:
        return line.kparams[name]
    i = (required + optional).index(name)
    return line.pparams[i] if i < len(line.pparams) else None


def _takes(line):
    """Whether the line is one of the forms applied here; the others (other
    groups, a storage object given by device, ...) are left to targetcli."""
    if line.command == "set":
        group = {"tpg": "attribute", "acl": "auth"}[line.node]
        return _given(line, "group") == group and any(k != "group" for k in line.kparams)
    if (line.node, line.command) == ("block", "delete"):
        return _given(line, "save") is None
    if (line.node, line.command) == ("luns", "create"):
        so = _given(line, "storage_object")
        return so is None or _BLOCK_SO.match(re.sub("/+", "/", so).rstrip("/")) is not None
    if (line.node, line.command) == ("acl", "create"):
        lun = _given(line, "tpg_lun_or_backstore")
        if lun is None:
            return True
        try:
            int(lun[3:] if lun.startswith("lun") else lun)
        except ValueError:
            return False
    return True


def bind(line):
    """The parameters by name, with targetcli's texts for a wrong set."""
    required, optional, more = SIGNATURES[(line.node, line.command)]
    names = required + optional
    pparams, kparams = line.pparams, line.kparams
    missing = sorted(set(names[len(pparams):]) - set(optional) - set(kparams))
    if len(missing) == 1:
        raise LineError("Missing required parameter %s" % missing[0])
    if missing:
        raise LineError("Missing required parameters %s" % ", ".join("'%s'" % m for m in missing))
    if not more:
        unexpected = sorted(set(kparams) - set(names))
        if len(unexpected) == 1:
            raise LineError("Unexpected keyword parameter '%s'." % unexpected[0])
        if unexpected:
            raise LineError("Unexpected keyword parameters %s."
                            % ", ".join("'%s'" % k for k in unexpected))
    given = names[:len(pparams)] + list(kparams)
    for name in given:
        if given.count(name) > 1:
            raise LineError("Duplicate parameter %s." % name)
    standard = len(pparams) + len([k for k in kparams if k in names])
    if not optional and standard != len(required):
        raise LineError("Got %d positionnal parameters, expected exactly %d."
                        % (standard, len(required)))
    if standard > len(names):
        raise LineError("Got %d positionnal parameters, expected at most %d."
                        % (standard, len(names)))
    bound = dict(zip(names, pparams))
    extra = {}
    for k, v in kparams.items():
        if k in names:
            bound[k] = v
        else:
            extra[k] = v
    return bound, extra


def as_bool(value, default):
    # targetcli's "bool" parameter type.
    if value is None:
        return default
    if value.lower() == "true":
        return True
    if value.lower() == "false":
        return False
    raise LineError("Syntax error, '%s' is not true|false." % value)


def as_string(value):
    # targetcli's "string" parameter type: an empty value is no value.
    return value if value else None


def read_only(dev):
    # As targetcli's block create asks the device when readonly is not given.
    import array
    import fcntl
    import struct
    try:
        fd = os.open(dev, os.O_RDONLY)
    except OSError:
        raise LineError("Could not open %s" % dev)
    buf = array.array("b", [0] * 4)
    try:
        fcntl.ioctl(fd, 0x0000125E, buf)  # BLKROGET
    except OSError:
        return False
    finally:
        os.close(fd)
    return struct.unpack("I", buf)[0] != 0


def target_names_excludes():
    # The names under a fabric's directory that rtslib takes for no target.
    try:
        from rtslib_fb.fabric import target_names_excludes as excludes
        return set(excludes)
    except ImportError:
        return {"discovery_auth"}


class Applier(object):
    def __init__(self, rtslib, prefs, out):
        self.rts = rtslib
        self.prefs = prefs
        self.out = out
        self.iscsi = rtslib.FabricModule("iscsi")
        self.touched = Touched()
        self.excludes = target_names_excludes()

    def info(self, text):
        self.out.write(text + "\n")

    def assert_root(self):
        if os.getuid() != 0:
            raise LineError("This privileged command is disabled: you are not root.")

    # ---- the node a path names, or targetcli's "No such path" ------------

    def target(self, line):
        name = line.parts[1]
        fm = self.iscsi
        if name in self.excludes or not (fm.exists and os.path.isdir("%s/%s" % (fm.path, name))):
            raise LineError("No such path %s" % line.path(2))
        return self.rts.Target(fm, name, mode="lookup")

    def tpg(self, line):
        target = self.target(line)
        tag = int(_TPG.match(line.parts[2]).group(1))
        if line.parts[2] != "tpg%d" % tag or not os.path.isdir("%s/tpgt_%d" % (target.path, tag)):
            raise LineError("No such path %s" % line.path(3))
        return self.rts.TPG(target, tag, mode="lookup")

    def acl(self, line):
        tpg = self.tpg(line)
        name = line.parts[4]
        # targetcli names a tagged ACL by its tag, not its initiator name.
        if os.path.isdir("%s/acls/%s" % (tpg.path, name)):
            acl = self.rts.NodeACL(tpg, name, mode="lookup")
            if acl.node_wwn == name and not acl.tag:
                return acl
        raise LineError("No such path %s" % line.path(5))

    # ---- one line ---------------------------------------------------------

    def apply(self, line):
        # Noted before the line runs: a line that fails half-way may still
        # have changed its objects.
        self.touched.note(line)
        # As in targetcli: the path first, then the parameters.
        node = {"tpg": self.tpg, "luns": self.tpg, "acls": self.tpg, "acl": self.acl}.get(line.node)
        node = node(line) if node else None
        params, extra = bind(line)
        getattr(self, "do_%s_%s" % (line.node, line.command))(node, params, extra)

    def do_block_create(self, _, p, extra):
        self.assert_root()
        name, dev = p["name"], p["dev"]
        if as_string(p.get("readonly")) is None:
            readonly = read_only(dev)
        else:
            readonly = as_bool(p["readonly"], False)
        so = self.rts.BlockStorageObject(name, dev, readonly=readonly, wwn=as_string(p.get("wwn")))
        if self.prefs["export_backstore_name_as_model"]:
            try:
                so.set_attribute("emulate_model_alias", 1)
            except self.rts.RTSLibError:
                raise LineError("'export_backstore_name_as_model' is set but"
                                " emulate_model_alias\n  not supported by kernel.")
        self.info("Created block storage object %s using %s." % (name, dev))

    def do_block_delete(self, _, p, extra):
        self.assert_root()
        name = p["name"]
        try:
            so = self.rts.BlockStorageObject(name)
        except self.rts.RTSLibError:
            raise LineError("No storage object named %s." % name)
        so.delete()
        self.info("Deleted storage object %s." % name)

    def do_iscsi_create(self, _, p, extra):
        self.assert_root()
        target = self.rts.Target(self.iscsi, p.get("wwn"), mode="create")
        self.info("Created target %s." % target.wwn)
        tpg = self.rts.TPG(target, None, mode="create")
        if self.prefs["auto_enable_tpgt"]:
            tpg.enable = True
        if tpg.has_feature("auth"):
            tpg.set_attribute("authentication", 0)
        self.info("Created TPG %s." % tpg.tag)
        if tpg.has_feature("nps") and self.prefs["auto_add_default_portal"]:
            try:
                self.rts.NetworkPortal(tpg, "0.0.0.0")
                self.info("Global pref auto_add_default_portal=true")
                self.info("Created default portal listening on all IPs (0.0.0.0), port 3260.")
            except self.rts.RTSLibError:
                self.info("Default portal not created, TPGs within a target cannot share ip:port.")

    def do_tpg_set(self, tpg, p, extra):
        for name, value in extra.items():
            if name not in tpg.list_attributes():
                raise LineError("Unknown parameter %s in group 'attribute'." % name)
            if name in tpg.list_attributes(writable=False):
                raise LineError("Parameter %s is read-only." % name)
            number = name in TPG_NUMBER_ATTRIBUTES
            value = as_string(value)
            if number and value is not None:
                try:
                    value = int(value)
                except ValueError:
                    raise LineError("Not setting %s! Syntax error, '%s' is not a NUMBER." % (name, value))
            self.assert_root()
            tpg.set_attribute(name, value)
            shown = tpg.get_attribute(name)
            self.info("Parameter %s is now '%s'." % (name, "n/a" if shown is None else shown))

    def do_luns_create(self, tpg, p, extra):
        self.assert_root()
        add_mapped_luns = as_bool(p.get("add_mapped_luns"), self.prefs["auto_add_mapped_luns"])
        m = _BLOCK_SO.match(re.sub("/+", "/", p["storage_object"]).rstrip("/"))
        try:
            so = self.rts.BlockStorageObject(m.group(1))
        except self.rts.RTSLibError:
            # targetcli would now take the parameter for a device path.
            if os.path.exists(p["storage_object"]):
                raise Unsupported()
            raise LineError("storage object or path not valid")
        if exports(tpg, so):
            raise LineError("lun for storage object %s/%s already exists" % (so.plugin, so.name))
        lun = p.get("lun")
        if lun and lun.lower().startswith("lun"):
            lun = lun[3:]
        lun_object = self.rts.LUN(tpg, lun, so)
        self.info("Created LUN %s." % lun_object.lun)
        if not add_mapped_luns:
            return
        for acl in tpg.node_acls:
            # As targetcli does, comparing the given number as text.
            mapped_lun = lun if lun else 0
            existing = [mlun.mapped_lun for mlun in acl.mapped_luns]
            if mapped_lun in existing:
                mapped_lun = None
                for possible in range(self.rts.MappedLUN.MAX_LUN):
                    if possible not in existing:
                        mapped_lun = possible
                        break
            if mapped_lun is None:
                self.info("Cannot map new lun %s into ACL %s" % (lun_object.lun, acl.node_wwn))
                continue
            mlun = self.rts.MappedLUN(acl, mapped_lun, lun_object, write_protect=False)
            self.info("Created LUN %d->%d mapping in node ACL %s"
                      % (mlun.tpg_lun.lun, mlun.mapped_lun, acl.node_wwn))

    def do_luns_delete(self, tpg, p, extra):
        self.assert_root()
        lun = p["lun"]
        if lun.lower().startswith("lun"):
            lun = lun[3:]
        try:
            lun_object = self.rts.LUN(tpg, lun)
        except Exception:
            raise LineError("Invalid LUN")
        lun_object.delete()
        self.info("Deleted LUN %s." % lun)

    def do_acls_create(self, tpg, p, extra):
        self.assert_root()
        add_mapped_luns = as_bool(p.get("add_mapped_luns"), self.prefs["auto_add_mapped_luns"])
        acl = self.rts.NodeACL(tpg, p["wwn"], mode="create")
        self.info("Created Node ACL for %s" % acl.node_wwn)
        if add_mapped_luns:
            for lun in tpg.luns:
                self.rts.MappedLUN(acl, lun.lun, lun.lun, write_protect=False)
                self.info("Created mapped LUN %d." % lun.lun)

    def do_acls_delete(self, tpg, p, extra):
        self.assert_root()
        self.rts.NodeACL(tpg, p["wwn"], mode="lookup").delete()
        self.info("Deleted Node ACL %s." % p["wwn"])

    def do_acl_set(self, acl, p, extra):
        for name, value in extra.items():
            if name not in AUTH_PARAMETERS:
                raise LineError("Unknown parameter %s in group 'auth'." % name)
            self.assert_root()
            value = as_string(value)
            setattr(acl, "chap_" + name, "" if value is None else value)
            # targetcli prints the value back; a password is never shown.

    def do_acl_create(self, acl, p, extra):
        self.assert_root()
        try:
            mapped_lun = int(p["mapped_lun"])
        except ValueError:
            raise LineError("mapped_lun must be an integer")
        tpg_lun = p["tpg_lun_or_backstore"]
        if tpg_lun.startswith("lun"):
            tpg_lun = tpg_lun[3:]
        tpg_lun = int(tpg_lun)
        if tpg_lun in (mlun.tpg_lun.lun for mlun in acl.mapped_luns):
            self.info("Warning: TPG LUN %d already mapped to this NodeACL" % tpg_lun)
        mlun = self.rts.MappedLUN(acl, mapped_lun, tpg_lun, p.get("write_protect"))
        self.info("Created Mapped LUN %s." % mlun.mapped_lun)

    def do_acl_delete(self, acl, p, extra):
        self.assert_root()
        self.rts.MappedLUN(acl, p["mapped_lun"]).delete()
        self.info("Deleted Mapped LUN %s." % p["mapped_lun"])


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


def quick_tpg_lun(rtslib):
    """rtslib finds a mapped LUN's TPG LUN by making an object of every LUN
    of the TPG in turn, so reading every ACL's mapped LUNs (the save, the
    check of the saved file) grows with the square of the volumes. The
    mapped LUN's link names the TPG LUN's directory itself; anything else
    is left to rtslib, with its own error."""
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


def quick_backstore_cache(rtslib, base=CONFIGFS_TARGET):
    """rtslib learns every storage object's HBA index on its first look-up
    with a glob of core/*_*/*/, which stats every entry of every HBA; the
    same names come from the directory entries' types. Left to rtslib when
    a name is not one its glob reads as an index."""
    try:
        from rtslib_fb import tcm
    except ImportError:
        return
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


def exports(tpg, so):
    return any(path == so.path for _, path in lun_links(tpg))


def failure_text(text, line):
    """One line of standard error for a failed line."""
    text = " ".join(str(text).split())
    for secret in (line.secrets() if line is not None else []):
        text = text.replace(secret, "****")
    return text


def unsupported_text(number, text):
    # The path and the command word at most: a parameter may hold a password.
    words = [w for w in text.split()[:2] if _PATH.match(w) or _COMMAND.match(w)]
    return "Line %d not applied by vopa-lio-batch: %s" % (number, " ".join(words))


def load_prefs():
    prefs = dict(DEFAULT_PREFS)
    home = os.path.expanduser(os.environ.get("TARGETCLI_HOME", "~/.targetcli"))
    path = os.path.join(home, "prefs.bin")
    try:
        if os.stat(path).st_uid != os.getuid():
            return prefs
        import pickle
        with open(path, "rb") as f:
            saved = pickle.load(f)
        for key in DEFAULT_PREFS:
            if isinstance(saved, dict) and key in saved:
                prefs[key] = saved[key]
    except Exception:
        pass
    return prefs


def create_dir(dirname):
    # targetcli keeps its configuration directories at mode 0600.
    mode = 0o600
    if not os.path.exists(dirname):
        umask = os.umask(0o777 ^ mode)
        try:
            os.makedirs(dirname, mode)
        except OSError as e:
            raise LineError("Cannot create directory [%s] %s." % (dirname, e.strerror))
        finally:
            os.umask(umask)
    elif (os.stat(dirname).st_mode & 0o777) != mode:
        os.chmod(dirname, mode)


def same_content(backup, savefile):
    """Whether the backup holds the save file's bytes. A gzip backup's
    trailer (CRC32 and size of what it holds) answers most calls without
    decompressing it; only a match is checked in full."""
    import gzip
    import struct
    import zlib
    try:
        with open(savefile, "rb") as f:
            new = f.read()
        if not backup.endswith(".gz"):
            with open(backup, "rb") as f:
                return f.read() == new
        with open(backup, "rb") as f:
            f.seek(-8, os.SEEK_END)
            crc, size = struct.unpack("<II", f.read(8))
        if size != len(new) & 0xFFFFFFFF or crc != zlib.crc32(new):
            return False
        with gzip.open(backup, "rb") as f:
            return f.read() == new
    except (IOError, OSError, EOFError, zlib.error, struct.error):
        # Unreadable or cut short: a new backup is made.
        return False


def backup_name(backup_dir, now, existing):
    """targetcli's name for a backup made now; when `existing` (the backups'
    paths) holds one of the same second, a numbered name that sorts after
    every one of them, so none is ever replaced and the newest sorts last."""
    base = "%ssaveconfig-%s" % (backup_dir, now.strftime("%Y%m%d-%H:%M:%S"))
    same = [p for p in existing if p.startswith(base + "-") or p.startswith(base + "~")]
    if not same:
        return base + "-json.gz"
    m = re.match(r"~([0-9]+)-", max(same)[len(base):])
    return "%s~%03d-json.gz" % (base, int(m.group(1)) + 1 if m else 1)


def keep_secret(path):
    # The file holds CHAP passwords.
    try:
        if (os.stat(path).st_mode & 0o777) != SECRET_FILE_MODE:
            os.chmod(path, SECRET_FILE_MODE)
    except OSError:
        pass


def save_backup(savefile, prefs, out, err, now=None):
    # targetcli's backup of the previous configuration: a gzip copy when it
    # differs from the newest backup, keeping max_backup_files of them.
    import glob
    import gzip
    import shutil
    from datetime import datetime
    backup_dir = os.path.dirname(savefile) + "/backup/"
    create_dir(backup_dir)
    if not os.path.exists(savefile):
        return
    backups = sorted(glob.glob(os.path.dirname(savefile) + "/backup/saveconfig-*json*"))
    for old in backups:
        keep_secret(old)
    if backups and same_content(backups[-1], savefile):
        return
    backup_file = backup_name(backup_dir, now or datetime.now(), backups)
    # The fastest level: a few hundred KB each save, read back only by gzip.
    try:
        # O_EXCL: never over another backup, whoever made it meanwhile.
        fd = os.open(backup_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, SECRET_FILE_MODE)
        with open(savefile, "rb") as f_in, os.fdopen(fd, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=1) as f_out:
            shutil.copyfileobj(f_in, f_out)
    except (IOError, OSError) as e:
        err.write("Could not create backup file %s: %s.\n" % (backup_file, e.strerror or "Unknown error"))
        return
    keep_secret(backup_file)
    backups.append(backup_file)
    keep = int(prefs["max_backup_files"])
    try:
        with open(UNIVERSAL_PREFS_FILE) as f:
            lines = [l for l in f.read().splitlines() if re.match(r"^max_backup_files\s*=", l)]
        keep = max(keep, int(lines[0].split("=")[1].strip()))
    except Exception:
        pass
    for old in list(reversed(backups))[keep:]:
        try:
            os.unlink(old)
        except OSError:
            pass
    out.write("Last %d configs saved in %s.\n" % (keep, backup_dir))


class Touched(object):
    """The objects the applied lines may have changed, so that the save
    rewrites only their entries: a full dump reads every attribute of every
    object, seconds per hundred volumes, while the lines touch a few."""

    def __init__(self):
        self.full = False
        self.sos = set()      # block storage object names
        self.targets = set()  # target names, made or changed as a whole
        self.tpgs = set()     # (target, tag): the TPG's own settings
        self.luns = set()     # (target, tag, index)
        self.acls = set()     # (target, tag, initiator name)

    def note(self, line):
        p = line.parts
        tpg = (p[1].lower(), int(_TPG.match(p[2]).group(1))) if line.node in ("tpg", "luns", "acls", "acl") else None
        try:
            params, _ = bind(line)
        except LineError:
            return  # refused before it changed anything
        if line.node == "block":
            self.sos.add(params["name"])
        elif line.node == "iscsi":
            if not params.get("wwn"):
                self.full = True  # a generated name
            else:
                self.targets.add(params["wwn"].lower())
        elif line.node == "tpg":
            self.tpgs.add(tpg)
        elif line.node == "luns":
            lun = params.get("lun") or ""
            lun = lun[3:] if lun.lower().startswith("lun") else lun
            # A number or mapped LUNs the kernel picks: a full dump.
            if not lun.isdigit() or (line.command == "create"
                                     and as_bool_or(params.get("add_mapped_luns"), True)):
                self.full = True
            else:
                self.luns.add(tpg + (int(lun),))
        elif line.node == "acls":
            self.acls.add(tpg + (params["wwn"].lower(),))
        elif line.node == "acl":
            self.acls.add(tpg + (p[4].lower(),))


def as_bool_or(value, default):
    try:
        return as_bool(value, default)
    except LineError:
        return default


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


def _structure(conf):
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


def _live_structure(rtslib, root):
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


def _scanned_structure(base):
    """What _live_structure gives, read from configfs directly (a directory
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


def _replace(items, match, new):
    """items without the entries `match` takes, then `new` where the first
    was (or at the end), when there is one."""
    kept, at = [], None
    for item in items:
        if match(item):
            if at is None:
                at = len(kept)
        else:
            kept.append(item)
    if new is not None:
        kept.insert(len(kept) if at is None else at, new)
    return kept


def patched(rtslib, root, touched, conf):
    """The saved configuration `conf` with the touched objects as they are
    now, or None when only a full dump will do."""
    from rtslib_fb.node import CFSNode
    if touched.full:
        return None
    iscsi = rtslib.FabricModule("iscsi")

    def lookup(make):
        try:
            return make()
        except Exception:
            return None

    for name in touched.sos:
        so = lookup(lambda: rtslib.BlockStorageObject(name))
        conf["storage_objects"] = _replace(
            conf.get("storage_objects", []), lambda d: d.get("plugin") == "block" and d.get("name") == name,
            so.dump() if so else None)
        if so is None:
            # Its LUNs went with it, and their mapped LUNs with them.
            path = "/backstores/block/" + name
            for t in conf.get("targets", []):
                for tpg in t.get("tpgs", []):
                    for lun in tpg.get("luns", []):
                        if lun.get("storage_object") == path and t.get("fabric") == "iscsi":
                            touched.luns.add((t["wwn"], tpg["tag"], lun["index"]))
    for wwn in touched.targets:
        target = lookup(lambda: rtslib.Target(iscsi, wwn, mode="lookup"))
        conf["targets"] = _replace(conf.get("targets", []),
                                   lambda d: d.get("fabric") == "iscsi" and d.get("wwn") == wwn,
                                   target.dump() if target else None)

    def saved_tpg(wwn, tag):
        for t in conf.get("targets", []):
            if t.get("fabric") == "iscsi" and t.get("wwn") == wwn:
                for tpg in t.get("tpgs", []):
                    if tpg.get("tag") == tag:
                        return tpg
        return None

    def live_tpg(wwn, tag):
        return lookup(lambda: rtslib.TPG(rtslib.Target(iscsi, wwn, mode="lookup"), tag, mode="lookup"))

    for wwn, tag, index in sorted(touched.luns):
        saved = saved_tpg(wwn, tag)
        tpg = live_tpg(wwn, tag)
        if saved is None or tpg is None:
            return None
        # A LUN that went took its mapped LUNs along: their ACLs are read again.
        for acl in saved.get("node_acls", []):
            if any(m.get("tpg_lun") == index for m in acl.get("mapped_luns", [])):
                touched.acls.add((wwn, tag, acl.get("node_wwn")))
        lun = lookup(lambda: rtslib.LUN(tpg, index))
        saved["luns"] = _replace(saved.get("luns", []), lambda d: d.get("index") == index,
                                 lun.dump() if lun else None)
    for wwn, tag, name in sorted(touched.acls):
        saved = saved_tpg(wwn, tag)
        tpg = live_tpg(wwn, tag)
        if saved is None or tpg is None:
            return None
        acl = None
        if os.path.isdir("%s/acls/%s" % (tpg.path, name)):
            acl = lookup(lambda: rtslib.NodeACL(tpg, name, mode="lookup"))
        saved["node_acls"] = _replace(saved.get("node_acls", []), lambda d: d.get("node_wwn") == name,
                                      acl.dump() if acl else None)
    for wwn, tag in sorted(touched.tpgs):
        saved = saved_tpg(wwn, tag)
        tpg = live_tpg(wwn, tag)
        if saved is None or tpg is None:
            return None
        own = CFSNode.dump(tpg)
        for key in ("attributes", "parameters"):
            saved.pop(key, None)
        saved.update(own)
        saved["enable"] = tpg.enable
    return conf


def kernel_holds(rtslib, root, conf, scanned=None):
    """Whether `conf` holds exactly the objects the kernel holds, with the
    settings a restore would set from it (see _structure); anything else (a
    change made outside, an object this program did not follow) takes a
    full dump. `scanned` gives configfs's structure (None: unknown),
    by default read now."""
    live = scanned() if scanned else _scanned_structure(CONFIGFS_TARGET)
    if live is None:
        live = _live_structure(rtslib, root)
    return _structure(conf) == live


# Lists written one element per line; the targets and their TPGs are
# spread out further, every other object is one line.
_ONE_PER_LINE = ("fabric_modules", "storage_objects", "targets", "tpgs", "luns", "portals", "node_acls")
_SPREAD = ("targets", "tpgs")


def config_text(value, pad="", encode=None):
    """The configuration as JSON with sorted keys, as rtslib writes it, laid
    out one object per line below the targets and TPGs. rtslib indents every
    level, which takes Python's own encoder; this leaves each object to the
    C encoder (seconds less per save at a few hundred volumes under
    emulation) and still reads line by line."""
    if encode is None:
        # One encoder for every object: json.dumps makes one per call.
        import json
        encode = json.JSONEncoder(sort_keys=True).encode
    items = []
    for key in sorted(value):
        v = value[key]
        if key in _ONE_PER_LINE and isinstance(v, list) and v:
            lines = ",\n".join(pad + "    " + (config_text(x, pad + "    ", encode)
                                              if key in _SPREAD and isinstance(x, dict) else encode(x)) for x in v)
            items.append("%s  %s: [\n%s\n%s  ]" % (pad, encode(key), lines, pad))
        else:
            items.append("%s  %s: %s" % (pad, encode(key), encode(v)))
    return "{\n%s\n%s}" % (",\n".join(items), pad) if items else "{}"


def write_config(text, save_file):
    """The save file written whole or not at all: a private temporary file
    beside it, synced, renamed over it, and the folder synced. A copy over
    the live file (as rtslib does) truncates it when the disk fills."""
    tmp_file = save_file + ".temp"
    try:
        os.remove(tmp_file)
    except OSError:
        pass
    umask = os.umask(0o177)
    try:
        fd = os.open(tmp_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, SECRET_FILE_MODE)
        try:
            with os.fdopen(fd, "w") as f:
                f.write(text)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
        except BaseException:
            _remove_quietly(tmp_file)
            raise
    finally:
        os.umask(umask)
    settle(tmp_file, save_file)


def settle(new_file, save_file):
    """new_file, already written, synced and renamed over save_file; then
    the folder synced so that the rename survives a power cut."""
    try:
        with open(new_file, "rb+") as f:
            os.fsync(f.fileno())
        os.replace(new_file, save_file)
    except BaseException:
        _remove_quietly(new_file)
        raise
    fd = os.open(os.path.dirname(save_file) or ".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


def save_whole(root, save_file):
    """rtslib's own full save, made to a staging name beside the save file
    and then renamed over it: rtslib copies its temporary file over the
    target, which a full disk leaves cut short; here that is only the
    staging file."""
    staging = save_file + ".vopa-new"
    _remove_quietly(staging)
    try:
        root.save_to_file(staging)
    except BaseException:
        _remove_quietly(staging)
        raise
    os.chmod(staging, SECRET_FILE_MODE)
    settle(staging, save_file)


def in_background(fn, *args):
    """fn(*args) started in a thread; the returned call waits for its
    result, None when it raised."""
    import threading
    result = [None]

    def run():
        try:
            result[0] = fn(*args)
        except Exception:
            result[0] = None

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def get():
        thread.join()
        return result[0]
    return get


def save(root, prefs, out, err, rtslib=None, touched=None):
    import json
    from rtslib_fb.root import default_save_file
    quick = rtslib is not None and touched is not None and not touched.full
    # The lines are all applied and nothing here changes configfs: its scan
    # for the check runs while the file is backed up, read and patched
    # (mostly system calls, so under emulation the second CPU takes it).
    scanned = in_background(_scanned_structure, CONFIGFS_TARGET) if quick else None
    create_dir(os.path.dirname(default_save_file))
    save_backup(default_save_file, prefs, out, err)
    conf = text = None
    if quick:
        try:
            with open(default_save_file) as f:
                conf = patched(rtslib, root, touched, json.load(f))
            if conf is not None:
                # Written out while the scan may still go on; dropped when
                # the check fails.
                text = config_text(conf)
                if not kernel_holds(rtslib, root, conf, scanned):
                    conf = None
        except (IOError, OSError, ValueError, KeyError, TypeError, AttributeError):
            conf = None
    if conf is None:
        save_whole(root, default_save_file)
    else:
        write_config(text, default_save_file)
    keep_secret(default_save_file)
    out.write("Configuration saved to %s\n" % default_save_file)


def take_lock(err):
    # As targetcli: wait for whoever holds it.
    import fcntl
    try:
        lock = open(LOCK_FILE, "w+")
    except IOError as e:
        err.write("opening lockfile failed: %s\n" % e)
        return None
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
    except Exception as e:
        err.write("taking lock on lockfile failed: %s\n" % e)
        return None
    return lock


def run(lines, rtslib, out, err):
    """Applies the lines in order; returns the exit status."""
    if not os.path.isdir(CONFIGFS_TARGET):
        err.write("vopa-lio-batch: %s is not there (configfs or target_core_mod missing)\n" % CONFIGFS_TARGET)
        return UNAVAILABLE
    lock = take_lock(err)
    if lock is None:
        return 1
    try:
        return _apply_and_save(lines, rtslib, out, err)
    finally:
        lock.close()


def _apply_and_save(lines, rtslib, out, err):
    quick_tpg_lun(rtslib)
    quick_mapped_luns(rtslib)
    quick_attached_luns(rtslib)
    quick_backstore_cache(rtslib)
    try:
        root = rtslib.RTSRoot()
    except Exception as e:
        err.write("vopa-lio-batch: the kernel target cannot be opened: %s\n" % " ".join(str(e).split()))
        return UNAVAILABLE
    prefs = load_prefs()
    applier = Applier(rtslib, prefs, out)
    for number, text in enumerate(lines, 1):
        if not text.strip():
            continue
        line = None
        try:
            line = parse(text)
            applier.apply(line)
        except Unsupported:
            err.write(unsupported_text(number, text) + "\n")
        except Exception as e:
            err.write(failure_text(e, line) + "\n")
        err.flush()
    if prefs["auto_save_on_exit"] and os.getuid() == 0:
        out.write("Global pref auto_save_on_exit=true\n")
        try:
            save(root, prefs, out, err, rtslib, applier.touched)
        except Exception as e:
            err.write("vopa-lio-batch: the configuration was applied but not saved: %s\n"
                      % " ".join(str(e).split()))
            return NOT_SAVED
    return 0


def main(argv):
    if len(argv) > 1:
        sys.stderr.write("usage: vopa-lio-batch < SCRIPT\n")
        return 2
    lines = sys.stdin.read().splitlines()
    # A warning of rtslib (a dbroot it cannot move once devices exist) is
    # no failed line, and standard error says which lines failed.
    import warnings
    warnings.simplefilter("ignore")
    try:
        import rtslib_fb
    except Exception as e:
        sys.stderr.write("vopa-lio-batch: rtslib_fb cannot be imported: %s\n" % e)
        return UNAVAILABLE
    status = run(lines, rtslib_fb, sys.stdout, sys.stderr)
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
