"""The lines (vopa_lio_batch/script.py): which lines the applier takes and
how it reads them, what a line with a wrong parameter set is told, and the
text of a failed line, which never shows a password."""
import unittest

from support import ACL, TPG, H, T
from vopa_lio_batch import script


class Parse(unittest.TestCase):
    def test_the_lines_vopa_sends_and_the_ones_left_to_targetcli(self):
        taken = [
            ("/backstores/block create name=ulvo_vol_1 dev=/dev/mapper/ulvo_vol_1",
             "block", "create", [], {"name": "ulvo_vol_1", "dev": "/dev/mapper/ulvo_vol_1"}),
            ("/backstores/block delete ulvo_vol_1", "block", "delete", ["ulvo_vol_1"], {}),
            (TPG + "/luns create /backstores/block/ulvo_vol_1 lun=1 add_mapped_luns=false",
             "luns", "create", ["/backstores/block/ulvo_vol_1"], {"lun": "1", "add_mapped_luns": "false"}),
            (TPG + "/luns delete 1", "luns", "delete", ["1"], {}),
            ("/iscsi create " + T, "iscsi", "create", [T], {}),
            (TPG + " set attribute authentication=1", "tpg", "set", ["attribute"], {"authentication": "1"}),
            (TPG + "/acls create " + H + " add_mapped_luns=false", "acls", "create", [H], {"add_mapped_luns": "false"}),
            (TPG + "/acls delete " + H, "acls", "delete", [H], {}),
            (ACL + " set auth userid=chapuser1 password=Secret123456",
             "acl", "set", ["auth"], {"userid": "chapuser1", "password": "Secret123456"}),
            (ACL + " delete mapped_lun=3", "acl", "delete", [], {"mapped_lun": "3"}),
            (ACL + " create mapped_lun=3 tpg_lun_or_backstore=3",
             "acl", "create", [], {"mapped_lun": "3", "tpg_lun_or_backstore": "3"}),
            ("  " + TPG + "/luns   delete   lun2  ", "luns", "delete", ["lun2"], {}),
        ]
        for text, node, command, pparams, kparams in taken:
            with self.subTest(text=text):
                line = script.parse(text)
                self.assertEqual((line.node, line.command, line.pparams, line.kparams),
                                 (node, command, pparams, kparams))
        left = [
            "",
            "cd /iscsi",
            ACL + " ls",                                               # not a command applied here
            TPG + " set auth userid=u3",                               # another group than targetcli's
            ACL + " set auth userid=u2 password=Old'Secret99",         # a character targetcli's parser drops
            TPG + "/../tpg1/luns delete 1",                            # a relative step
            "/backstores/block delete ulvo_vol_1 save=true",           # the save option
            TPG + "/luns create /dev/mapper/ulvo_vol_1 lun=1",         # a device, not a backstore
            ACL + " create mapped_lun=1 tpg_lun_or_backstore=/backstores/block/x",
            "/backstores/fileio create name=f file_or_dev=/tmp/f",     # another backstore kind
            "/iscsi/" + T + "/tpg1/acls/" + H + "/mapped_lun1 set attribute write_protect=1",
            ACL + " set auth",                                         # nothing to set
        ]
        for text in left:
            with self.subTest(text=text):
                with self.assertRaises(script.Unsupported):
                    script.parse(text)

    def test_a_wrong_parameter_set_gets_targetclis_text(self):
        cases = [
            ("/backstores/block create name=x", "Missing required parameter dev"),
            ("/backstores/block create", "Missing required parameters 'dev', 'name'"),
            ("/iscsi create a b", "Got 2 positionnal parameters, expected at most 1."),
            (TPG + "/luns delete 1 2", "Got 2 positionnal parameters, expected exactly 1."),
            (TPG + "/acls create " + H + " colour=red", "Unexpected keyword parameter 'colour'."),
            (TPG + "/acls create " + H + " wwn=" + H, "Duplicate parameter wwn."),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                with self.assertRaises(script.LineError) as raised:
                    script.bind(script.parse(text))
                self.assertEqual(str(raised.exception), want)

    def test_a_failed_chap_line_never_shows_the_password(self):
        line = script.parse(ACL + " set auth userid=u1 password=Secret123456")
        self.assertEqual(script.failure_text("cannot set password Secret123456\n now", line),
                         "cannot set password **** now")
        self.assertEqual(script.unsupported_text(7, ACL + " set auth userid=u2 password=Old'Secret99"),
                         "Line 7 not applied by vopa-lio-batch: " + ACL + " set")


if __name__ == "__main__":
    unittest.main()
