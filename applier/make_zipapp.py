"""Builds the applier's one executable file: python3's zipapp layout
(a "#!/usr/bin/python3" line, then a zip whose __main__.py calls
vopa_lio_batch.cli.entry), made the same bytes from the same sources
whoever builds it and when: entries in name order, each with a fixed mode
and the time SOURCE_DATE_EPOCH gives (1980-01-01 without it), as
Debian's reproducible builds ask.

Usage: make_zipapp.py OUTPUT PACKAGE_DIR
"""
import os
import sys
import time
import zipfile

SHEBANG = b"#!/usr/bin/python3\n"
PACKAGE = "vopa_lio_batch"
MAIN = "# -*- coding: utf-8 -*-\nimport %s.cli\n%s.cli.entry()\n" % (PACKAGE, PACKAGE)
ZIP_EPOCH = (1980, 1, 1, 0, 0, 0)  # the earliest time a zip entry can hold


def entry_time(environ):
    epoch = environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return ZIP_EPOCH
    return max(ZIP_EPOCH, tuple(time.gmtime(int(epoch))[:6]))


def build(output, package_dir, environ=os.environ):
    when = entry_time(environ)
    names = sorted(n for n in os.listdir(package_dir) if n.endswith(".py"))
    tmp = output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(SHEBANG)
        with zipfile.ZipFile(f, "w", zipfile.ZIP_STORED) as z:

            def put(arcname, data):
                info = zipfile.ZipInfo(arcname, when)
                info.external_attr = 0o100644 << 16
                info.create_system = 3  # Unix, whatever builds it
                z.writestr(info, data)

            put("__main__.py", MAIN.encode())
            for name in names:
                with open(os.path.join(package_dir, name), "rb") as src:
                    put(PACKAGE + "/" + name, src.read())
    os.chmod(tmp, 0o755)
    os.replace(tmp, output)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    build(sys.argv[1], sys.argv[2])
