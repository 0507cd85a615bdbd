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

Mirrors targetcli-fb 2.1.53's run of a script (its lock, its preferences,
its save on exit) over python3-rtslib-fb 2.1.75 (Debian 12).
"""

import os
import sys

from . import configfs, speedups
from .apply import Applier
from .save import save
from .script import Unsupported, failure_text, parse, unsupported_text

UNAVAILABLE = 3
NOT_SAVED = 4
LOCK_FILE = "/var/run/targetcli.lock"

# targetcli's own defaults; a saved preference of root's targetcli wins.
DEFAULT_PREFS = {
    "export_backstore_name_as_model": True,
    "auto_enable_tpgt": True,
    "auto_add_mapped_luns": True,
    "auto_save_on_exit": True,
    "max_backup_files": "10",
    "auto_add_default_portal": True,
}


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
    if not os.path.isdir(configfs.CONFIGFS_TARGET):
        err.write("vopa-lio-batch: %s is not there (configfs or target_core_mod missing)\n"
                  % configfs.CONFIGFS_TARGET)
        return UNAVAILABLE
    lock = take_lock(err)
    if lock is None:
        return 1
    try:
        return _apply_and_save(lines, rtslib, out, err)
    finally:
        lock.close()


def _apply_and_save(lines, rtslib, out, err):
    speedups.install(rtslib)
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


def entry():
    # The zipapp's entry point.
    sys.exit(main(sys.argv))
