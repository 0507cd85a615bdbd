"""The simulated target's state as a configfs-like tree, the way the kernel
shows it under /sys/kernel/config/target (read-only for everyone but the
target shell):

  core/iblock_0/NAME/udev_path
  iscsi/IQN/tpgt_1/attrib/authentication
  iscsi/IQN/tpgt_1/enable
  iscsi/IQN/tpgt_1/lun/lun_K/ALIAS -> ../../../../../../target/core/iblock_0/NAME
  iscsi/IQN/tpgt_1/acls/INITIATOR/auth/{userid,password}
  iscsi/IQN/tpgt_1/acls/INITIATOR/lun_M/ALIAS -> ../../../../../../target/iscsi/IQN/tpgt_1/lun/lun_K

The tree lives in $VOPA_SIM_STATE/fs/configfs (the sandbox binds it at
/sys/kernel/config). "target" is a symbolic link to the current generation,
replaced in one rename, so a reader never sees half a tree.
"""

import hashlib
import os
import shutil

MIRROR = ("fs", "configfs")


def _alias(name):
    # rtslib names the link with a random alias; a stable one will do.
    return hashlib.sha1(name.encode()).hexdigest()[:10]


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _build(root, state):
    core = os.path.join(root, "core", "iblock_0")
    os.makedirs(core)
    for name, bs in state.get("backstores", {}).items():
        d = os.path.join(core, name)
        os.makedirs(d)
        _write(os.path.join(d, "udev_path"), bs.get("dev", "") + "\n")
        _write(os.path.join(d, "enable"), "1\n")
    iscsi = os.path.join(root, "iscsi")
    os.makedirs(iscsi)
    _write(os.path.join(iscsi, "lio_version"), "Datera Inc. iSCSI Target v4.1.0\n")
    for iqn, target in state.get("targets", {}).items():
        tpg = target["tpg1"]
        t = os.path.join(iscsi, iqn, "tpgt_1")
        os.makedirs(os.path.join(t, "attrib"))
        _write(os.path.join(t, "attrib", "authentication"),
               "%s\n" % tpg.get("attributes", {}).get("authentication", "0"))
        _write(os.path.join(t, "enable"), "1\n")
        os.makedirs(os.path.join(t, "lun"))
        for k, bs in tpg.get("luns", {}).items():
            d = os.path.join(t, "lun", "lun_%s" % k)
            os.makedirs(d)
            os.symlink("../../../../../../target/core/iblock_0/%s" % bs, os.path.join(d, _alias(bs)))
        os.makedirs(os.path.join(t, "acls"))
        for init, acl in tpg.get("acls", {}).items():
            a = os.path.join(t, "acls", init)
            os.makedirs(os.path.join(a, "auth"))
            auth = acl.get("auth", {})
            for key in ("userid", "password", "userid_mutual", "password_mutual"):
                _write(os.path.join(a, "auth", key), auth.get(key, "") + "\n")
            for m, k in acl.get("mapped_luns", {}).items():
                d = os.path.join(a, "lun_%s" % m)
                os.makedirs(d)
                _write(os.path.join(d, "write_protect"), "0\n")
                os.symlink("../../../../../../target/iscsi/%s/tpgt_1/lun/lun_%d" % (iqn, k),
                           os.path.join(d, _alias("%s-%s" % (init, m))))


def mirror(sdir, state):
    """Writes the tree for `state`; call with the state lock held."""
    base = os.path.join(sdir, *MIRROR)
    os.makedirs(base, exist_ok=True)
    link = os.path.join(base, "target")
    gen = "target.%d.%d" % (os.getpid(), int.from_bytes(os.urandom(4), "big"))
    _build(os.path.join(base, gen), state)
    old = os.readlink(link) if os.path.islink(link) else None
    tmp = link + ".new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(gen, tmp)
    os.replace(tmp, link)
    if old and old != gen:
        shutil.rmtree(os.path.join(base, old), ignore_errors=True)
    # Generations orphaned by a killed writer.
    for entry in os.listdir(base):
        if entry.startswith("target.") and entry != gen and entry != os.path.basename(tmp):
            shutil.rmtree(os.path.join(base, entry), ignore_errors=True)
