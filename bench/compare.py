#!/usr/bin/env python3
"""Checks that two builds print and write the same bytes: runs zimolw, zimolr and test of
each build on the benchmark's data sets and on a few odd inputs, and compares standard
output, the archives and the extracted files. Exit status 1 on any difference.

  bench/compare.py --ref DIR --new DIR --scratch DIR   (DIRs hold zimolw, zimolr, test)
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # keep bench/ free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def tree_digest(folder, skip=("test.zim",)):
    h = hashlib.sha256()
    for name in sorted(os.listdir(folder)):
        if name in skip:
            continue
        p = os.path.join(folder, name)
        h.update(name.encode() + b"\0")
        if os.path.isfile(p):
            with open(p, "rb") as f:
                h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


def run_capture(argv, cwd, stdout_to_pipe):
    if stdout_to_pipe:
        r = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        return r.returncode, r.stdout
    path = os.path.join(cwd, "..", "stdout.bin")
    with open(path, "wb") as f:
        rc = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=f).returncode
    with open(path, "rb") as f:
        return rc, f.read()


def odd_set(root):
    """Missing, empty, repeated and unreadable inputs, a folder, the archive itself, and an
    archive on /dev/full."""
    folder = os.path.join(root, "odd")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in (("a.txt", b"alpha\n"), ("empty", b""), ("b.bin", bytes(range(256)) * 40)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(folder, "adir"))
    lists = {
        "list.lst": ["a.txt", "missing", "empty", "b.bin", "a.txt", "adir", "out.zim", "b.bin"],
        "full.lst": ["a.txt", "b.bin"],
    }
    for lst, names in lists.items():
        arch = "/dev/full" if lst == "full.lst" else "out.zim"
        with open(os.path.join(folder, lst), "w") as f:
            f.write(f"ARCHIVE_FILENAME = {arch}\nPRODUCT_NAME = odd\nARCHIVE_DESC = odd inputs\n")
            f.write("".join(f"FILE_NAME = {n}\n" for n in names))
    return folder


def check_build(bins, folder, lst, work, pipe):
    """Packs in a copy-free way (the archive lands in folder), then extracts it with zimolr
    and test in fresh folders. Returns what a difference would show in."""
    out = {}
    arch = os.path.join(folder, "out.zim")
    if os.path.exists(arch):
        os.unlink(arch)
    out["zimolw stdout"] = run_capture([bins["zimolw"], lst], folder, pipe)
    if os.path.exists(arch):
        with open(arch, "rb") as f:
            out["archive"] = hashlib.sha256(f.read()).hexdigest()
        for prog in ("zimolr", "test"):
            dest = os.path.join(work, "x-" + prog)
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            os.link(arch, os.path.join(dest, "test.zim"))
            out[prog + " stdout"] = run_capture([bins[prog]], dest, pipe)
            out[prog + " files"] = tree_digest(dest)
            shutil.rmtree(dest)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ref", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--scratch", required=True)
    args = ap.parse_args()
    builds = {k: {n: os.path.abspath(os.path.join(d, n)) for n in ("zimolw", "zimolr", "test")}
              for k, d in (("ref", args.ref), ("new", args.new))}
    scratch = os.path.abspath(args.scratch)
    work = os.path.join(scratch, "compare")
    os.makedirs(work, exist_ok=True)
    cases = [(bench.make_set(scratch, s), "list.lst") for s in (bench.SMALL, bench.BIG, bench.SCALE_LO, bench.SCALE_HI)]
    odd = odd_set(scratch)
    cases += [(odd, "list.lst"), (odd, "full.lst")]
    bad = 0
    for folder, lst in cases:
        for pipe in (False, True):
            res = {k: check_build(b, folder, lst, work, pipe) for k, b in builds.items()}
            what = f"{os.path.basename(folder)}/{lst} ({'pipe' if pipe else 'file'})"
            diffs = [k for k in res["ref"] if res["ref"].get(k) != res["new"].get(k)]
            if set(res["ref"]) != set(res["new"]):
                diffs.append("outputs produced")
            print(f"{what}: " + ("same " + ", ".join(sorted(res["ref"])) if not diffs else "DIFFERENT " + ", ".join(diffs)))
            bad += bool(diffs)
    shutil.rmtree(work, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
