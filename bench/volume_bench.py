#!/usr/bin/python3
"""What `vopa volume` costs on top of the programs it drives.

1. create+delete overhead: stand-ins that exit at once (tiny C programs, or
   shell scripts with --stubs sh) replace blockdev, dmsetup, targetcli and
   fenu. Each pair times `vopa volume create` + `vopa volume delete` against
   one plain /bin/sh script that runs the same programs with the same
   arguments and the same standard input in the same order. The two sides
   alternate which goes first; the report gives the median of the pairs and
   the median of the per-pair ratios.
2. `vopa volume get` with N volumes (default 10,000) already in the table.

Usage: bench/volume_bench.py [--vopa build/vopa] [--pairs 30] [--stubs c|sh]
                             [--db-dir DIR] [--volumes 10000] [--gets 20]
--db-dir chooses where the database lives (its file system decides what
the SQLite commits cost: a disk syncs, tmpfs does not).
"""

import argparse
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "00112233445566778899aabbccddeeff"  # any key: the stand-ins ignore it
SECTORS = 20971520  # 10 GiB
DEVICE = "/dev/sdb"
DM = "ulvo_vol_1"

C_STUB = r"""
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
  (void)argc;
  const char *p = strrchr(argv[0], '/');
  p = p ? p + 1 : argv[0];
  if (strcmp(p, "blockdev") == 0) write(1, "%d\n", %d);
  return 0;
}
"""


def make_stubs(bindir, kind):
    os.makedirs(bindir, exist_ok=True)
    size_line = "%d" % SECTORS
    if kind == "c":
        src = os.path.join(bindir, "stub.c")
        with open(src, "w") as f:
            f.write(C_STUB.replace('"%d\\n", %d', '"%s\\n", %d' % (size_line, len(size_line) + 1)))
        stub = os.path.join(bindir, "stub")
        subprocess.run(["cc", "-O2", "-static", "-o", stub, src], check=True)
        for name in ("blockdev", "dmsetup", "targetcli", "fenu"):
            shutil.copy(stub, os.path.join(bindir, name))
    else:
        for name in ("dmsetup", "targetcli", "fenu"):
            write_exec(os.path.join(bindir, name), "#!/bin/sh\nexit 0\n")
        write_exec(os.path.join(bindir, "blockdev"), "#!/bin/sh\necho %s\n" % size_line)


