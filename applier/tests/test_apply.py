"""Applying the lines (vopa_lio_batch/apply.py): the record of what the
lines may have changed, which decides the entries the save rewrites and
when only a full dump will do."""
import unittest

from support import ACL, H, T, TPG  # first: the package on the path
from vopa_lio_batch import apply, script  # noqa: E402


class Touched(unittest.TestCase):
    def test_each_line_names_the_entries_it_may_change(self):
        upper = "/iscsi/" + T.upper() + "/tpg1"
        # (line, full dump?, {kind: entries})
        cases = [
            ("/backstores/block create name=ulvo_vol_1 dev=/dev/mapper/ulvo_vol_1", False, {"sos": {"ulvo_vol_1"}}),
            ("/backstores/block delete ulvo_vol_1", False, {"sos": {"ulvo_vol_1"}}),
            ("/iscsi create " + T, False, {"targets": {T}}),
            ("/iscsi create", True, {}),                                  # a name rtslib makes up
            (TPG + " set attribute authentication=1", False, {"tpgs": {(T, 1)}}),
            (TPG + "/luns create /backstores/block/v lun=3 add_mapped_luns=false", False, {"luns": {(T, 1, 3)}}),
            (TPG + "/luns create /backstores/block/v lun=lun3 add_mapped_luns=false", False, {"luns": {(T, 1, 3)}}),
            (TPG + "/luns create /backstores/block/v lun=3", True, {}),   # mapped LUNs the kernel numbers
            (TPG + "/luns create /backstores/block/v add_mapped_luns=false", True, {}),  # a number rtslib picks
            (TPG + "/luns delete lun3", False, {"luns": {(T, 1, 3)}}),
            (TPG + "/acls create " + H + " add_mapped_luns=false", False, {"acls": {(T, 1, H)}}),
            (TPG + "/acls delete " + H, False, {"acls": {(T, 1, H)}}),
            (ACL + " set auth userid=u1 password=Secret123456", False, {"acls": {(T, 1, H)}}),
            (ACL + " create mapped_lun=3 tpg_lun_or_backstore=3", False, {"acls": {(T, 1, H)}}),
            (upper + "/acls create " + H.upper() + " add_mapped_luns=false", False, {"acls": {(T, 1, H)}}),
            (TPG + "/luns delete 1 2", False, {}),                        # refused before it changed anything
        ]
        for text, full, entries in cases:
            with self.subTest(text=text):
                touched = apply.Touched()
                touched.note(script.parse(text))
                self.assertEqual(touched.full, full)
                for kind in ("sos", "targets", "tpgs", "luns", "acls"):
                    self.assertEqual(getattr(touched, kind), entries.get(kind, set()), kind)


if __name__ == "__main__":
    unittest.main()
