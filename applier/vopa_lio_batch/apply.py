"""The lines applied with rtslib, one by one, as targetcli's commands apply
them: the node a path names (or targetcli's "No such path"), the change,
and targetcli's messages; and the record of which objects the lines may
have changed, for the save.

Mirrors the block, iSCSI, TPG, LUN and ACL commands of targetcli-fb 2.1.53
over python3-rtslib-fb 2.1.75 (Debian 12).
"""

import os
import re

from .configfs import lun_links, target_names_excludes
from .script import (AUTH_PARAMETERS, BLOCK_SO, TPG_PART, LineError, Unsupported, as_bool, as_bool_or,
                     as_string, bind)

# Attributes targetcli reads as numbers when it sets them on a TPG.
TPG_NUMBER_ATTRIBUTES = frozenset((
    "authentication", "cache_dynamic_acls", "default_cmdsn_depth", "default_erl",
    "demo_mode_discovery", "demo_mode_write_protect", "fabric_prot_type",
    "generate_node_acls", "login_timeout", "netif_timeout", "prod_mode_write_protect",
    "t10_pi", "tpg_enabled_sendtargets"))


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
        tag = int(TPG_PART.match(line.parts[2]).group(1))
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
        m = BLOCK_SO.match(re.sub("/+", "/", p["storage_object"]).rstrip("/"))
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


def exports(tpg, so):
    return any(path == so.path for _, path in lun_links(tpg))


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
        tpg = (p[1].lower(), int(TPG_PART.match(p[2]).group(1))) if line.node in ("tpg", "luns", "acls", "acl") else None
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
