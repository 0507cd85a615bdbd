"""The save at the end of a run: the entries of the objects the lines
touched rewritten into the saved file, checked against the kernel, or
else rtslib's full dump; written whole or not at all, at mode 0600.

Mirrors the save on exit of targetcli-fb 2.1.53 (saveconfig.json as
python3-rtslib-fb 2.1.75's save_to_file writes it, Debian 12).
"""

import os

from . import configfs
from .backup import SECRET_FILE_MODE, create_dir, keep_secret, save_backup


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
    live = scanned() if scanned else configfs.scanned_structure(configfs.CONFIGFS_TARGET)
    if live is None:
        live = configfs.live_structure(rtslib, root)
    return configfs.structure(conf) == live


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
    scanned = in_background(configfs.scanned_structure, configfs.CONFIGFS_TARGET) if quick else None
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
