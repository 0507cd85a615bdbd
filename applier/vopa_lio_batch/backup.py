"""The backup copies of the saved configuration made before each save, and
the private modes of the files that hold the CHAP passwords.

Mirrors targetcli-fb 2.1.53's backups (gzip copies under backup/, the
newest compared with the save file, max_backup_files kept), made beside
python3-rtslib-fb 2.1.75's saveconfig.json (Debian 12).
"""

import os
import re

from .script import LineError

# The save file, its backups and their folder hold CHAP passwords; shared
# with the save.
SECRET_FILE_MODE = 0o600
UNIVERSAL_PREFS_FILE = "/etc/rtslib-fb-target/targetcli.conf"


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
