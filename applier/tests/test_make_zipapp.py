"""The build of the applier's one file (make_zipapp.py): the same bytes from
the same sources whatever their times and the build's, and a file python3
runs as the applier."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
APPLIER = os.path.normpath(os.path.join(HERE, ".."))
sys.dont_write_bytecode = True
sys.path.insert(0, APPLIER)

import make_zipapp  # noqa: E402

PACKAGE = os.path.join(APPLIER, "vopa_lio_batch")


class Build(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vopa-zipapp-")
        self.addCleanup(shutil.rmtree, self.dir)

    def copy_sources(self, name, mtime):
        dest = os.path.join(self.dir, name)
        shutil.copytree(PACKAGE, dest, ignore=shutil.ignore_patterns("__pycache__"))
        for f in os.listdir(dest):
            os.utime(os.path.join(dest, f), (mtime, mtime))
        return dest

    def built(self, sources, environ):
        out = os.path.join(self.dir, "out-%d" % len(os.listdir(self.dir)))
        make_zipapp.build(out, sources, environ)
        with open(out, "rb") as f:
            return out, f.read()

    def test_same_sources_give_the_same_bytes(self):
        older = self.copy_sources("a", 1_000_000_000)
        newer = self.copy_sources("b", 1_700_000_000)
        cases = [({}, (1980, 1, 1, 0, 0, 0)), ({"SOURCE_DATE_EPOCH": "1734480000"}, (2024, 12, 18, 0, 0, 0))]
        for environ, when in cases:
            with self.subTest(environ=environ):
                out, one = self.built(older, environ)
                _, two = self.built(newer, environ)
                self.assertEqual(one, two)
                self.assertTrue(one.startswith(b"#!/usr/bin/python3\n"))
                self.assertEqual(os.stat(out).st_mode & 0o777, 0o755)
                with zipfile.ZipFile(out) as z:
                    infos = z.infolist()
                    names = [i.filename for i in infos]
                    self.assertEqual(names[0], "__main__.py")
                    self.assertEqual(names[1:], sorted(names[1:]))
                    self.assertIn("vopa_lio_batch/cli.py", names)
                    self.assertEqual({i.date_time for i in infos}, {when})

    def test_the_file_runs_as_the_applier(self):
        out, _ = self.built(PACKAGE, {})
        # Called with arguments, the applier refuses them with status 2
        # before it imports rtslib: the entry point is reached.
        run = subprocess.run([sys.executable, "-B", out, "unexpected"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 2, run.stderr)


if __name__ == "__main__":
    unittest.main()
