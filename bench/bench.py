#!/usr/bin/env python3
"""Times zimolw and zimolr against GNU tar on generated data sets and prints a table.

Every comparison alternates our run and tar's, so that a burst of load on the machine hits
both sides alike; the table shows medians and the median of the pairwise ratios. Nothing
here ever fails: a missed goal is shown in the table, the exit status stays 0.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

SMALL = ("small", 5000, 2048)            # name, files, bytes per file
BIG = ("big", 16, 16 * 1024 * 1024)
SCALE_LO = ("scale4k", 4000, 16)
SCALE_HI = ("scale40k", 40000, 16)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def make_set(root, layout):
    name, count, size = layout
    folder = os.path.join(root, name)
    stamp = os.path.join(folder, ".complete")
    if os.path.exists(stamp):
        return folder
    log(f"generating {name}: {count} files of {size} bytes")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    names = [f"f{i:05d}" for i in range(count)]
    for n in names:
        with open(os.path.join(folder, n), "wb") as f:
            f.write(os.urandom(size))
    with open(os.path.join(folder, "names.txt"), "w") as f:
        f.write("".join(n + "\n" for n in names))
    with open(os.path.join(folder, "list.lst"), "w") as f:
        f.write("ARCHIVE_FILENAME=out.zim\nARCHIVE_VERSION=1\nPRODUCT_NAME=bench\n"
                "PRODUCT_NUMBER=5\nARCHIVE_DESC=benchmark data set\n")
        f.write("".join(f"FILE_NAME={n}\n" for n in names))
    open(stamp, "w").close()
    return folder


def run(argv, cwd, stdout_path):
    """Runs argv in cwd with standard output to stdout_path; returns wall seconds and
    user+system CPU seconds."""
    with open(stdout_path, "wb") as out:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, cwd=cwd, stdout=out, stdin=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        log(f"warning: {argv} exited with {p.returncode}")
    return wall, ru.ru_utime + ru.ru_stime


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.unlink(path)


class Pairs:
    """Alternating runs of two commands; each side gets its own setup, untimed."""

    def __init__(self, pairs):
        self.pairs = pairs

    def measure(self, a, b):
        ta, tb, ca, cb = [], [], [], []
        for i in range(self.pairs):
            # Who goes first alternates too, so neither side always runs on a warm cache.
            order = [(a, ta, ca), (b, tb, cb)] if i % 2 == 0 else [(b, tb, cb), (a, ta, ca)]
            for side, times, cpus in order:
                wall, cpu = side(i)
                times.append(wall)
                cpus.append(cpu)
        ratios = [x / y for x, y in zip(ta, tb)]
        return {
            "a": statistics.median(ta), "b": statistics.median(tb),
            "ratio": statistics.median(ratios),
            "cpu_a": statistics.median(ca), "cpu_b": statistics.median(cb),
        }


def pack_zimol(bins, folder, out_dir):
    def side(i):
        remove(os.path.join(folder, "out.zim"))
        return run([bins["zimolw"], "list.lst"], folder, os.path.join(out_dir, "zimolw.out"))
    return side


def pack_tar(folder, out_dir):
    def side(i):
        remove(os.path.join(folder, "out.tar"))
        return run(["tar", "cf", "out.tar", "-T", "names.txt"], folder, os.path.join(out_dir, "tar.out"))
    return side


def extract_zimol(bins, folder, runs_dir, out_dir):
    def side(i):
        dest = os.path.join(runs_dir, f"x-zimol-{i}")
        remove(dest)
        os.makedirs(dest)
        os.link(os.path.join(folder, "out.zim"), os.path.join(dest, "test.zim"))
        r = run([bins["zimolr"]], dest, os.path.join(out_dir, "zimolr.out"))
        remove(dest)
        return r
    return side


def extract_tar(folder, runs_dir, out_dir):
    def side(i):
        dest = os.path.join(runs_dir, f"x-tar-{i}")
        remove(dest)
        os.makedirs(dest)
        r = run(["tar", "xf", os.path.join(folder, "out.tar")], dest, os.path.join(out_dir, "tar.out"))
        remove(dest)
        return r
    return side


def peak_rss_kib(argv, cwd, out_dir):
    res = subprocess.run(["/usr/bin/time", "-v"] + argv, cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=open(os.path.join(out_dir, "rss.out"), "wb"),
                         stderr=subprocess.PIPE, text=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", res.stderr)
    return int(m.group(1)) if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="folder holding zimolw and zimolr")
    ap.add_argument("--scratch", required=True, help="folder for the data sets and the runs")
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--against", metavar="DIR",
                    help="compare with the zimolw and zimolr in DIR instead of tar (before/after a change)")
    ap.add_argument("--only", default="pack,extract,scale,memory",
                    help="comma-separated parts to run: pack, extract, scale, memory")
    args = ap.parse_args()
    parts = set(args.only.split(","))

    bins = {n: os.path.abspath(os.path.join(args.bin, n)) for n in ("zimolw", "zimolr")}
    for p in bins.values():
        if not os.access(p, os.X_OK):
            sys.exit(f"missing program: {p}")
    if shutil.which("tar") is None:
        sys.exit("tar not found")
    scratch = os.path.abspath(args.scratch)
    out_dir = os.path.join(scratch, "stdout")
    runs_dir = os.path.join(scratch, "runs")
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(runs_dir, exist_ok=True)

    other = None
    if args.against:
        other = {n: os.path.abspath(os.path.join(args.against, n)) for n in ("zimolw", "zimolr")}

    sets = {s[0]: make_set(scratch, s) for s in (SMALL, BIG, SCALE_LO, SCALE_HI)}
    pairs = Pairs(args.pairs)
    rows = []

    for layout in (SMALL, BIG):
        name, count, size = layout
        folder = sets[name]
        label = f"{count} x {size // 1048576} MiB" if size >= 1048576 else f"{count} x {size // 1024} KB"
        if "pack" in parts:
            log(f"packing {label}")
            if other:
                r = pairs.measure(pack_zimol(bins, folder, out_dir), pack_zimol(other, folder, out_dir))
                rows.append(("pack " + label, "zimolw", "DIR's", r, None))
            else:
                r = pairs.measure(pack_zimol(bins, folder, out_dir), pack_tar(folder, out_dir))
                rows.append(("pack " + label, "zimolw", "tar cf", r, 0.7))
        if "extract" in parts:
            # The archives to extract come from one more untimed run of each.
            pack_zimol(bins, folder, out_dir)(0)
            pack_tar(folder, out_dir)(0)
            log(f"extracting {label}")
            if other:
                r = pairs.measure(extract_zimol(bins, folder, runs_dir, out_dir),
                                  extract_zimol(other, folder, runs_dir, out_dir))
                rows.append(("extract " + label, "zimolr", "DIR's", r, None))
            else:
                r = pairs.measure(extract_zimol(bins, folder, runs_dir, out_dir), extract_tar(folder, runs_dir, out_dir))
                rows.append(("extract " + label, "zimolr", "tar xf", r, 0.7))

    if "scale" in parts:
        lo, hi = sets[SCALE_LO[0]], sets[SCALE_HI[0]]
        log("scaling, packing")
        r = pairs.measure(pack_zimol(bins, hi, out_dir), pack_zimol(bins, lo, out_dir))
        rows.append(("pack 40,000 vs 4,000 x 16 B", "40,000", "4,000", r, 11.0))
        pack_zimol(bins, lo, out_dir)(0)
        pack_zimol(bins, hi, out_dir)(0)
        log("scaling, extracting")
        r = pairs.measure(extract_zimol(bins, hi, runs_dir, out_dir), extract_zimol(bins, lo, runs_dir, out_dir))
        rows.append(("extract 40,000 vs 4,000 x 16 B", "40,000", "4,000", r, 11.0))

    packed = BIG[1] * BIG[2]
    rss_w = rss_r = None
    if "memory" in parts:
        log("peak memory")
        big = sets[BIG[0]]
        rss_w = peak_rss_kib([bins["zimolw"], "list.lst"], big, out_dir)
        dest = os.path.join(runs_dir, "x-rss")
        remove(dest)
        os.makedirs(dest)
        os.link(os.path.join(big, "out.zim"), os.path.join(dest, "test.zim"))
        rss_r = peak_rss_kib([bins["zimolr"]], dest, out_dir)
        remove(dest)
    shutil.rmtree(runs_dir, ignore_errors=True)

    print(f"{args.pairs} alternating pairs per row; times are wall-clock medians in ms, "
          f"standard output to a file; load average {os.getloadavg()[0]:.1f}")
    print()
    head = f"| {'what':<31} | {'ours':>16} | {'other':>16} | {'ratio':>6} | {'goal':>8} | {'CPU ratio':>9} |"
    print(head)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    for what, na, nb, r, goal in rows:
        if goal is None:
            goal_text = "-"
        else:
            goal_text = "<= " + format(goal, "g") + ("" if r["ratio"] <= goal else " !")
        cpu = r["cpu_a"] / r["cpu_b"] if r["cpu_b"] > 0 else float("nan")
        print(f"| {what:<31} | {na + ' ' + format(r['a'] * 1000, '.1f'):>16} "
              f"| {nb + ' ' + format(r['b'] * 1000, '.1f'):>16} | {r['ratio']:>6.2f} | "
              f"{goal_text:>8} | {cpu:>9.2f} |")
    print()
    if "memory" in parts:
        print(f"Peak memory on 16 x 16 MiB ({packed // 1048576} MiB packed), Maximum resident set size:")
    for who, kib, goal in (("zimolw", rss_w, 1.05), ("zimolr", rss_r, None)) if "memory" in parts else ():
        if kib is None:
            print(f"  {who}: not measured (/usr/bin/time -v failed)")
            continue
        ratio = kib * 1024 / packed
        g = f" (goal <= {goal})" + ("" if ratio <= goal else " !") if goal else ""
        print(f"  {who}: {kib / 1024:.1f} MiB = {ratio:.3f} x bytes packed{g}")
    print()
    print("ratio: median of the pairwise ratios ours/other (for scaling, 40,000/4,000); "
          "CPU ratio: of the medians of user+system time; '!' marks a missed goal.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
