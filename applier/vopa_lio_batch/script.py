"""The lines: vopa's one-line target-shell scripts read as targetcli reads
them, which of them this program applies, their parameters bound by name
with targetcli's texts for a wrong set, and the one line of standard error
for a line that fails or is left to targetcli (never a password).

Mirrors targetcli-fb 2.1.53's parser and the signatures of its block,
iSCSI, TPG, LUN and ACL commands (the version in Debian 12).
"""

import re

AUTH_PARAMETERS = ("userid", "password", "mutual_userid", "mutual_password")
SECRET_PARAMETERS = ("password", "mutual_password")

# The characters targetcli's parser takes in a path, a command, a keyword and
# a value. A line with any other is left to targetcli itself, whose parser
# silently drops what follows such a character.
_VALUE = r"[A-Za-z0-9?;&*$!#,=_\\+/.<>()~@:%\[\]-]"
_PATH = re.compile(r"/[A-Za-z0-9:_.\[\]/-]*\Z")
_COMMAND = re.compile(r"[A-Za-z0-9_]+\Z")
_KPARAM = re.compile(r"([A-Za-z0-9_\\-]+)=(%s*)\Z" % _VALUE)
_PPARAM = re.compile(r"%s+\Z" % _VALUE)
TPG_PART = re.compile(r"tpg([0-9]+)\Z")
BLOCK_SO = re.compile(r"/backstores/block/([^/]+)\Z")

# (node, command): required and optional parameters, and whether further
# keyword parameters are taken, as targetcli's command methods declare them.
SIGNATURES = {
    ("block", "create"): (["name", "dev"], ["readonly", "wwn"], False),
    ("block", "delete"): (["name"], ["save"], False),
    ("iscsi", "create"): ([], ["wwn"], False),
    ("tpg", "set"): ([], ["group"], True),
    ("luns", "create"): (["storage_object"], ["lun", "add_mapped_luns"], False),
    ("luns", "delete"): (["lun"], [], False),
    ("acls", "create"): (["wwn"], ["add_mapped_luns"], False),
    ("acls", "delete"): (["wwn"], [], False),
    ("acl", "set"): ([], ["group"], True),
    ("acl", "create"): (["mapped_lun", "tpg_lun_or_backstore"], ["write_protect"], False),
    ("acl", "delete"): (["mapped_lun"], [], False),
}


class Unsupported(Exception):
    """A line this program does not apply; targetcli may take it."""


class LineError(Exception):
    """A failed line, with the text targetcli gives for it."""


class Line(object):
    def __init__(self, parts, node, command, pparams, kparams):
        self.parts = parts          # path components
        self.node = node            # block, iscsi, tpg, luns, acls or acl
        self.command = command
        self.pparams = pparams
        self.kparams = kparams      # in the order written

    def path(self, depth=None):
        return "/" + "/".join(self.parts[:depth])

    def secrets(self):
        if self.node != "acl" or self.command != "set":
            return []
        return [v for k, v in self.kparams.items() if k in SECRET_PARAMETERS and v]


def node_of(parts):
    if parts == ["backstores", "block"]:
        return "block"
    if parts == ["iscsi"]:
        return "iscsi"
    if len(parts) >= 3 and parts[0] == "iscsi" and TPG_PART.match(parts[2]):
        if len(parts) == 3:
            return "tpg"
        if len(parts) == 4 and parts[3] in ("luns", "acls"):
            return parts[3]
        if len(parts) == 5 and parts[3] == "acls":
            return "acl"
    return None


def parse(text):
    """The Line of one script line; Unsupported for anything else."""
    tokens = text.split()
    if len(tokens) < 2 or not _PATH.match(tokens[0]) or not _COMMAND.match(tokens[1]):
        raise Unsupported()
    pparams, kparams = [], {}
    for token in tokens[2:]:
        m = _KPARAM.match(token)
        if m:
            kparams[m.group(1)] = m.group(2)
        elif _PPARAM.match(token):
            pparams.append(token)
        else:
            raise Unsupported()
    parts = [p for p in tokens[0].split("/") if p]
    if any(p in (".", "..") for p in parts):
        raise Unsupported()
    line = Line(parts, node_of(parts), tokens[1], pparams, kparams)
    if (line.node, line.command) not in SIGNATURES or not _takes(line):
        raise Unsupported()
    return line


