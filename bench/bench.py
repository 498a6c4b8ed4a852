#!/usr/bin/env python3
"""Times zimolw, zimolr, zimol create, zimol extract and zimol convert against GNU tar and bsdtar on 1, 2 and all cores.

Each program and tar run pinned to the same cores (taskset -c). A row is a number of
rounds; in each round every side of the row runs once, in an order that rotates from round
to round, so that a burst of load on the machine hits all sides alike. The tables show the
median of the per-round ratios ours/tar of wall time and, in parentheses, of processor time
(user + system of the process and the children it waited for, from wait4). Nothing here
ever fails: a missed goal is marked in the table, a run that exits with a status other than
0 is reported under it, and the exit status stays 0.
"""

import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1024 * 1024

# name, files, bytes per file, label (flat sets: one folder of files f00000...)
SMALL = ("small", 5000, 2048, "5,000 x 2 KB")
BIG = ("big", 16, 16 * MIB, "16 x 16 MiB")
HUGE = ("huge", 4, 256 * MIB, "4 x 256 MiB")
SCALE_LO = ("scale4k", 4000, 16, "4,000 x 16 B")
SCALE_HI = ("scale40k", 40000, 16, "40,000 x 16 B")
SETS = (SMALL, BIG, HUGE, SCALE_LO, SCALE_HI)
LARGE = (BIG, HUGE)
# A copy of the system C headers: a tree of folders, under the set's folder as include/.
HEADERS = "headers"
HEADERS_SOURCE = "/usr/include"
TREE_TOP = "include"

# The sets of the tables against tar, in table order, and what kind of set each is.
TABLE_SETS = ("small", "scale40k", "headers", "big", "huge")
KIND = {"small": "small", "scale40k": "small", "headers": "tree", "big": "large", "huge": "large"}
STREAM_SETS = ("small", "headers", "big", "huge")
CONVERT_SETS = ("small", "headers", "big", "huge")
MEMORY_SETS = ("small", "scale4k", "scale40k", "headers", "big", "huge")
ALL_SETS = ("small", "scale4k", "scale40k", "headers", "big", "huge")

# Goals, as ratios ours/tar on the same cores: {(job, kind): ({cores: wall}, {cores: cpu})}.
GOALS = {
    ("pack", "small"): ({"1": 0.6, "2": 0.45, "all": 0.25}, {"1": 1.0, "2": 1.0, "all": 1.0}),
    ("pack", "tree"): ({"1": 0.6, "2": 0.45, "all": 0.25}, {"1": 1.0, "2": 1.0, "all": 1.0}),
    ("pack", "large"): ({"1": 0.35, "2": 0.35, "all": 0.35}, {}),
    ("extract", "small"): ({"1": 1.0, "2": 0.6, "all": 0.6}, {"1": 1.0, "2": 1.3, "all": 1.3}),
    ("extract", "tree"): ({"1": 0.85, "2": 0.6, "all": 0.4}, {"1": 1.0, "2": 1.3, "all": 1.3}),
    ("extract", "large"): ({"1": 0.4, "2": 0.3, "all": 0.12}, {}),
}
NEVER_SLOWER = 1.0          # every row against tar, on any cores
STREAM_GOAL = 1.1           # cat ARCHIVE | zimol extract - against zimol extract ARCHIVE
APPEND_GOAL = 1.2           # zimol append of one file against cp of the archive
ZIMOL_GOAL = 1.1            # zimol extract against zimolr
# zimol convert against bsdtar doing the same conversion from the tarball of the same files:
# (our side, bsdtar's side, label, goal).
CONVERT_ROWS = (("cv-to-tar", "bsd-tar", "zimol convert IN.zim OUT.tar / bsdtar -cf OUT.tar @IN.tar", 0.8),
                ("cv-from-tar", "bsd-tar", "zimol convert IN.tar OUT.zim / bsdtar -cf OUT.tar @IN.tar", 1.0),
                ("cv-to-tgz", "bsd-tgz", "zimol convert IN.zim OUT.tar.gz / bsdtar -czf OUT.tar.gz @IN.tar", 1.05))
SCALE_GOAL = 11.0           # 40,000 against 4,000 members, same program
# Peak resident memory: this much, plus so much per member.
MEM_BASE = 16 * MIB
MEM_PER_MEMBER = 350

SIDE_LABELS = {"zimolw": "zimolw", "create": "zimol create", "tar": "tar", "o-zimolw": "DIR's zimolw",
               "o-create": "DIR's zimol create", "zimolr": "zimolr", "zimol": "zimol extract",
               "tar-skel": "tar, folders made", "o-zimolr": "DIR's zimolr", "o-zimol": "DIR's zimol extract",
               "stream": "cat | zimol extract -", "stream-tar": "cat | tar xf -", "append": "zimol append",
               "cp": "cp", "cp-mv": "cp, then mv over the archive", "cv-to-tar": "zimol convert to .tar",
               "cv-from-tar": "zimol convert .tar to .zim", "cv-to-tgz": "zimol convert to .tar.gz",
               "bsd-tar": "bsdtar -cf @tar", "bsd-tgz": "bsdtar -czf @tar", "floor": "floor loop",
               "floor-table": "floor loop with records", "floor-uring": "floor loop through io_uring"}

PARTS = ("pack", "extract", "stream", "convert", "append", "scale", "idle", "memory")
CORES = ("1", "2", "all")


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def write_lists(folder, names):
    """names.txt for tar and list.lst for zimolw (archive out.zim in the same folder)."""
    with open(os.path.join(folder, "names.txt"), "w") as f:
        f.write("".join(n + "\n" for n in names))
    with open(os.path.join(folder, "list.lst"), "w") as f:
        f.write("ARCHIVE_FILENAME=out.zim\nARCHIVE_VERSION=1\nPRODUCT_NAME=bench\n"
                "PRODUCT_NUMBER=5\nARCHIVE_DESC=benchmark data set\n")
        f.write("".join(f"FILE_NAME={n}\n" for n in names))


