"""The program (vopa_lio_batch/cli.py): its exit status when the save
fails after the lines were applied, and the save file's mode after a run."""
import io
import os
import unittest

from support import ScratchConfig, T  # first: the package and the fake rtslib on the path
import rtslib_fb  # noqa: E402  (the fake)
from vopa_lio_batch import cli


class Run(ScratchConfig):
    """A run on a scratch configuration directory."""

    def run_applier(self, lines):
        out, err = io.StringIO(), io.StringIO()
        status = cli.run(lines, rtslib_fb, out, err)
        return status, out.getvalue(), err.getvalue()

    def mode(self, path):
        return os.stat(path).st_mode & 0o777

    def test_applied_but_not_saved_has_its_own_status(self):
        rtslib_fb.save_error = "[Errno 28] No space left on device"
        status, out, err = self.run_applier(["/iscsi create " + T])
        self.assertEqual(status, cli.NOT_SAVED)
        self.assertEqual(cli.NOT_SAVED, 4)
        self.assertIn(("target", T), rtslib_fb.made)
        self.assertEqual(err, "vopa-lio-batch: the configuration was applied but not saved: "
                              "[Errno 28] No space left on device\n")
        self.assertNotIn("Configuration saved", out)

        # The same run with a save that works: 0, the file at 0600.
        rtslib_fb.save_error = None
        status, out, err = self.run_applier(["/iscsi create " + T])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Configuration saved to %s\n" % self.savefile, out)
        self.assertEqual(self.mode(self.savefile), 0o600)


if __name__ == "__main__":
    unittest.main()
