#!/usr/bin/env python3
"""Times zimolw and zimolr against GNU tar on generated data sets and prints a table.

Every comparison alternates our run and tar's, so that a burst of load on the machine hits
both sides alike; the table shows medians and the median of the pairwise ratios. Nothing
here ever fails: a missed goal is shown in the table, a run that exits with a status other
than 0 is reported under it, and the exit status stays 0.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1024 * 1024

# name, files, bytes per file, label
SMALL = ("small", 5000, 2048, "5000 x 2 KB")
BIG = ("big", 16, 16 * MIB, "16 x 16 MiB")
HUGE = ("huge", 4, 256 * MIB, "4 x 256 MiB")
SCALE_LO = ("scale4k", 4000, 16, "4,000 x 16 B")
SCALE_HI = ("scale40k", 40000, 16, "40,000 x 16 B")
SETS = (SMALL, BIG, HUGE, SCALE_LO, SCALE_HI)
LARGE = (BIG, HUGE)

# Goals, as ratios ours/tar (scaling: 40,000/4,000; zimol: zimol extract/zimolr).
PACK_SMALL, PACK_LARGE = 0.35, 0.4
EXTRACT_SMALL, EXTRACT_LARGE = 0.65, 0.2
SCALE_GOAL = 11.0
ZIMOL_GOAL = 1.1
# Peak resident memory: this much, plus so much per member for the entry list.
MEM_BASE = 16 * MIB
MEM_PER_MEMBER = 300

PARTS = ("pack", "extract", "scale", "zimol", "idle", "memory")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def make_set(root, layout):
    """Makes the files of a data set (random bytes, so neither compressible nor sparse),
    its names.txt for tar and its list.lst for zimolw; a set already complete is reused."""
    name, count, size = layout[:3]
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
            left = size
            while left > 0:
                chunk = min(left, 4 * MIB)
                f.write(os.urandom(chunk))
                left -= chunk
    with open(os.path.join(folder, "names.txt"), "w") as f:
        f.write("".join(n + "\n" for n in names))
    with open(os.path.join(folder, "list.lst"), "w") as f:
        f.write("ARCHIVE_FILENAME=out.zim\nARCHIVE_VERSION=1\nPRODUCT_NAME=bench\n"
                "PRODUCT_NUMBER=5\nARCHIVE_DESC=benchmark data set\n")
        f.write("".join(f"FILE_NAME={n}\n" for n in names))
    open(stamp, "w").close()
    return folder


def first_line(path):
    try:
        with open(path, "rb") as f:
            for line in f:
                line = line.strip()
                if line:
                    return line.decode(errors="replace")[:100]
    except OSError:
        pass
    return ""


def run(argv, cwd, out_dir, who, idle=0.0):
    """Runs argv in cwd with standard output and standard error to files named after who;
    sleeps idle seconds first (untimed). Returns (wall seconds, user+system CPU seconds,
    exit status, first line of standard error)."""
    out_path = os.path.join(out_dir, who + ".out")
    err_path = os.path.join(out_dir, who + ".err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        if idle > 0:
            time.sleep(idle)
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    rc = os.waitstatus_to_exitcode(status)
    msg = ""
    if rc != 0:
        msg = first_line(err_path)
        log(f"warning: {' '.join(argv)} (in {cwd}) exited with {rc}" + (f": {msg}" if msg else ""))
    return wall, ru.ru_utime + ru.ru_stime, rc, msg


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


class Pairs:
    """Alternating runs of two commands; each side gets its own setup, untimed."""

    def __init__(self, pairs):
        self.pairs = pairs

    def measure(self, a, b):
        ta, tb, ca, cb, fa, fb = [], [], [], [], [], []
        for i in range(self.pairs):
            # Who goes first alternates too, so neither side always runs on a warm cache.
            order = [(a, ta, ca, fa), (b, tb, cb, fb)] if i % 2 == 0 else [(b, tb, cb, fb), (a, ta, ca, fa)]
            for side, times, cpus, fails in order:
                wall, cpu, rc, msg = side(i)
                times.append(wall)
                cpus.append(cpu)
                if rc != 0:
                    fails.append((rc, msg))
        ratios = [x / y for x, y in zip(ta, tb)]
        return {
            "a": statistics.median(ta), "b": statistics.median(tb),
            "ratio": statistics.median(ratios),
            "cpu_a": statistics.median(ca), "cpu_b": statistics.median(cb),
            "fail_a": fa, "fail_b": fb, "runs": self.pairs,
        }


def pack_zimol(bins, folder, out_dir, idle=0.0):
    def side(i):
        remove(os.path.join(folder, "out.zim"))
        return run([bins["zimolw"], "list.lst"], folder, out_dir, "zimolw", idle)
    return side


def pack_tar(folder, out_dir, idle=0.0):
    def side(i):
        remove(os.path.join(folder, "out.tar"))
        return run(["tar", "cf", "out.tar", "-T", "names.txt"], folder, out_dir, "tar", idle)
    return side


def fresh_with_archive(folder, runs_dir, tag, i):
    """A fresh folder holding a hard link test.zim to the set's archive."""
    dest = os.path.join(runs_dir, f"x-{tag}-{i}")
    remove(dest)
    os.makedirs(dest)
    os.link(os.path.join(folder, "out.zim"), os.path.join(dest, "test.zim"))
    return dest