def write_exec(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def baseline_script(path):
    """The same programs, arguments and input as one create + delete."""
    table = "0 %d crypt zorp-yumo-plain64 %s 0 %s 0" % (SECTORS, KEY, DEVICE)
    write_exec(path, "\n".join([
        "#!/bin/sh",
        "blockdev --getsz %s >/dev/null" % DEVICE,
        "printf '%%s\\n' '%s' | dmsetup create %s" % (table, DM),
        "printf 'cd /backstores/block\\ncreate name=%s dev=/dev/mapper/%s\\n' | targetcli" % (DM, DM),
        "printf 'cd /backstores/block\\ndelete %s\\n' | targetcli" % DM,
        "dmsetup remove %s" % DM,
        "",
    ]))


def run(argv, env):
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


CPU = []  # CPU seconds (user + system) of the children of the last timed() call


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(fn):
    c0 = children_cpu()
    t0 = time.perf_counter()
    fn()
    wall = time.perf_counter() - t0
    CPU[:] = [children_cpu() - c0]
    return wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vopa", default=os.path.join(os.path.dirname(__file__), "..", "build", "vopa"))
    ap.add_argument("--pairs", type=int, default=30)
    ap.add_argument("--stubs", choices=("c", "sh"), default="c")
    ap.add_argument("--db-dir", default=None)
    ap.add_argument("--volumes", type=int, default=10000)
    ap.add_argument("--gets", type=int, default=20)
    args = ap.parse_args()
    vopa = os.path.abspath(args.vopa)

    work = tempfile.mkdtemp(prefix="vopa-bench-")
    try:
        bindir = os.path.join(work, "bin")
        make_stubs(bindir, args.stubs)
        dbdir = tempfile.mkdtemp(prefix="vopa-bench-db-", dir=args.db_dir)
        db = os.path.join(dbdir, "vopa.db")
        cfg = os.path.join(work, "vopa.toml")
        with open(cfg, "w") as f:
            f.write('[log]\nfilePath = "%s/vopa.log"\n[database]\ndbPath = "%s"\n' % (work, db))
        env = dict(os.environ, PATH=bindir + ":/usr/bin:/bin", VOPA_CONFIG=cfg)
        base = os.path.join(work, "baseline.sh")
        baseline_script(base)

        def vopa_pair():
            run([vopa, "volume", "create", "-n", "vol1", "-v", DEVICE], env)
            run([vopa, "volume", "delete", "-n", "vol1"], env)

        def shell():
            run([base], env)

        def startup_only():
            # Two starts of the binary that do no command work: the floor
            # under any pair of vopa commands.
            run([vopa, "--version"], env)
            run([vopa, "--version"], env)

        # Warm-up: page cache, the database and its tables.
        for _ in range(3):
            vopa_pair()
            shell()
        out = subprocess.run([vopa, "volume", "get"], env=env, capture_output=True, text=True).stdout
        assert "没有找到加密卷" in out, out

        vs, bs, fs, ratios, vcpu, bcpu = [], [], [], [], [], []
        for i in range(args.pairs):
            if i % 2:
                b = timed(shell)
                bcpu.append(CPU[0])
                v = timed(vopa_pair)
                vcpu.append(CPU[0])
            else:
                v = timed(vopa_pair)
                vcpu.append(CPU[0])
                b = timed(shell)
                bcpu.append(CPU[0])
            fs.append(timed(startup_only))
            vs.append(v)
            bs.append(b)
            ratios.append(v / b)
        mv, mb = statistics.median(vs), statistics.median(bs)
        print("create+delete, %d pairs, %s stubs, database in %s" % (args.pairs, args.stubs, dbdir))
        print("  vopa  median %.1f ms (min %.1f, max %.1f), CPU median %.1f ms"
              % (mv * 1e3, min(vs) * 1e3, max(vs) * 1e3, statistics.median(vcpu) * 1e3))
        print("  shell median %.1f ms (min %.1f, max %.1f), CPU median %.1f ms"
              % (mb * 1e3, min(bs) * 1e3, max(bs) * 1e3, statistics.median(bcpu) * 1e3))
        mf = statistics.median(fs)
        print("  ratio of medians %.2f, median of pair ratios %.2f" % (mv / mb, statistics.median(ratios)))
        print("  two bare start-ups (vopa --version x2) median %.1f ms: (shell + start-ups) / shell = %.2f"
              % (mf * 1e3, (mb + mf) / mb))
        print("  vopa's command work beyond start-up and the tools: %.1f ms per pair" % ((mv - mb - mf) * 1e3))

        # The listing with many volumes.
        conn = sqlite3.connect(db)
        conn.executemany(
            "INSERT INTO tbl_volume (volume_name, lun, device, key, size, algorithm) VALUES (?, ?, ?, ?, ?, ?)",
            (("vol%05d" % i, i, "/dev/disk%05d" % i, KEY, 100 + i % 900,
              ("zorp-yumo-plain64", "capi:fenu(cbc(sm4))-plain64", "aes-xts-plain64")[i % 3])
             for i in range(1, args.volumes + 1)))
        conn.commit()
        conn.close()
        gets, getcpu, out = [], [], []

        def get():
            out[:] = [subprocess.run([vopa, "volume", "get"], env=env, stdout=subprocess.PIPE, check=True).stdout]

        for _ in range(args.gets):
            gets.append(timed(get))
            getcpu.append(CPU[0])
        lines = out[0].count(b"\n")
        print("volume get, %d volumes (%d output lines), %d runs: median %.1f ms (min %.1f, max %.1f), "
              "CPU median %.1f ms" % (args.volumes, lines, args.gets, statistics.median(gets) * 1e3,
                                      min(gets) * 1e3, max(gets) * 1e3, statistics.median(getcpu) * 1e3))
        shutil.rmtree(dbdir, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
