#!/usr/bin/env python3
"""Checks that two builds print and write the same bytes: runs zimolw, zimolr and test of
each build on the benchmark's data sets and on a few odd inputs, and compares standard
output, the archives and the extracted files. Exit statuses are shown but not compared
(a newer build may exit 1 where an older one exited 0), and standard error is ignored.
Exit status 1 on any difference.

  bench/compare.py --ref DIR --new DIR --scratch DIR [--skip-huge] [--skip-headers]
  (DIRs hold zimolw, zimolr, test, or are build folders)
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


def file_digest(path):
    """SHA-256 of a file, read in pieces (members and archives run to 1 GiB)."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(4 << 20), b""):
            h.update(block)
    return h.hexdigest()


def tree_digest(folder, skip=("test.zim",)):
    """The names (relative paths, folders included) and contents of everything under folder."""
    h = hashlib.sha256()
    for here, dirs, files in os.walk(folder):
        dirs.sort()
        rel = os.path.relpath(here, folder)
        for name in sorted(dirs + files):
            if rel == "." and name in skip:
                continue
            p = os.path.join(here, name)
            h.update(os.path.normpath(os.path.join(rel, name)).encode() + b"\0")
            if os.path.isfile(p) and not os.path.islink(p):
                h.update(bytes.fromhex(file_digest(p)))
    return h.hexdigest()


def run_capture(argv, cwd, stdout_to_pipe):
    """Returns exit status, standard output, standard error (the last is never compared)."""
    if stdout_to_pipe:
        r = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        return r.returncode, r.stdout, r.stderr
    path = os.path.join(cwd, "..", "stdout.bin")
    with open(path, "wb") as f:
        r = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.PIPE)
    with open(path, "rb") as f:
        return r.returncode, f.read(), r.stderr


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


def check_build(bins, folder, lst, work, pipe, dirs=()):
    """Packs in a copy-free way (the archive lands in folder), then extracts it with zimolr
    and test in fresh folders (holding the folders dirs beforehand: neither makes any).
    Returns what a difference would show in, the exit status and the standard error of
    each program."""
    out, status, err = {}, {}, {}
    arch = os.path.join(folder, "out.zim")
    if os.path.exists(arch):
        os.unlink(arch)
    status["zimolw"], out["zimolw stdout"], err["zimolw"] = run_capture([bins["zimolw"], lst], folder, pipe)
    if os.path.exists(arch):
        out["archive"] = file_digest(arch)
        for prog in ("zimolr", "test"):
            dest = os.path.join(work, "x-" + prog)
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            for d in dirs:
                os.makedirs(os.path.join(dest, d), exist_ok=True)
            os.link(arch, os.path.join(dest, "test.zim"))
            status[prog], out[prog + " stdout"], err[prog] = run_capture([bins[prog]], dest, pipe)
            out[prog + " files"] = tree_digest(dest)
            shutil.rmtree(dest)
    return out, status, err


def first_line(data):
    for line in data.splitlines():
        if line.strip():
            return line.strip().decode(errors="replace")[:100]
    return ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ref", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--skip-huge", action="store_true",
                    help="leave out the 4 x 256 MiB set (the slowest by far)")
    ap.add_argument("--skip-headers", action="store_true",
                    help="leave out the copy of the system C headers (a tree of folders)")
    args = ap.parse_args()
    builds = {}
    for k, d in (("ref", args.ref), ("new", args.new)):
        builds[k] = {n: bench.find_program(d, n) for n in ("zimolw", "zimolr", "test")}
        missing = [n for n, p in builds[k].items() if p is None]
        if missing:
            sys.exit(f"missing program(s) in {d}: {', '.join(missing)}")
    scratch = os.path.abspath(args.scratch)
    work = os.path.join(scratch, "compare")
    os.makedirs(work, exist_ok=True)
    layouts = [s for s in bench.SETS if not (args.skip_huge and s is bench.HUGE)]
    cases = [(bench.make_set(scratch, s), "list.lst", ()) for s in layouts]
    if not args.skip_headers:
        folder, count = bench.make_tree(scratch)
        cases.append((folder, "list.lst", bench.DataSet(bench.HEADERS, "", folder, count, tree=True).dirs))
    odd = odd_set(scratch)
    cases += [(odd, "list.lst", ()), (odd, "full.lst", ())]
    bad = 0
    for folder, lst, dirs in cases:
        for pipe in (False, True):
            full = {k: check_build(b, folder, lst, work, pipe, dirs) for k, b in builds.items()}
            res = {k: v[0] for k, v in full.items()}
            status = {k: v[1] for k, v in full.items()}
            err = {k: v[2] for k, v in full.items()}
            what = f"{os.path.basename(folder)}/{lst} ({'pipe' if pipe else 'file'})"
            diffs = [k for k in res["ref"] if res["ref"].get(k) != res["new"].get(k)]
            if set(res["ref"]) != set(res["new"]):
                diffs.append("outputs produced")
            print(f"{what}: " + ("same " + ", ".join(sorted(res["ref"])) if not diffs else "DIFFERENT " + ", ".join(diffs)))
            progs = [p for p in ("zimolw", "zimolr", "test") if p in status["ref"] or p in status["new"]]
            shown = ", ".join(f"{p} {status['ref'].get(p, '-')}/{status['new'].get(p, '-')}" for p in progs)
            differ = any(status["ref"].get(p) != status["new"].get(p) for p in progs)
            print(f"  exit status ref/new: {shown}" + (" (they differ; not counted)" if differ else ""))
            if diffs:
                for k in ("ref", "new"):
                    for p, data in err[k].items():
                        if first_line(data):
                            print(f"  standard error, {k} {p}: {first_line(data)}")
            bad += bool(diffs)
    shutil.rmtree(work, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
