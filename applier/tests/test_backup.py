"""The backups (vopa_lio_batch/backup.py): their names, never one over
another, the number kept, their mode, and how the newest is told from the
save file."""
import datetime
import gzip
import io
import os
import shutil
import tempfile
import unittest
from unittest import mock

from support import ScratchConfig  # first: the package on the path
from vopa_lio_batch import backup as B, cli  # noqa: E402


class Backups(ScratchConfig):
    """Backups on a scratch configuration directory."""

    def mode(self, path):
        return os.stat(path).st_mode & 0o777


    def test_every_save_in_one_second_keeps_the_configuration_before_it(self):
        now = datetime.datetime(2026, 5, 29, 13, 46, 16)
        os.makedirs(self.backups, mode=0o600)
        stale = self.backups + "saveconfig-20260529-13:40:00-json.gz"
        with gzip.open(stale, "wb") as f:
            f.write(b"older")
        os.chmod(stale, 0o644)
        contents = [b"before the rebuild", b"after the first batch", b"after the second batch"]
        for text in contents:
            with open(self.savefile, "wb") as f:
                f.write(text)
            B.save_backup(self.savefile, cli.DEFAULT_PREFS, io.StringIO(), io.StringIO(), now=now)
        base = self.backups + "saveconfig-20260529-13:46:16"
        made = [base + "-json.gz", base + "~001-json.gz", base + "~002-json.gz"]
        self.assertEqual(sorted(os.listdir(self.backups)), sorted(os.path.basename(p) for p in [stale] + made))
        for path, text in zip(made, contents):
            with gzip.open(path, "rb") as f:
                self.assertEqual(f.read(), text, path)
        # Newest last in name order, as targetcli's pruning and comparison read them.
        later = self.backups + "saveconfig-20260529-13:46:17-json.gz"
        self.assertEqual(sorted([later] + made[::-1] + [stale]), [stale] + made + [later])
        for path in [stale] + made:
            self.assertEqual(self.mode(path), 0o600, path)

        # An unchanged configuration makes no new copy.
        B.save_backup(self.savefile, cli.DEFAULT_PREFS, io.StringIO(), io.StringIO(), now=now)
        self.assertEqual(len(os.listdir(self.backups)), 4)

    def test_old_backups_beyond_the_kept_number_go_oldest_first(self):
        now = datetime.datetime(2026, 5, 29, 13, 46, 16)
        prefs = dict(cli.DEFAULT_PREFS, max_backup_files="2")
        for i in range(4):
            with open(self.savefile, "w") as f:
                f.write("config %d" % i)
            B.save_backup(self.savefile, prefs, io.StringIO(), io.StringIO(), now=now)
        base = "saveconfig-20260529-13:46:16"
        self.assertEqual(sorted(os.listdir(self.backups)), [base + "~002-json.gz", base + "~003-json.gz"])
        with gzip.open(self.backups + base + "~003-json.gz", "rb") as f:
            self.assertEqual(f.read(), b"config 3")

    def test_backup_names(self):
        d = "/b/"
        now = datetime.datetime(2026, 1, 2, 3, 4, 5)
        base = d + "saveconfig-20260102-03:04:05"
        cases = [
            ([], base + "-json.gz"),
            ([d + "saveconfig-20260102-03:04:04-json.gz"], base + "-json.gz"),
            ([base + "-json.gz"], base + "~001-json.gz"),
            ([base + "-json.gz", base + "~001-json.gz"], base + "~002-json.gz"),
            # The plain name pruned meanwhile: still after the numbered ones.
            ([base + "~001-json.gz", base + "~002-json.gz"], base + "~003-json.gz"),
            ([d + "saveconfig-20260102-03:04:05.tmp"], base + "-json.gz"),
        ]
        for existing, want in cases:
            with self.subTest(existing=existing):
                self.assertEqual(B.backup_name(d, now, existing), want)


