"""Second stage of sim/sandbox: enter a private mount namespace, bind the
per-sandbox directories over the appliance's fixed paths and run the command.

Same effect as `unshare -m --propagation private` followed by one
`mount --bind` per path, but in one process: tests start a sandbox for every
vopa call, and the separate tools cost several times more.

argv: STATE_DIR XFS_MOUNTPOINT_OR_EMPTY REPO CMD ARGS...
"""

import ctypes
import os
import signal
import subprocess
import sys

CLONE_NEWNS = 0x00020000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

# DIR/fs/<name> -> fixed path inside the sandbox (kept in step with sim/sandbox).
MAPS = (("run", "/run"), ("mdata", "/mdata"), ("etc-tarvo", "/etc/tarvo"),
        ("usr-samba-bin", "/usr/samba/bin"), ("dev-mapper", "/dev/mapper"),
        ("dev-simdisk", "/dev/simdisk"))

# DIR/fs/etc/<name> -> /etc/<name>, files bound one by one.
ETC_FILES = ("passwd", "group", "shadow")

libc = ctypes.CDLL(None, use_errno=True)


def die(msg):
    sys.stderr.write("sandbox: %s\n" % msg)
    sys.exit(125)


def check(rc, what):
    if rc != 0:
        die("%s: %s" % (what, os.strerror(ctypes.get_errno())))


def main(argv):
    state, xfs, repo, cmd = argv[0], argv[1], argv[2], argv[3:]
    check(libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
    # Nothing mounted from here on may reach the host's namespace.
    check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "make / private")
    for name, path in MAPS:
        src = "%s/fs/%s" % (state, name)
        check(libc.mount(src.encode(), path.encode(), None, MS_BIND, None),
              "bind %s on %s" % (src, path))
    # The account files: vopa looks accounts up through the system's own
    # calls, which read these paths. The host's files are never written.
    for name in ETC_FILES:
        path = "/etc/" + name
        if not os.path.exists(path):
            continue
        src = "%s/fs/etc/%s" % (state, name)
        check(libc.mount(src.encode(), path.encode(), None, MS_BIND, None), "bind %s on %s" % (src, path))
    # The kernel target's configfs, as the targetcli stand-in mirrors it: a
    # tmpfs over /sys/kernel (this machine may have no configfs at all) with
    # the mirror bound at /sys/kernel/config.
    check(libc.mount(b"tmpfs", b"/sys/kernel", b"tmpfs", 0, b"mode=0755"), "tmpfs on /sys/kernel")
    os.mkdir("/sys/kernel/config")
    src = "%s/fs/configfs" % state
    check(libc.mount(src.encode(), b"/sys/kernel/config", None, MS_BIND, None),
          "bind %s on /sys/kernel/config" % src)
    if xfs:
        os.makedirs(xfs, exist_ok=True)
        # -o loop sets auto-clear, so the loop device goes with the mount.
        if subprocess.call(["mount", "-o", "loop", state + "/xfs.img", xfs]) != 0:
            die("cannot mount the XFS image at %s" % xfs)

    os.environ["VOPA_SIM_STATE"] = state
    os.environ["PATH"] = "%s/sim/bin:%s" % (repo, os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"))
    if not os.environ.get("VOPA_CONFIG"):
        os.environ["VOPA_CONFIG"] = state + "/vopa.toml"

    if not xfs:
        try:
            os.execvp(cmd[0], cmd)
        except OSError as e:
            sys.stderr.write("sandbox: %s: %s\n" % (cmd[0], e.strerror))
            sys.exit(127)
    try:
        proc = subprocess.Popen(cmd)
    except OSError as e:
        sys.stderr.write("sandbox: %s: %s\n" % (cmd[0], e.strerror))
        status = 127
    else:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # ^C belongs to the command
        status = proc.wait()
        if status < 0:
            status = 128 - status
    if subprocess.call(["umount", xfs]) != 0:
        subprocess.call(["umount", "-l", xfs])
    sys.exit(status)


if __name__ == "__main__":
    main(sys.argv[1:])