def make_set(root, layout):
    """Makes the files of a flat data set (random bytes, so neither compressible nor sparse),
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
    write_lists(folder, names)
    open(stamp, "w").close()
    return folder


def make_tree(root, source=HEADERS_SOURCE):
    """Copies the regular files under source into ROOT/headers/include (a symbolic link to a
    regular file is copied as that file; links to folders, dangling links and anything else
    are left out), with names.txt and list.lst of the paths include/... in byte order.
    Done once: a complete copy is reused. Returns (folder, number of files)."""
    folder = os.path.join(root, HEADERS)
    stamp = os.path.join(folder, ".complete")
    try:
        with open(stamp) as f:
            return folder, int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    log(f"copying the regular files under {source}")
    shutil.rmtree(folder, ignore_errors=True)
    top = os.path.join(folder, TREE_TOP)
    os.makedirs(top)
    names = []
    for here, dirs, files in os.walk(source):
        dirs.sort()
        rel = os.path.relpath(here, source)
        for n in sorted(files):
            src = os.path.join(here, n)
            if not os.path.isfile(src):  # follows a link; False for dangling ones and devices
                continue
            name = os.path.normpath(os.path.join(TREE_TOP, rel, n))
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            try:
                shutil.copyfile(src, os.path.join(folder, name))
            except OSError as e:
                log(f"  left out {src}: {e}")
                continue
            names.append(name)
    names.sort()
    write_lists(folder, names)
    with open(stamp, "w") as f:
        f.write(f"{len(names)}\n")
    return folder, len(names)


class DataSet:
    def __init__(self, key, label, folder, count, tree=False):
        self.key, self.label, self.folder, self.count, self.tree = key, label, folder, count, tree
        self.dirs = []
        if tree:
            with open(os.path.join(folder, "names.txt")) as f:
                self.dirs = sorted({os.path.dirname(n.rstrip("\n")) for n in f if n.strip()})

    def arch(self, name="out.zim"):
        return os.path.join(self.folder, name)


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


class Result:
    __slots__ = ("wall", "cpu", "rss", "rc", "msg")

    def __init__(self, wall, cpu, rss, rc, msg):
        self.wall, self.cpu, self.rss, self.rc, self.msg = wall, cpu, rss, rc, msg


class Runner:
    def __init__(self, out_dir):
        self.out_dir = out_dir

    # The peak resident set size that wait4 reports for a child of this process counts the
    # pages of this process that the child had before its exec (the kernel keeps the larger
    # figure), so the peak comes from /usr/bin/time, a small process, instead.
    rss = False

    def run(self, argv, cwd, who, cpus=None, idle=0.0, shell=False):
        """Runs argv in cwd (pinned to cpus with taskset -c when given; argv a shell command
        line when shell) with standard output and standard error to files named after who;
        sleeps idle seconds first and syncs (untimed). With self.rss set, the peak resident
        set size (KiB) comes from /usr/bin/time, else it is None."""
        if shell:
            argv = ["sh", "-c", argv]
        if cpus is not None:
            argv = ["taskset", "-c", cpus] + argv
        time_path = os.path.join(self.out_dir, who + ".time")
        if self.rss:
            remove(time_path)
            argv = ["/usr/bin/time", "-f", "%M", "-o", time_path] + argv
        out_path = os.path.join(self.out_dir, who + ".out")
        err_path = os.path.join(self.out_dir, who + ".err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            if idle > 0:
                time.sleep(idle)
            # Untimed: what earlier runs left to be written goes to the disk first, so that
            # no side pays for the writeback of another.
            os.sync()
            t0 = time.perf_counter()
            p = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
            _, status, ru = os.wait4(p.pid, 0)
            wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)  # reaped: keep Popen from waiting again
        rc = p.returncode
        msg = ""
        if rc != 0:
            msg = first_line(err_path)
            log(f"warning: {' '.join(argv)} (in {cwd}) exited with {rc}" + (f": {msg}" if msg else ""))
        rss = None
        if self.rss:
            try:
                with open(time_path) as f:
                    rss = int(f.read().split()[-1])
            except (OSError, ValueError, IndexError):
                pass
        return Result(wall, ru.ru_utime + ru.ru_stime, rss, rc, msg)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        # rm is several times faster than shutil.rmtree on 40,000 files.
        if subprocess.run(["rm", "-rf", "--", path]).returncode != 0:
            shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.unlink(path)


def fresh(path):
    remove(path)
    os.makedirs(path)
    return path


class Measure:
    """The per-round results of the sides of one row."""

    def __init__(self, names, rounds):
        self.rounds = rounds
        self.res = {n: [] for n in names}

    def ratio(self, a, b, what="wall"):
        xs = [getattr(x, what) / getattr(y, what) for x, y in zip(self.res[a], self.res[b])
              if getattr(y, what) > 0]
        return statistics.median(xs) if xs else float("nan")

    def median(self, a, what="wall"):
        return statistics.median(getattr(x, what) for x in self.res[a])

    def raw(self):
        return {n: [{"wall": r.wall, "cpu": r.cpu, "rc": r.rc} for r in rs] for n, rs in self.res.items()}

    def fails(self, a):
        return [(r.rc, r.msg) for r in self.res[a] if r.rc != 0]


def measure(sides, rounds):
    """sides: [(name, callable(round) -> Result)]; each round runs each side once, the
    order rotating from round to round."""
    m = Measure([n for n, _ in sides], rounds)
    for i in range(rounds):
        k = i % len(sides)
        order = sides[k:] + sides[:k]
        if (i // len(sides)) % 2:
            order = order[::-1]
        for name, side in order:
            m.res[name].append(side(i))
    return m


def ranges(cpus):
    """'0-3,5' for {0, 1, 2, 3, 5}."""
    cpus = sorted(cpus)
    out, start, prev = [], cpus[0], cpus[0]
    for c in cpus[1:] + [None]:
        if c is not None and c == prev + 1:
            prev = c
            continue
        out.append(str(start) if start == prev else f"{start}-{prev}")
        if c is not None:
            start = prev = c
    return ",".join(out)


def find_program(folder, name):
    """name in folder itself, or where a build folder keeps it (zimolw in writer/ in builds
    from before it moved to programs/)."""
    for sub in ("", "programs", "programs/zimol", "writer"):
        p = os.path.join(folder, sub, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return os.path.abspath(p)
    for here, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        if name in files and os.access(os.path.join(here, name), os.X_OK):
            return os.path.abspath(os.path.join(here, name))
    return None


class Bench:
    def __init__(self, args):
        self.args = args
        self.scratch = os.path.abspath(args.scratch)
        self.out_dir = os.path.join(self.scratch, "stdout")
        self.runs_dir = os.path.join(self.scratch, "runs")
        os.makedirs(self.out_dir, exist_ok=True)
        os.makedirs(self.runs_dir, exist_ok=True)
        self.r = Runner(self.out_dir)
        self.notes = []
        self.failed = []
        self.sets = {}

    # ---- the sides: each returns a callable(round) -> Result ----

    def pack_zimolw(self, prog, s, cpus, tag="zimolw", idle=0.0):
        def side(i):
            remove(s.arch())
            return self.r.run([prog, "list.lst"], s.folder, tag, cpus, idle)
        return side

    def pack_create(self, prog, s, cpus, tag="create"):
        def side(i):
            remove(s.arch("create.zim"))
            paths = [TREE_TOP] if s.tree else ["-T", "names.txt"]
            return self.r.run([prog, "create", "create.zim"] + paths, s.folder, tag, cpus)
        return side

    def pack_floor(self, prog, s, cpus, tag="floor", record=0):
        """The floor loop (bench/floor.c): stat, open, read and close each file of names.txt,
        the bytes written to one file in large writes, and with `record` that many bytes a
        file more, written at the end as a table is (tag floor-table); or the same calls
        batched through io_uring (bench/floor_uring.c), tag floor-uring."""
        def side(i):
            remove(s.arch("floor.out"))
            return self.r.run([prog, "names.txt", "floor.out"] + ([str(record)] if record else []), s.folder,
                              tag, cpus)
        return side

    def pack_tar(self, s, cpus, idle=0.0):
        def side(i):
            remove(s.arch("out.tar"))
            return self.r.run(["tar", "cf", "out.tar", "-T", "names.txt"], s.folder, "tar", cpus, idle)
        return side

    def dest(self, tag, i, s=None, skeleton=False, link=False):
        d = fresh(os.path.join(self.runs_dir, f"x-{tag}-{i}"))
        if skeleton:
            for sub in s.dirs:
                os.makedirs(os.path.join(d, sub), exist_ok=True)
        if link:
            os.link(s.arch(), os.path.join(d, "test.zim"))
        return d

    def x_zimolr(self, prog, s, cpus, tag="zimolr", idle=0.0):
        """zimolr in a fresh folder holding a hard link test.zim (and, for a tree, its
        folders: zimolr makes none)."""
        def side(i):
            d = self.dest(tag, i, s, skeleton=s.tree, link=True)
            res = self.r.run([prog], d, tag, cpus, idle)
            remove(d)
            return res
        return side

    def x_zimol(self, prog, s, cpus, tag="zimol"):
        """zimol extract DIR/test.zim in a fresh folder DIR laid out as zimolr's, without
        the folders of a tree (zimol makes them)."""
        def side(i):
            d = self.dest(tag, i, s, link=True)
            res = self.r.run([prog, "extract", os.path.join(d, "test.zim")], d, tag, cpus)
            remove(d)
            return res
        return side

    def x_tar(self, s, cpus, skeleton=False, tag="tar", idle=0.0):
        def side(i):
            d = self.dest(tag, i, s, skeleton=skeleton)
            res = self.r.run(["tar", "xf", s.arch("out.tar")], d, "tar", cpus, idle)
            remove(d)
            return res
        return side

    def st_zimol(self, prog, s, cpus):
        def side(i):
            d = self.dest("stream-zimol", i)
            cmd = f"cat {shlex.quote(s.arch())} | {shlex.quote(prog)} extract -"
            res = self.r.run(cmd, d, "stream-zimol", cpus, shell=True)
            remove(d)
            return res
        return side

    def st_tar(self, s, cpus):
        def side(i):
            d = self.dest("stream-tar", i)
            res = self.r.run(f"cat {shlex.quote(s.arch('out.tar'))} | tar xf -", d, "stream-tar", cpus, shell=True)
            remove(d)
            return res
        return side

    def cv_zimol(self, prog, s, cpus, source, target, tag):
        """zimol convert of the set's archive `source` (out.zim or out.tar) to `target` in the
        runs folder (removed before, untimed)."""
        def side(i):
            out = os.path.join(self.runs_dir, target)
            remove(out)
            res = self.r.run([prog, "convert", s.arch(source), out], self.runs_dir, tag, cpus)
            remove(out)
            return res
        return side

    def cv_bsdtar(self, s, cpus, target, tag, compress=False):
        """bsdtar -cf (-czf) target @out.tar: the same files, from the tarball, by libarchive's own tool."""
        def side(i):
            out = os.path.join(self.runs_dir, target)
            remove(out)
            res = self.r.run(["bsdtar", "-czf" if compress else "-cf", out, "@" + s.arch("out.tar")],
                             self.runs_dir, tag, cpus)
            remove(out)
            return res
        return side

    def stored_copy(self, s):
        """A copy of the set's archive that is stored: its pages on disk, none still being
        written back (freeing those would wait for the disk)."""
        work = os.path.join(self.runs_dir, "append.zim")
        shutil.copyfile(s.arch(), work)
        with open(work, "rb") as f:
            os.fsync(f.fileno())
        return work

    def on_stored_copy(self, s, run):
        """Times run(work) on a stored copy of the archive. Every side starts from the same
        state, memory included: the copy made just before, and what the side wrote removed
        after it (on a virtual machine, memory free for a while costs the host a fault per
        page when it is taken again)."""
        def side(i):
            work = self.stored_copy(s)
            try:
                return run(work)
            finally:
                remove(work)
                remove(os.path.join(self.runs_dir, "copy.zim"))
        return side

    def ap_zimol(self, prog, s, cpus, extra):
        return self.on_stored_copy(s, lambda work: self.r.run([prog, "append", work, os.path.basename(extra)],
                                                              os.path.dirname(extra), "append", cpus))

    def ap_cp(self, s, cpus):
        return self.on_stored_copy(s, lambda work: self.r.run(["cp", work, "copy.zim"], self.runs_dir, "cp", cpus))

    def ap_cp_mv(self, s, cpus):
        """What replacing the archive by a whole copy costs, as append does: cp to a new name,
        then mv over the archive (the old one's blocks freed, the new one's flushed by rename)."""
        return self.on_stored_copy(s, lambda work: self.r.run("cp append.zim copy.zim && mv copy.zim append.zim",
                                                              self.runs_dir, "cp-mv", cpus, shell=True))

    # ---- bookkeeping ----

    def check_fails(self, what, m, labels):
        mark = ""
        for name, label in labels.items():
            fails = m.fails(name)
            if fails:
                mark = " (#)"
                statuses = ", ".join(sorted({str(rc) for rc, _ in fails}))
                msg = next((x for _, x in fails if x), "")
                self.failed.append(f"{what}: {label} exited with {statuses} in {len(fails)} of "
                                   f"{m.rounds} runs" + (f" ({msg})" if msg else ""))
        return mark

    def rounds_for(self, key):
        if self.args.rounds_huge and key == "huge":
            return self.args.rounds_huge
        return self.args.rounds