class BackupContent(unittest.TestCase):
    """The comparison of the newest backup with the save file, which decides
    whether the save file is copied again."""

    TEXT = b"".join(b'{"name": "ulvo_vol_%d", "plugin": "block"},\n' % i for i in range(200))

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.savefile = os.path.join(self.dir, "saveconfig.json")
        with open(self.savefile, "wb") as f:
            f.write(self.TEXT)

    def test_the_gzip_trailer_settles_a_difference_and_only_a_match_is_read_whole(self):
        good = gzip.compress(self.TEXT)
        flipped = bytearray(good)
        flipped[len(good) // 2] ^= 0xFF
        same_size = self.TEXT.replace(b"ulvo_vol_7\"", b"ulvo_vol_8\"")
        self.assertEqual(len(same_size), len(self.TEXT))
        self.assertNotEqual(same_size, self.TEXT)
        # (backup name, its bytes or None for none, same?, decompressed?)
        cases = [
            ("b-json.gz", good, True, True),
            ("b-json.gz", gzip.compress(same_size), False, False),
            ("b-json.gz", gzip.compress(self.TEXT + b"\n"), False, False),
            ("b-json.gz", gzip.compress(self.TEXT[:-1]), False, False),
            ("b-json.gz", b"\x1f\x8b\x08", False, False),              # shorter than a trailer
            ("b-json.gz", b"", False, False),
            ("b-json.gz", bytes(flipped), False, True),                # body damaged, trailer kept
            ("b-json.gz", good[:12] + good[-8:], False, True),         # body cut, trailer kept
            ("b-json.gz", b"not gzip at all" + good[-8:], False, True),
            ("b-json.gz", None, False, False),
            ("b-json", self.TEXT, True, False),                        # a plain copy is read as it is
            ("b-json", same_size, False, False),
        ]
        for name, data, same, decompressed in cases:
            with self.subTest(name=name, data=data[:20] if data else data, same=same):
                backup = os.path.join(self.dir, name)
                if os.path.exists(backup):
                    os.unlink(backup)
                if data is not None:
                    with open(backup, "wb") as f:
                        f.write(data)
                with mock.patch.object(gzip, "open", wraps=gzip.open) as opened:
                    self.assertIs(B.same_content(backup, self.savefile), same)
                self.assertEqual(opened.called, decompressed)

    def test_a_save_file_gone_is_no_match(self):
        backup = os.path.join(self.dir, "b-json.gz")
        with open(backup, "wb") as f:
            f.write(gzip.compress(b""))
        os.unlink(self.savefile)
        self.assertFalse(B.same_content(backup, self.savefile))

    def test_a_backup_is_written_at_the_fastest_level_and_reads_back_to_the_save_file(self):
        now = datetime.datetime(2026, 5, 29, 13, 46, 16)
        B.save_backup(self.savefile, cli.DEFAULT_PREFS, io.StringIO(), io.StringIO(), now=now)
        backup = os.path.join(self.dir, "backup", "saveconfig-20260529-13:46:16-json.gz")
        with gzip.open(backup, "rb") as f:
            self.assertEqual(f.read(), self.TEXT)
        with open(backup, "rb") as f:
            self.assertEqual(f.read(10)[8], 4)  # XFL: the fastest level
        self.assertEqual(os.stat(backup).st_mode & 0o777, 0o600)
        # Read back through its trailer: the same file makes no new copy,
        # a change of the same size does.
        B.save_backup(self.savefile, cli.DEFAULT_PREFS, io.StringIO(), io.StringIO(), now=now)
        self.assertEqual(os.listdir(os.path.join(self.dir, "backup")), [os.path.basename(backup)])
        with open(self.savefile, "wb") as f:
            f.write(self.TEXT.replace(b"ulvo_vol_7\"", b"ulvo_vol_8\""))
        B.save_backup(self.savefile, cli.DEFAULT_PREFS, io.StringIO(), io.StringIO(), now=now)
        self.assertEqual(len(os.listdir(os.path.join(self.dir, "backup"))), 2)


if __name__ == "__main__":
    unittest.main()