def _given(line, name):
    """A parameter's value as written (by keyword or position), or None."""
    required, optional, _ = SIGNATURES[(line.node, line.command)]
    if name in line.kparams:
        return line.kparams[name]
    i = (required + optional).index(name)
    return line.pparams[i] if i < len(line.pparams) else None


def _takes(line):
    """Whether the line is one of the forms applied here; the others (other
    groups, a storage object given by device, ...) are left to targetcli."""
    if line.command == "set":
        group = {"tpg": "attribute", "acl": "auth"}[line.node]
        return _given(line, "group") == group and any(k != "group" for k in line.kparams)
    if (line.node, line.command) == ("block", "delete"):
        return _given(line, "save") is None
    if (line.node, line.command) == ("luns", "create"):
        so = _given(line, "storage_object")
        return so is None or BLOCK_SO.match(re.sub("/+", "/", so).rstrip("/")) is not None
    if (line.node, line.command) == ("acl", "create"):
        lun = _given(line, "tpg_lun_or_backstore")
        if lun is None:
            return True
        try:
            int(lun[3:] if lun.startswith("lun") else lun)
        except ValueError:
            return False
    return True


def bind(line):
    """The parameters by name, with targetcli's texts for a wrong set."""
    required, optional, more = SIGNATURES[(line.node, line.command)]
    names = required + optional
    pparams, kparams = line.pparams, line.kparams
    missing = sorted(set(names[len(pparams):]) - set(optional) - set(kparams))
    if len(missing) == 1:
        raise LineError("Missing required parameter %s" % missing[0])
    if missing:
        raise LineError("Missing required parameters %s" % ", ".join("'%s'" % m for m in missing))
    if not more:
        unexpected = sorted(set(kparams) - set(names))
        if len(unexpected) == 1:
            raise LineError("Unexpected keyword parameter '%s'." % unexpected[0])
        if unexpected:
            raise LineError("Unexpected keyword parameters %s."
                            % ", ".join("'%s'" % k for k in unexpected))
    given = names[:len(pparams)] + list(kparams)
    for name in given:
        if given.count(name) > 1:
            raise LineError("Duplicate parameter %s." % name)
    standard = len(pparams) + len([k for k in kparams if k in names])
    if not optional and standard != len(required):
        raise LineError("Got %d positionnal parameters, expected exactly %d."
                        % (standard, len(required)))
    if standard > len(names):
        raise LineError("Got %d positionnal parameters, expected at most %d."
                        % (standard, len(names)))
    bound = dict(zip(names, pparams))
    extra = {}
    for k, v in kparams.items():
        if k in names:
            bound[k] = v
        else:
            extra[k] = v
    return bound, extra


def as_bool(value, default):
    # targetcli's "bool" parameter type.
    if value is None:
        return default
    if value.lower() == "true":
        return True
    if value.lower() == "false":
        return False
    raise LineError("Syntax error, '%s' is not true|false." % value)


def as_string(value):
    # targetcli's "string" parameter type: an empty value is no value.
    return value if value else None


def failure_text(text, line):
    """One line of standard error for a failed line."""
    text = " ".join(str(text).split())
    for secret in (line.secrets() if line is not None else []):
        text = text.replace(secret, "****")
    return text


def unsupported_text(number, text):
    # The path and the command word at most: a parameter may hold a password.
    words = [w for w in text.split()[:2] if _PATH.match(w) or _COMMAND.match(w)]
    return "Line %d not applied by vopa-lio-batch: %s" % (number, " ".join(words))


def as_bool_or(value, default):
    try:
        return as_bool(value, default)
    except LineError:
        return default