# Packing on one core, against the floor loop timed in the same rounds.
FLOOR_GOAL = 1.05
# The bytes of one file-table record: what an archive writes for a member beside its data.
RECORD_BYTES = 272


def build_floor(b):
    """bench/floor.c compiled into the scratch folder: its path, or None (with a note)."""
    out = os.path.join(b.scratch, "floor")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor.c")
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None or subprocess.run([cc, "-O2", "-o", out, src], stdin=subprocess.DEVNULL).returncode != 0:
        b.notes.append("the floor loop is not timed: bench/floor.c did not compile.")
        return None
    return out


def build_floor_uring(b):
    """bench/floor_uring.c compiled into the scratch folder where liburing is installed and
    the kernel gives a ring: its path, or None (with a note)."""
    out = os.path.join(b.scratch, "floor_uring")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor_uring.c")
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None or subprocess.run([cc, "-O2", "-o", out, src, "-luring"], stdin=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode != 0:
        b.notes.append("the floor loop through io_uring is not timed: bench/floor_uring.c did not compile "
                       "(liburing-dev missing?).")
        return None
    probe = os.path.join(b.scratch, "floor_uring.probe")
    with open(probe, "w") as f:
        f.write(probe + "\n")
    ok = subprocess.run([out, probe, probe + ".out"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0
    remove(probe)
    remove(probe + ".out")
    if not ok:
        b.notes.append("the floor loop through io_uring is not timed: this kernel gives no ring.")
        return None
    return out


def cell(wall, cpu, wgoal, cgoal):
    """'0.52 (0.85)', a '!' after a figure that misses its goal."""
    if wall != wall:  # nan
        return "-"
    w = f"{wall:.2f}" + ("!" if wgoal is not None and wall > wgoal else "")
    if cpu != cpu:
        return w
    c = f"{cpu:.2f}" + ("!" if cgoal is not None and cpu > cgoal else "")
    return f"{w} ({c})"


def goal_text(job, kind, cores):
    wg, cg = GOALS[(job, kind)]
    w = " / ".join(format(wg[c], "g") for c in cores)
    if cg:
        vals = sorted({cg[c] for c in cores})
        c = "; CPU " + (" / ".join(format(cg[c], "g") for c in cores) if len(vals) > 1 else format(vals[0], "g"))
    else:
        c = ""
    return w + c


def print_table(head, rows):
    widths = [max(len(str(r[i])) for r in [head] + rows) for i in range(len(head))]
    print("| " + " | ".join(str(h).ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(x).ljust(w) for x, w in zip(r, widths)) + " |")
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True,
                    help="folder holding zimolw, zimolr and zimol (if built), or a build folder")
    ap.add_argument("--scratch", required=True, help="folder for the data sets and the runs")
    ap.add_argument("--rounds", "--pairs", dest="rounds", type=int, default=7,
                    help="rounds per row (7)")
    ap.add_argument("--rounds-huge", type=int, default=5,
                    help="rounds per row on the 4 x 256 MiB set (5; 0: as --rounds)")
    ap.add_argument("--against", metavar="DIR",
                    help="in the pack and extract tables, time the programs in DIR (a bin or build "
                         "folder) instead of tar (before/after a change; no goals then)")
    ap.add_argument("--only", default=",".join(PARTS),
                    help="comma-separated parts to run: " + ", ".join(PARTS))
    ap.add_argument("--cores", default=",".join(CORES),
                    help="comma-separated core counts for the tables: 1, 2, all (default: all three)")
    ap.add_argument("--sets", default=",".join(ALL_SETS),
                    help="comma-separated data sets for the rows: " + ", ".join(ALL_SETS))
    ap.add_argument("--idle", type=float, nargs="?", const=5.0, default=None, metavar="SECONDS",
                    help="also time the large sets sleeping SECONDS (5 if not given) before each run; "
                         "off by default, 0 turns it off")
    ap.add_argument("--idle-pairs", type=int, default=3, help="rounds per after-idle row (3)")
    args = ap.parse_args()

    def choice(text, allowed, what):
        got = [x for x in text.split(",") if x]
        got = ["extract" if x == "zimol" else x for x in got] if what == "part" else got
        bad = [x for x in got if x not in allowed]
        if bad:
            sys.exit(f"unknown {what}(s): {', '.join(bad)} (one of {', '.join(allowed)})")
        return [x for x in allowed if x in got]

    parts = set(choice(args.only, PARTS, "part"))
    want_cores = choice(args.cores, CORES, "core count")
    want_sets = set(choice(args.sets, ALL_SETS, "data set"))

    bins = {}
    for n in ("zimolw", "zimolr"):
        bins[n] = find_program(args.bin, n)
        if bins[n] is None:
            sys.exit(f"missing program: {n} in {args.bin}")
    bins["zimol"] = find_program(args.bin, "zimol")
    for tool in ("tar", "taskset", "cat", "cp"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found")
    other = None
    if args.against:
        other = {n: find_program(args.against, n) for n in ("zimolw", "zimolr", "zimol")}
        if other["zimolw"] is None or other["zimolr"] is None:
            sys.exit(f"missing zimolw or zimolr in {args.against}")

    b = Bench(args)
    t_start = time.time()
    load_start = os.getloadavg()

    affinity = sorted(os.sched_getaffinity(0))
    cores = {}
    for c in want_cores:
        if c == "1":
            cores[c] = ranges(affinity[:1])
        elif c == "2" and len(affinity) >= 2:
            cores[c] = ranges(affinity[:2])
        elif c == "all" and len(affinity) > 2:
            cores[c] = ranges(affinity)
        else:
            b.notes.append(f"{c} cores left out: this process may run on {len(affinity)} only.")
    ncores = {"1": "1", "2": "2", "all": f"all ({len(affinity)})"}
    all_cpus = ranges(affinity)

    # ---- data sets: only those some chosen row needs ----
    needed = set()
    if parts & {"pack", "extract"}:
        needed |= want_sets & set(TABLE_SETS)
    if "stream" in parts:
        needed |= want_sets & set(STREAM_SETS)
    if "convert" in parts:
        needed |= want_sets & set(CONVERT_SETS)
    if "append" in parts:
        needed.add("huge")
    if "scale" in parts:
        needed |= {"scale4k", "scale40k"}
    if "idle" in parts and args.idle:
        needed |= want_sets & {"big", "huge"}
    if "memory" in parts:
        needed |= want_sets & set(MEMORY_SETS)
    for layout in SETS:
        if layout[0] in needed:
            b.sets[layout[0]] = DataSet(layout[0], layout[3], make_set(b.scratch, layout), layout[1])
    if HEADERS in needed:
        folder, count = make_tree(b.scratch)
        b.sets[HEADERS] = DataSet(HEADERS, f"the system C headers ({count:,} files)", folder, count, tree=True)

    have_zimol = bins["zimol"] is not None
    if not have_zimol:
        b.notes.append(f"zimol create, zimol extract, stream and append rows skipped: no zimol program "
                       f"in {os.path.abspath(args.bin)}.")

    def archives(s):
        """The archives to extract: one more untimed run each of zimolw and tar cf."""
        b.pack_zimolw(bins["zimolw"], s, None, tag="prep-zimolw")(0)
        b.pack_tar(s, None)(0)

    ref_name = "tar" if other is None else "DIR's"
    floor = build_floor(b) if "pack" in parts else None
    floor_uring = build_floor_uring(b) if floor is not None else None
    pack = {}      # (set, cores) -> (Measure, {our side: the side it is measured against})
    extract = {}
    table_sets = [k for k in TABLE_SETS if k in want_sets and k in b.sets]

    # ---- pack and extract against tar ----
    for job in ("pack", "extract"):
        if job not in parts:
            continue
        for k in table_sets:
            s = b.sets[k]
            if job == "extract":
                archives(s)
            for c, cpus in cores.items():
                log(f"{job} {s.label}, {ncores[c]} cores")
                if job == "pack":
                    sides = [("zimolw", b.pack_zimolw(bins["zimolw"], s, cpus))]
                    if have_zimol:
                        sides.append(("create", b.pack_create(bins["zimol"], s, cpus)))
                    if other is None:
                        sides.append(("tar", b.pack_tar(s, cpus)))
                        pairs = {"zimolw": "tar", "create": "tar"}
                        if floor is not None:
                            sides.append(("floor", b.pack_floor(floor, s, cpus)))
                        if floor is not None and c == "1":
                            sides.append(("floor-table", b.pack_floor(floor, s, cpus, tag="floor-table",
                                                                      record=RECORD_BYTES)))
                        if floor_uring is not None and c == "1":
                            sides.append(("floor-uring", b.pack_floor(floor_uring, s, cpus, tag="floor-uring")))
                    else:
                        sides.append(("o-zimolw", b.pack_zimolw(other["zimolw"], s, cpus, tag="o-zimolw")))
                        pairs = {"zimolw": "o-zimolw"}
                        if have_zimol and other["zimol"]:
                            sides.append(("o-create", b.pack_create(other["zimol"], s, cpus, tag="o-create")))
                            pairs["create"] = "o-create"
                else:
                    sides = [("zimolr", b.x_zimolr(bins["zimolr"], s, cpus))]
                    if have_zimol:
                        sides.append(("zimol", b.x_zimol(bins["zimol"], s, cpus)))
                    if other is None:
                        # zimolr makes no folders: on a tree, it and a tar of its own get them made.
                        if s.tree:
                            sides.append(("tar-skel", b.x_tar(s, cpus, skeleton=True, tag="tar-skel")))
                            pairs = {"zimolr": "tar-skel"}
                        else:
                            pairs = {"zimolr": "tar"}
                        sides.append(("tar", b.x_tar(s, cpus)))
                        pairs["zimol"] = "tar"
                    else:
                        sides.append(("o-zimolr", b.x_zimolr(other["zimolr"], s, cpus, tag="o-zimolr")))
                        pairs = {"zimolr": "o-zimolr"}
                        if have_zimol and other["zimol"]:
                            sides.append(("o-zimol", b.x_zimol(other["zimol"], s, cpus, tag="o-zimol")))
                            pairs["zimol"] = "o-zimol"
                m = measure(sides, b.rounds_for(k))
                pairs = {a: r for a, r in pairs.items() if a in m.res}
                (pack if job == "pack" else extract)[(k, c)] = (m, pairs)

    # ---- the stream rows ----
    stream = {}
    if "stream" in parts and have_zimol:
        for k in [x for x in STREAM_SETS if x in want_sets and x in b.sets]:
            s = b.sets[k]
            archives(s)
            for c, cpus in cores.items():
                log(f"stream {s.label}, {ncores[c]} cores")
                m = measure([("stream", b.st_zimol(bins["zimol"], s, cpus)),
                             ("zimol", b.x_zimol(bins["zimol"], s, cpus)),
                             ("stream-tar", b.st_tar(s, cpus))], b.rounds_for(k))
                stream[(k, c)] = m

    # ---- the conversion rows ----
    convert = {}
    if "convert" in parts and have_zimol:
        if shutil.which("bsdtar") is None:
            b.notes.append("convert rows skipped: no bsdtar (scripts/deps.sh bench installs libarchive-tools).")
        else:
            for k in [x for x in CONVERT_SETS if x in want_sets and x in b.sets]:
                s = b.sets[k]
                archives(s)
                for c, cpus in cores.items():
                    log(f"convert {s.label}, {ncores[c]} cores")
                    z = bins["zimol"]
                    convert[(k, c)] = measure(
                        [("cv-to-tar", b.cv_zimol(z, s, cpus, "out.zim", "cv.tar", "cv-to-tar")),
                         ("cv-from-tar", b.cv_zimol(z, s, cpus, "out.tar", "cv.zim", "cv-from-tar")),
                         ("bsd-tar", b.cv_bsdtar(s, cpus, "bsd.tar", "bsd-tar")),
                         ("cv-to-tgz", b.cv_zimol(z, s, cpus, "out.zim", "cv.tar.gz", "cv-to-tgz")),
                         ("bsd-tgz", b.cv_bsdtar(s, cpus, "bsd.tar.gz", "bsd-tgz", compress=True))],
                        b.rounds_for(k))

    # ---- the append row ----
    append = {}
    if "append" in parts and have_zimol:
        probe = subprocess.run([bins["zimol"], "append", "--help"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            b.notes.append(f"append row skipped: `zimol append --help` exited with {probe.returncode} "
                           f"(no append command yet).")
        else:
            s = b.sets["huge"]
            b.pack_zimolw(bins["zimolw"], s, None, tag="prep-zimolw")(0)
            extra = os.path.join(b.scratch, "append-input", "appended.bin")
            os.makedirs(os.path.dirname(extra), exist_ok=True)
            with open(extra, "wb") as f:
                f.write(os.urandom(2048))
            for c, cpus in cores.items():
                log(f"append one file to {s.label}, {ncores[c]} cores")
                append[c] = measure([("append", b.ap_zimol(bins["zimol"], s, cpus, extra)),
                                     ("cp", b.ap_cp(s, cpus)), ("cp-mv", b.ap_cp_mv(s, cpus))],
                                    b.rounds_for("huge"))
            remove(os.path.join(b.runs_dir, "append.zim"))
            remove(os.path.join(b.runs_dir, "copy.zim"))

    # ---- scaling and after-idle rows (all cores) ----
    misc = []   # (what, label a, label b, Measure, a, b, goal) or a title (str)
    if "scale" in parts:
        lo, hi = b.sets["scale4k"], b.sets["scale40k"]
        log("scaling, packing")
        m = measure([("hi", b.pack_zimolw(bins["zimolw"], hi, all_cpus)),
                     ("lo", b.pack_zimolw(bins["zimolw"], lo, all_cpus))], args.rounds)
        misc.append(("zimolw 40,000 vs 4,000 x 16 B", "40,000", "4,000", m, "hi", "lo", SCALE_GOAL))
        for s in (lo, hi):
            b.pack_zimolw(bins["zimolw"], s, None, tag="prep-zimolw")(0)
        log("scaling, extracting")
        m = measure([("hi", b.x_zimolr(bins["zimolr"], hi, all_cpus, tag="hi")),
                     ("lo", b.x_zimolr(bins["zimolr"], lo, all_cpus, tag="lo"))], args.rounds)
        misc.append(("zimolr 40,000 vs 4,000 x 16 B", "40,000", "4,000", m, "hi", "lo", SCALE_GOAL))

    if "idle" in parts and args.idle:
        misc.append(f"after {args.idle:g} s idle before each run, {args.idle_pairs} rounds per row, "
                    f"all cores")
        for k in [x for x in ("big", "huge") if x in want_sets]:
            s = b.sets[k]
            wg = GOALS[("pack", "large")][0]["all"]
            log(f"pack {s.label}, after idle")
            ref = (b.pack_tar(s, all_cpus, idle=args.idle) if other is None else
                   b.pack_zimolw(other["zimolw"], s, all_cpus, tag="o-zimolw", idle=args.idle))
            m = measure([("ours", b.pack_zimolw(bins["zimolw"], s, all_cpus, idle=args.idle)),
                         ("ref", ref)], args.idle_pairs)
            misc.append((f"pack {s.label} (after idle)", "zimolw", "tar cf" if other is None else "DIR's",
                         m, "ours", "ref", wg if other is None else None))
            archives(s)
            log(f"extract {s.label}, after idle")
            wg = GOALS[("extract", "large")][0]["all"]
            ref = (b.x_tar(s, all_cpus, idle=args.idle) if other is None else
                   b.x_zimolr(other["zimolr"], s, all_cpus, tag="o-zimolr", idle=args.idle))
            m = measure([("ours", b.x_zimolr(bins["zimolr"], s, all_cpus, idle=args.idle)),
                         ("ref", ref)], args.idle_pairs)
            misc.append((f"extract {s.label} (after idle)", "zimolr", "tar xf" if other is None else "DIR's",
                         m, "ours", "ref", wg if other is None else None))

    # ---- peak memory: one run of each program per set, on all cores ----
    memory = []   # (set label, program, KiB, goal bytes, rc, msg, members)
    if "memory" in parts:
        for k in [x for x in MEMORY_SETS if x in want_sets and x in b.sets]:
            s = b.sets[k]
            log(f"peak memory, {s.label}")
            goal = MEM_BASE + MEM_PER_MEMBER * s.count
            progs = [("zimolw", b.pack_zimolw(bins["zimolw"], s, all_cpus, tag="rss-zimolw"))]
            if have_zimol:
                progs.append(("zimol create", b.pack_create(bins["zimol"], s, all_cpus, tag="rss-create")))
            progs.append(("zimolr", b.x_zimolr(bins["zimolr"], s, all_cpus, tag="rss-zimolr")))
            if have_zimol:
                progs.append(("zimol extract", b.x_zimol(bins["zimol"], s, all_cpus, tag="rss-zimol")))
            for who, side in progs:
                b.r.rss = True
                res = side(0)
                b.r.rss = False
                memory.append((s, who, res.rss, goal, res.rc, res.msg))
    shutil.rmtree(b.runs_dir, ignore_errors=True)

    # Every round's figures, for a closer look than the medians give.
    raw = []
    for job, results in (("pack", pack), ("extract", extract)):
        for (k, c), (m, _) in results.items():
            raw.append({"row": job, "set": k, "cores": c, "sides": m.raw()})
    raw += [{"row": "stream", "set": k, "cores": c, "sides": m.raw()} for (k, c), m in stream.items()]
    raw += [{"row": "convert", "set": k, "cores": c, "sides": m.raw()} for (k, c), m in convert.items()]
    raw += [{"row": "append", "set": "huge", "cores": c, "sides": m.raw()} for c, m in append.items()]
    raw += [{"row": row[0], "cores": "all", "sides": row[3].raw()} for row in misc if not isinstance(row, str)]
    raw += [{"row": "memory", "set": s.key, "program": who, "kib": kib, "rc": rc}
            for s, who, kib, _, rc, _ in memory]
    with open(os.path.join(b.scratch, "rounds.json"), "w") as f:
        json.dump(raw, f, indent=1)

    # ---- output ----
    elapsed = time.time() - t_start
    load_end = os.getloadavg()
    col_cores = list(cores)
    print(f"{args.rounds} rounds a row ({args.rounds_huge or args.rounds} on 4 x 256 MiB), the "
          f"order of the sides rotating; pinned with taskset -c: "
          + ", ".join(f"{ncores[c]}: cpu {cores[c]}" for c in col_cores)
          + f". Load average {load_start[0]:.1f} at the start, {load_end[0]:.1f} at the end; "
          f"{elapsed / 60:.1f} minutes.")
    print()
    against = "" if other is None else f" against the programs in {os.path.abspath(args.against)} (no goals)"

    for job, results, progs in (("pack", pack, (("zimolw", "zimolw"), ("create", "zimol create"))),
                                ("extract", extract, (("zimolr", "zimolr"), ("zimol", "zimol extract")))):
        if not results:
            continue
        shown = [(n, label) for n, label in progs if any(n in results[x][1] for x in results)]
        print(f"**{job}**: wall time ratio ours/{ref_name} (processor time ratio){against}; "
              f"columns are cores; '!' marks a missed goal.")
        print()
        head = ["set"] + [f"{label} {ncores[c]}" for _, label in shown for c in col_cores]
        if other is None:
            head.append(f"goal ({' / '.join(col_cores)})")
        rows, times = [], []
        for k in table_sets:
            if (k, col_cores[0]) not in results:
                continue
            s = b.sets[k]
            kind = KIND[k]
            row = [s.label]
            for n, label in shown:
                for c in col_cores:
                    m, pairs = results[(k, c)]
                    if n not in pairs:
                        row.append("-")
                        continue
                    wg = cg = None
                    if other is None:
                        wg = min(GOALS[(job, kind)][0][c], NEVER_SLOWER)
                        cg = GOALS[(job, kind)][1].get(c)
                    row.append(cell(m.ratio(n, pairs[n]), m.ratio(n, pairs[n], "cpu"), wg, cg)
                               + b.check_fails(f"{job} {s.label}, {ncores[c]} cores", m,
                                               {n: label, pairs[n]: pairs[n]}))
            if other is None:
                row.append(goal_text(job, kind, col_cores))
            rows.append(row)
            for c in col_cores:
                times.append((s.label, c, results[(k, c)][0]))
        print_table(head, rows)
        if job == "pack" and other is None and floor is not None:
            print("packing / the floor loop (stat, open, read, close a file, large writes), the same "
                  f"rounds (goal <= {FLOOR_GOAL:g} on 1 core); the floor's own ratio to tar last:")
            print()
            frows = []
            for k in table_sets:
                if (k, col_cores[0]) not in results:
                    continue
                frow = [b.sets[k].label]
                for who in ("zimolw", "create"):
                    for c in col_cores:
                        m, _ = results[(k, c)]
                        goal = FLOOR_GOAL if c == "1" else None
                        frow.append(cell(m.ratio(who, "floor"), m.ratio(who, "floor", "cpu"), goal, None)
                                    if who in m.res and "floor" in m.res else "-")
                for c in col_cores:
                    m, _ = results[(k, c)]
                    frow.append(cell(m.ratio("floor", "tar"), m.ratio("floor", "tar", "cpu"), None, None)
                                if "floor" in m.res else "-")
                m, _ = results[(k, col_cores[0])]
                for who in ("zimolw", "create"):
                    frow.append(cell(m.ratio(who, "floor-table"), m.ratio(who, "floor-table", "cpu"), None, None)
                                if who in m.res and "floor-table" in m.res else "-")
                if floor_uring is not None:
                    frow.append(cell(m.ratio("floor-uring", "floor"), m.ratio("floor-uring", "floor", "cpu"), None,
                                     None) if "floor-uring" in m.res and "floor" in m.res else "-")
                frows.append(frow)
            one = ncores[col_cores[0]]
            print_table(["set"] + [f"{who} {ncores[c]}" for who in ("zimolw", "zimol create") for c in col_cores]
                        + [f"floor/tar {ncores[c]}" for c in col_cores]
                        + [f"zimolw {one} / floor with a {RECORD_BYTES}-byte record a file",
                           f"zimol create {one} / the same"]
                        + ([f"io_uring floor/floor {one}"] if floor_uring is not None else []),
                        frows)
        if job == "extract" and other is None and any("zimol" in p for _, p in results.values()):
            print("zimol extract / zimolr, the same rounds (goal <= 1.1; on the tree zimolr has its "
                  "folders made beforehand, zimol extract makes them):")
            print()
            zrows = []
            for k in table_sets:
                if (k, col_cores[0]) not in results:
                    continue
                zrow = [b.sets[k].label]
                for c in col_cores:
                    m, pairs = results[(k, c)]
                    zrow.append(cell(m.ratio("zimol", "zimolr"), m.ratio("zimol", "zimolr", "cpu"),
                                     ZIMOL_GOAL, None) if "zimol" in m.res else "-")
                zrows.append(zrow)
            print_table(["set"] + [ncores[c] for c in col_cores], zrows)
        names = []
        for _, _, m in times:
            names += [x for x in m.res if x not in names]
        print(f"{job}, medians in ms (wall; processor time in parentheses):")
        print()
        print_table(["set", "cores"] + [SIDE_LABELS.get(x, x) for x in names],
                    [[label, ncores[c]] + [f"{m.median(x) * 1000:.1f} ({m.median(x, 'cpu') * 1000:.0f})"
                                          if x in m.res else "-" for x in names]
                     for label, c, m in times])

    if stream or append:
        print("**stream and append**: wall time ratio (processor time ratio); columns are cores.")
        print()
        head = ["row"] + [ncores[c] for c in col_cores] + ["goal"]
        rows = []
        for k in STREAM_SETS:
            if (k, col_cores[0]) not in stream:
                continue
            s = b.sets[k]
            r1 = [f"cat ARCHIVE \\| zimol extract -, {s.label}: / zimol extract ARCHIVE"]
            r2 = [f"cat ARCHIVE \\| zimol extract -, {s.label}: / cat TAR \\| tar xf -"]
            for c in col_cores:
                m = stream[(k, c)]
                mark = b.check_fails(f"stream {s.label}, {ncores[c]} cores", m,
                                     {"stream": "cat | zimol extract -", "zimol": "zimol extract",
                                      "stream-tar": "cat | tar xf -"})
                r1.append(cell(m.ratio("stream", "zimol"), m.ratio("stream", "zimol", "cpu"), STREAM_GOAL, None)
                          + mark)
                r2.append(cell(m.ratio("stream", "stream-tar"), m.ratio("stream", "stream-tar", "cpu"),
                               None, None) + mark)
            rows += [r1 + [f"<= {STREAM_GOAL:g}"], r2 + ["-"]]
        if append:
            r = [f"zimol append of one 2 KB file to {b.sets['huge'].label} / cp of the archive"]
            for c in col_cores:
                m = append[c]
                r.append(cell(m.ratio("append", "cp"), m.ratio("append", "cp", "cpu"), APPEND_GOAL, None)
                         + b.check_fails(f"append, {ncores[c]} cores", m, {"append": "zimol append", "cp": "cp"}))
            rows.append(r + [f"<= {APPEND_GOAL:g}"])
            r = [f"zimol append of one 2 KB file to {b.sets['huge'].label} / cp, then mv over the archive"]
            for c in col_cores:
                m = append[c]
                r.append(cell(m.ratio("append", "cp-mv"), m.ratio("append", "cp-mv", "cpu"), None, None))
            rows.append(r + ["-"])
        print_table(head, rows)
        trows = [(f"stream {b.sets[k].label}", c, m) for (k, c), m in stream.items()]
        trows += [("append", c, m) for c, m in append.items()]
        names = []
        for _, _, m in trows:
            names += [x for x in m.res if x not in names]
        print("medians in ms (wall; processor time in parentheses):")
        print()
        print_table(["row", "cores"] + [SIDE_LABELS.get(x, x).replace("|", "\\|") for x in names],
                    [[label, ncores[c]] + [f"{m.median(x) * 1000:.1f} ({m.median(x, 'cpu') * 1000:.0f})"
                                          if x in m.res else "-" for x in names]
                     for label, c, m in trows])

    if convert:
        print("**convert**: wall time ratio zimol convert / bsdtar doing the same conversion from the tarball "
              "of the same files (processor time ratio); columns are cores; '!' marks a missed goal.")
        print()
        rows = []
        for k in CONVERT_SETS:
            if (k, col_cores[0]) not in convert:
                continue
            s = b.sets[k]
            for ours, theirs, label, goal in CONVERT_ROWS:
                r = [f"{label}, {s.label}"]
                for c in col_cores:
                    m = convert[(k, c)]
                    r.append(cell(m.ratio(ours, theirs), m.ratio(ours, theirs, "cpu"), goal, None)
                             + b.check_fails(f"convert {s.label}, {ncores[c]} cores", m,
                                             {ours: SIDE_LABELS[ours], theirs: SIDE_LABELS[theirs]}))
                rows.append(r + [f"<= {goal:g}"])
        print_table(["row"] + [ncores[c] for c in col_cores] + ["goal"], rows)
        names = ["cv-to-tar", "cv-from-tar", "bsd-tar", "cv-to-tgz", "bsd-tgz"]
        print("convert, medians in ms (wall; processor time in parentheses):")
        print()
        print_table(["set", "cores"] + [SIDE_LABELS[x] for x in names],
                    [[b.sets[k].label, ncores[c]] + [f"{m.median(x) * 1000:.1f} ({m.median(x, 'cpu') * 1000:.0f})"
                                                      for x in names]
                     for (k, c), m in convert.items()])

    if misc:
        print("**scaling and after idle** (all cores; medians in ms):")
        print()
        rows = []
        for row in misc:
            if isinstance(row, str):
                rows.append([f"*{row}*", "", "", "", "", ""])
                continue
            what, la, lb, m, a, r, goal = row
            ratio = m.ratio(a, r)
            g = "-" if goal is None else f"<= {goal:g}" + ("" if ratio <= goal else " !")
            mark = b.check_fails(what, m, {a: la, r: lb})
            rows.append([what + mark, f"{la} {m.median(a) * 1000:.1f}", f"{lb} {m.median(r) * 1000:.1f}",
                         f"{ratio:.2f}", g, f"{m.ratio(a, r, 'cpu'):.2f}"])
        print_table(["what", "ours", "other", "ratio", "goal", "CPU ratio"], rows)

    if memory:
        print(f"**peak memory** (maximum resident set size, one run on all cores; goal: "
              f"{MEM_BASE // MIB} MiB + {MEM_PER_MEMBER} B a member, for zimolw and zimol create):")
        print()
        rows = []
        for s, who, kib, goal, rc, msg in memory:
            if rc != 0:
                b.failed.append(f"peak memory {s.label}: {who} exited with {rc}" + (f" ({msg})" if msg else ""))
            if kib is None:
                rows.append([s.label, who, "-", "not measured", "-"])
                continue
            writer = who in ("zimolw", "zimol create")
            g = f"<= {goal / MIB:.2f}" + (" !" if kib * 1024 > goal else "") if writer else f"({goal / MIB:.2f})"
            over = max(0, kib * 1024 - MEM_BASE)
            rows.append([s.label, who + (" (#)" if rc != 0 else ""), f"{kib / 1024:.1f}", g,
                         f"{over / s.count:.0f}"])
        print_table(["set", "program", "peak MiB", "goal MiB", "B a member beyond 16 MiB"], rows)
        by = {(s.key, who): kib for s, who, kib, _, rc, _ in memory if kib is not None}
        slopes = []
        for who in ("zimolw", "zimol create", "zimolr", "zimol extract"):
            lo, hi = by.get(("scale4k", who)), by.get(("scale40k", who))
            if lo is not None and hi is not None:
                per = (hi - lo) * 1024 / 36000
                miss = " !" if who in ("zimolw", "zimol create") and per > MEM_PER_MEMBER else ""
                slopes.append(f"{who} {per:.0f}{miss}")
        if slopes:
            print(f"Bytes a member, the growth of the peak from 4,000 to 40,000 x 16 B over 36,000 "
                  f"members (goal <= {MEM_PER_MEMBER} for zimolw and zimol create): "
                  + ", ".join(slopes) + ".")
            print()

    if b.failed:
        print("(#) Runs whose exit status was not 0 (their times still count):")
        for f in dict.fromkeys(b.failed):
            print("  " + f)
        print()
    for n in b.notes:
        print(n)
    if "idle" in parts and not args.idle:
        print("After-idle rows not run (no --idle SECONDS).")
    print("Ratios: medians of the per-round ratios, ours over the other side of the same round. "
          "Processor time: user + system of the process and its children (wait4).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
