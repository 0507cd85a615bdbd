"""A stand-in for rtslib_fb: just enough of it for the applier to create a
target and save, kept in memory. The save writes the file world-readable,
as an rtslib without a mode of its own does."""
import json
import os

made = []
save_error = None


class RTSLibError(Exception):
    pass


class FabricModule(object):
    def __init__(self, name):
        self.name = name
        self.exists = True
        self.path = "/nonexistent/" + name


class Target(object):
    def __init__(self, fabric, wwn, mode):
        self.wwn = wwn
        made.append(("target", wwn))


class TPG(object):
    def __init__(self, target, tag, mode):
        self.tag = 1
        self.enable = False
        self.attributes = {}

    def has_feature(self, feature):
        return True

    def set_attribute(self, name, value):
        self.attributes[name] = value


class NetworkPortal(object):
    def __init__(self, tpg, address):
        made.append(("portal", address))


class RTSRoot(object):
    def save_to_file(self, path):
        if save_error:
            raise RTSLibError(save_error)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        with os.fdopen(fd, "w") as f:
            json.dump({"made": made}, f)
        os.chmod(path, 0o644)  # whatever the umask