def extract_zimolr(bins, folder, runs_dir, out_dir, idle=0.0, tag="zimolr"):
    def side(i):
        dest = fresh_with_archive(folder, runs_dir, tag, i)
        r = run([bins["zimolr"]], dest, out_dir, "zimolr", idle)
        remove(dest)
        return r
    return side


def extract_zimol(bins, folder, runs_dir, out_dir, idle=0.0):
    """zimol extract ARCHIVE, in a folder laid out as zimolr's (the archive linked in)."""
    def side(i):
        dest = fresh_with_archive(folder, runs_dir, "zimol", i)
        r = run([bins["zimol"], "extract", os.path.join(dest, "test.zim")], dest, out_dir, "zimol", idle)
        remove(dest)
        return r
    return side


def extract_tar(folder, runs_dir, out_dir, idle=0.0):
    def side(i):
        dest = os.path.join(runs_dir, f"x-tar-{i}")
        remove(dest)
        os.makedirs(dest)
        r = run(["tar", "xf", os.path.join(folder, "out.tar")], dest, out_dir, "tar", idle)
        remove(dest)
        return r
    return side


def peak_rss(argv, cwd, out_dir, who):
    """Maximum resident set size in KiB (None if /usr/bin/time -v gave none), exit status,
    first line of standard error."""
    time_path = os.path.join(out_dir, who + ".time")
    err_path = os.path.join(out_dir, who + ".err")
    with open(os.path.join(out_dir, who + ".out"), "wb") as out, open(err_path, "wb") as err:
        res = subprocess.run(["/usr/bin/time", "-v", "-o", time_path] + argv, cwd=cwd,
                             stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        with open(time_path) as f:
            text = f.read()
    except OSError:
        text = ""
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    s = re.search(r"Exit status: (\d+)", text)
    rc = int(s.group(1)) if s else res.returncode
    if "Command terminated by signal" in text:
        rc = -int(re.search(r"signal (\d+)", text).group(1))
    msg = first_line(err_path) if rc != 0 else ""
    if rc != 0:
        log(f"warning: {' '.join(argv)} (in {cwd}) exited with {rc}" + (f": {msg}" if msg else ""))
    return (int(m.group(1)) if m else None), rc, msg


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="folder holding zimolw and zimolr (and zimol, if built)")
    ap.add_argument("--scratch", required=True, help="folder for the data sets and the runs")
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--against", metavar="DIR",
                    help="compare with the zimolw and zimolr in DIR instead of tar (before/after a change)")
    ap.add_argument("--only", default=",".join(PARTS),
                    help="comma-separated parts to run: " + ", ".join(PARTS))
    ap.add_argument("--idle", type=float, nargs="?", const=5.0, default=None, metavar="SECONDS",
                    help="also time the large sets sleeping SECONDS (5 if not given) before each run; "
                         "off by default, 0 turns it off")
    ap.add_argument("--idle-pairs", type=int, default=3, help="pairs per after-idle row (3)")
    args = ap.parse_args()
    parts = set(args.only.split(","))
    unknown = parts - set(PARTS)
    if unknown:
        sys.exit(f"unknown part(s): {', '.join(sorted(unknown))}")

    bins = {n: os.path.abspath(os.path.join(args.bin, n)) for n in ("zimolw", "zimolr")}
    for p in bins.values():
        if not os.access(p, os.X_OK):
            sys.exit(f"missing program: {p}")
    zimol = os.path.abspath(os.path.join(args.bin, "zimol"))
    bins["zimol"] = zimol if os.path.isfile(zimol) and os.access(zimol, os.X_OK) else None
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

    sets = {s[0]: make_set(scratch, s) for s in SETS}
    pairs = Pairs(args.pairs)
    rows = []      # (what, ours, other, result, goal) or a group title (str)
    notes = []

    def pack_row(layout, goal, idle=0.0, p=pairs, suffix=""):
        folder = sets[layout[0]]
        log(f"packing {layout[3]}{suffix}")
        if other:
            r = p.measure(pack_zimol(bins, folder, out_dir, idle), pack_zimol(other, folder, out_dir, idle))
            rows.append(("pack " + layout[3] + suffix, "zimolw", "DIR's", r, None))
        else:
            r = p.measure(pack_zimol(bins, folder, out_dir, idle), pack_tar(folder, out_dir, idle))
            rows.append(("pack " + layout[3] + suffix, "zimolw", "tar cf", r, goal))

    def extract_row(layout, goal, idle=0.0, p=pairs, suffix=""):
        folder = sets[layout[0]]
        # The archives to extract come from one more untimed run of each.
        pack_zimol(bins, folder, out_dir)(0)
        if not other:
            pack_tar(folder, out_dir)(0)
        log(f"extracting {layout[3]}{suffix}")
        if other:
            r = p.measure(extract_zimolr(bins, folder, runs_dir, out_dir, idle),
                          extract_zimolr(other, folder, runs_dir, out_dir, idle, tag="other"))
            rows.append(("extract " + layout[3] + suffix, "zimolr", "DIR's", r, None))
        else:
            r = p.measure(extract_zimolr(bins, folder, runs_dir, out_dir, idle),
                          extract_tar(folder, runs_dir, out_dir, idle))
            rows.append(("extract " + layout[3] + suffix, "zimolr", "tar xf", r, goal))

    for layout, pgoal, xgoal in ((SMALL, PACK_SMALL, EXTRACT_SMALL), (SCALE_HI, PACK_SMALL, None),
                                 (BIG, PACK_LARGE, EXTRACT_LARGE), (HUGE, PACK_LARGE, EXTRACT_LARGE)):
        if "pack" in parts:
            pack_row(layout, pgoal)
        if "extract" in parts and xgoal is not None:
            extract_row(layout, xgoal)

    if "scale" in parts:
        lo, hi = sets[SCALE_LO[0]], sets[SCALE_HI[0]]
        log("scaling, packing")
        r = pairs.measure(pack_zimol(bins, hi, out_dir), pack_zimol(bins, lo, out_dir))
        rows.append(("pack 40,000 vs 4,000 x 16 B", "40,000", "4,000", r, SCALE_GOAL))
        pack_zimol(bins, lo, out_dir)(0)
        pack_zimol(bins, hi, out_dir)(0)
        log("scaling, extracting")
        r = pairs.measure(extract_zimolr(bins, hi, runs_dir, out_dir), extract_zimolr(bins, lo, runs_dir, out_dir))
        rows.append(("extract 40,000 vs 4,000 x 16 B", "40,000", "4,000", r, SCALE_GOAL))

    if "zimol" in parts:
        if bins["zimol"] is None:
            notes.append(f"zimol extract rows skipped: no zimol program in {os.path.abspath(args.bin)}.")
        else:
            for layout in (SMALL, BIG, HUGE, SCALE_LO, SCALE_HI):
                folder = sets[layout[0]]
                pack_zimol(bins, folder, out_dir)(0)
                log(f"zimol extract vs zimolr, {layout[3]}")
                r = pairs.measure(extract_zimol(bins, folder, runs_dir, out_dir),
                                  extract_zimolr(bins, folder, runs_dir, out_dir))
                rows.append(("zimol extract " + layout[3], "zimol", "zimolr", r, ZIMOL_GOAL))

    if "idle" in parts and args.idle:
        rows.append(f"after {args.idle:g} s idle before each run, {args.idle_pairs} pairs per row")
        ipairs = Pairs(args.idle_pairs)
        for layout in LARGE:
            pack_row(layout, PACK_LARGE, args.idle, ipairs, " (after idle)")
            extract_row(layout, EXTRACT_LARGE, args.idle, ipairs, " (after idle)")

    memory = []    # (label, program, KiB, goal bytes, exit status, message)
    if "memory" in parts:
        for layout in LARGE:
            folder = sets[layout[0]]
            count = layout[1]
            goal = MEM_BASE + MEM_PER_MEMBER * count
            log(f"peak memory, {layout[3]}")
            remove(os.path.join(folder, "out.zim"))
            kib, rc, msg = peak_rss([bins["zimolw"], "list.lst"], folder, out_dir, "rss-zimolw")
            memory.append((layout[3], "zimolw", kib, goal, rc, msg))
            progs = [("zimolr", [bins["zimolr"]])]
            if bins["zimol"]:
                progs.append(("zimol extract", [bins["zimol"], "extract", None]))
            for who, argv in progs:
                dest = fresh_with_archive(folder, runs_dir, "rss", 0)
                argv = [a if a is not None else os.path.join(dest, "test.zim") for a in argv]
                kib, rc, msg = peak_rss(argv, dest, out_dir, "rss-" + who.split()[0])
                memory.append((layout[3], who, kib, goal, rc, msg))
                remove(dest)
    shutil.rmtree(runs_dir, ignore_errors=True)

    print(f"{args.pairs} alternating pairs per row; times are wall-clock medians in ms, "
          f"standard output to a file; load average {os.getloadavg()[0]:.1f}")
    print()
    head = f"| {'what':<40} | {'ours':>16} | {'other':>16} | {'ratio':>6} | {'goal':>9} | {'CPU ratio':>9} |"
    print(head)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    failed = []
    for row in rows:
        if isinstance(row, str):
            print(f"| {'*' + row + '*':<{len(head) - 4}} |")
            continue
        what, na, nb, r, goal = row
        if goal is None:
            goal_text = "-"
        else:
            goal_text = "<= " + format(goal, "g") + ("" if r["ratio"] <= goal else " !")
        cpu = r["cpu_a"] / r["cpu_b"] if r["cpu_b"] > 0 else float("nan")
        mark = ""
        for who, fails in ((na, r["fail_a"]), (nb, r["fail_b"])):
            if fails:
                mark = " (#)"
                statuses = ", ".join(sorted({str(rc) for rc, _ in fails}))
                msg = next((m for _, m in fails if m), "")
                failed.append(f"{what}: {who} exited with {statuses} in {len(fails)} of {r['runs']} runs"
                              + (f" ({msg})" if msg else ""))
        print(f"| {what + mark:<40} | {na + ' ' + format(r['a'] * 1000, '.1f'):>16} "
              f"| {nb + ' ' + format(r['b'] * 1000, '.1f'):>16} | {r['ratio']:>6.2f} | "
              f"{goal_text:>9} | {cpu:>9.2f} |")
    print()
    if memory:
        print(f"Peak memory, Maximum resident set size (goal: {MEM_BASE // MIB} MiB + "
              f"{MEM_PER_MEMBER} B per member):")
        print()
        mhead = f"| {'set':<13} | {'program':<17} | {'peak MiB':>9} | {'goal MiB':>11} |"
        print(mhead)
        print("|" + "|".join("-" * (len(c)) for c in mhead.split("|")[1:-1]) + "|")
        for label, who, kib, goal, rc, msg in memory:
            if rc != 0:
                failed.append(f"peak memory {label}: {who} exited with {rc}" + (f" ({msg})" if msg else ""))
            if kib is None:
                print(f"| {label:<13} | {who:<17} | {'-':>9} | {'not measured':>11} |")
                continue
            g = f"<= {goal / MIB:.2f}" + ("" if kib * 1024 <= goal else " !")
            print(f"| {label:<13} | {who + (' (#)' if rc != 0 else ''):<17} | {kib / 1024:>9.1f} | {g:>11} |")
        print()
    if failed:
        print("(#) Runs whose exit status was not 0 (their times still count):")
        for f in failed:
            print("  " + f)
        print()
    for n in notes:
        print(n)
    if "idle" in parts and not args.idle:
        print("After-idle rows not run (no --idle SECONDS).")
    print("ratio: median of the pairwise ratios ours/other (scaling: 40,000/4,000; "
          "zimol extract: zimol/zimolr); CPU ratio: of the medians of user+system time; "
          "'!' marks a missed goal.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
