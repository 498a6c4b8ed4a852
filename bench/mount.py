#!/usr/bin/env python3
"""zimol mount against the other archive mounts and against the folder itself.

    bench/mount.py --zimol PATH --scratch DIR [--only SETS] [--runs N] [--cold-runs N]

For each data set the same files go into a ZIMOL archive (zimol create), a squashfs image
without compression (mksquashfs -noI -noD -noF -noX), a zip without compression (zip -0)
and a tar; each is mounted (zimol mount, squashfuse, squashfuse_ll, fuse-zip, archivemount)
and timed beside the extracted folder. See bench/README.md for the rows and the goals.
Run as root: the cold rows drop the kernel's caches.
"""

import argparse
import os
import random
import signal
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20

# name, files, bytes per file (None: a copy of a real tree), label
SETS = {
    "tiny": (40000, 16, "40,000 x 16 B"),
    "small": (5000, 2048, "5,000 x 2 KB"),
    "huge": (4, 256 * MIB, "4 x 256 MiB"),
    "tree": (None, None, "a copy of /usr/include"),
}
TREE_SOURCE = "/usr/include"

# Goals, from the issue.
READY_MS_PER_40K = 20.0
MEM_PER_MEMBER = 450
MEM_BASE = 4 * MIB
FIND_GOAL = 1.0        # x the folder
CAT_COLD_SMALL = 0.35  # x squashfuse
CAT_COLD_LARGE = 0.3
CAT_WARM_GOAL = 1.1    # x the folder
CP_GOAL = 1.0          # x squashfuse
RANDOM_GOAL = 1.7      # x the folder
RANDOM_READS = 20000

TIMEOUT = 60.0  # seconds one timed command may take; past it the row says so


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def sh(argv, cwd=None, timeout=None, check=True):
    """Runs a command to its end; past `timeout` seconds its whole process group is killed
    (a pipeline's last reader included) and subprocess.TimeoutExpired raised."""
    p = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        _, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        raise
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: status {p.returncode}: {err.decode(errors='replace').strip()}")
    return p


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


# --- Data sets --------------------------------------------------------------------------

def make_set(scratch, name, zimol):
    """The files in SET/data, and the archive of each kind beside them; reused when complete."""
    count, size, _ = SETS[name]
    root = os.path.join(scratch, name)
    stamp = os.path.join(root, ".complete")
    if os.path.exists(stamp):
        return root
    log(f"making the data set {name}")
    shutil.rmtree(root, ignore_errors=True)
    data = os.path.join(root, "data")
    os.makedirs(root)
    if count is None:
        # Links followed: every archive holds the same regular files.
        sh(["cp", "-rL", TREE_SOURCE, data], check=False)
    else:
        os.makedirs(data)
        for i in range(count):
            with open(os.path.join(data, f"f{i:05d}"), "wb") as f:
                left = size
                while left > 0:
                    chunk = min(left, 4 * MIB)
                    f.write(os.urandom(chunk))
                    left -= chunk
    top = sorted(os.listdir(data))
    with open(os.path.join(root, "top.txt"), "w") as f:
        f.write("".join(n + "\n" for n in top))
    sh([zimol, "--no-progress", "create", "-C", data, "-T", os.path.join(root, "top.txt"),
        os.path.join(root, "out.zim")])
    sh(["mksquashfs", data, os.path.join(root, "out.sqfs"), "-noI", "-noD", "-noF", "-noX", "-no-xattrs",
        "-noappend", "-quiet", "-no-progress"])
    sh(["zip", "-0", "-r", "-q", os.path.join(root, "out.zip"), "."], cwd=data)
    sh(["tar", "cf", os.path.join(root, "out.tar"), "-C", data, "."])
    open(stamp, "w").close()
    return root


def walk(data):
    """Every file of the folder: (relative path, size), and the number of members."""
    files = []
    for folder, _, names in os.walk(data):
        for n in names:
            p = os.path.join(folder, n)
            files.append((os.path.relpath(p, data), os.path.getsize(p)))
    files.sort()
    return files


# --- The mounts ---------------------------------------------------------------------------

class Mount:
    """One way to show a data set's files at a place: a FUSE mount, or the folder itself."""

    def __init__(self, label, mount_argv, unmount_argv=None):
        self.label = label
        self.mount_argv = mount_argv  # None: the folder itself
        self.unmount_argv = unmount_argv
        self.point = None

    def up(self, root):
        """Mounts; the seconds until the mount answers (a listing of its root)."""
        if self.mount_argv is None:
            self.point = os.path.join(root, "data")
            return 0.0
        self.point = os.path.join(root, "mnt-" + self.label)
        os.makedirs(self.point, exist_ok=True)
        start = time.perf_counter()
        sh(self.mount_argv(root, self.point), timeout=TIMEOUT)
        os.stat(self.point)  # answered by the server
        return time.perf_counter() - start

    def down(self):
        if self.mount_argv is None or self.point is None:
            return
        if not os.path.ismount(self.point):
            self.point = None
            return
        argv = self.unmount_argv(self.point) if self.unmount_argv else ["fusermount3", "-u", self.point]
        for _ in range(50):
            if sh(argv, check=False).returncode == 0:
                break
            time.sleep(0.1)
        self.point = None if self.mount_argv else self.point

    def server(self):
        """The pid of the process serving the mount: the one whose arguments name its place."""
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if any(os.path.abspath(a.decode(errors="replace")) == self.point for a in args if a):
                return int(pid)
        return None


def mounts(zimol):
    return [
        Mount("zimol", lambda root, p: [zimol, "mount", os.path.join(root, "out.zim"), p],
              lambda p: [zimol, "umount", p]),
        Mount("squashfuse", lambda root, p: ["squashfuse", os.path.join(root, "out.sqfs"), p]),
        Mount("squashfuse_ll", lambda root, p: ["squashfuse_ll", os.path.join(root, "out.sqfs"), p]),
        Mount("fuse-zip", lambda root, p: ["fuse-zip", "-r", os.path.join(root, "out.zip"), p]),
        Mount("archivemount", lambda root, p: ["archivemount", "-o", "readonly", os.path.join(root, "out.tar"), p]),
        Mount("folder", None),
    ]


def memory(pid):
    """VmRSS and VmHWM of a process, in bytes."""
    rss = hwm = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1]) * 1024
    return rss, hwm


# --- The timed jobs -------------------------------------------------------------------------

def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def run_timed(argv, cwd=None):
    def go():
        sh(argv, cwd=cwd, timeout=TIMEOUT)
    return timed(go)


def find(point):
    return run_timed(["find", point])


def cat_all(point):
    return run_timed(["sh", "-c", "find . -type f -print0 | xargs -0 cat > /dev/null"], cwd=point)


def copy(point, dest):
    shutil.rmtree(dest, ignore_errors=True)
    try:
        return run_timed(["cp", "-r", point, dest])
    finally:
        shutil.rmtree(dest, ignore_errors=True)


def random_reads(point, picks):
    def go():
        deadline = time.perf_counter() + TIMEOUT
        for i, (rel, off) in enumerate(picks):
            if i % 256 == 0 and time.perf_counter() > deadline:
                raise subprocess.TimeoutExpired("random reads", TIMEOUT)
            fd = os.open(os.path.join(point, rel), os.O_RDONLY)
            os.pread(fd, 4096, off)
            os.close(fd)
    return timed(go)


def rotated(items, i):
    k = i % len(items)
    return items[k:] + items[:k]


def rounds(n, active, fn, times, key):
    """n rounds of fn(mount) over the mounts, each round in another order, so that what
    the machine does meanwhile falls on every side alike. A mount whose run passes the
    time limit is timed no more on this set: its row says so."""
    runs = {m.label: [] for m in active}
    for i in range(n):
        for m in rotated(active, i):
            if m.label in times and times[m.label].get("timed_out"):
                continue
            try:
                runs[m.label].append(fn(m))
            except subprocess.TimeoutExpired:
                log(f"    {m.label}: {key} passed {TIMEOUT:.0f} s")
                times.setdefault(m.label, {})["timed_out"] = True
            except (RuntimeError, OSError) as e:
                log(f"    {m.label}: {key}: {e}")
                times.setdefault(m.label, {}).update(timed_out=True, failed=str(e).splitlines()[0][:80])
    for label, t in runs.items():
        r = times.setdefault(label, {})
        r[key] = statistics.median(t) if t and not r.get("timed_out") else None


def bench_set(name, root, zimol, args):
    data = os.path.join(root, "data")
    files = walk(data)
    members = len(files)
    rng = random.Random(16)
    picks = []
    for _ in range(RANDOM_READS):
        rel, size = rng.choice(files)
        picks.append((rel, rng.randrange(0, max(1, -(-size // 4096))) * 4096))
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else root
    active = [m for m in mounts(zimol) if not args.tools or m.label in args.tools]
    results = {m.label: {} for m in active}
    fuse = [m for m in active if m.mount_argv]
    try:
        log(f"  {name}: mount ready")

        def ready(m):
            m.down()
            return m.up(root)
        for m in active:
            m.up(root)
        rounds(args.runs, fuse, ready, results, "ready")
        rounds(1, active, lambda m: cat_all(m.point), results, "warming")
        log(f"  {name}: warm rows")
        rounds(args.runs, active, lambda m: find(m.point), results, "find")
        rounds(args.runs, active, lambda m: cat_all(m.point), results, "cat_warm")
        rounds(args.cold_runs, active, lambda m: copy(m.point, os.path.join(shm, f"zimol-bench-{m.label}")),
               results, "cp")
        rounds(1, active, lambda m: random_reads(m.point, picks), results, "warming")
        rounds(args.cold_runs, active, lambda m: random_reads(m.point, picks), results, "random")
        for m in fuse:
            pid = m.server()
            results[m.label]["rss"], results[m.label]["hwm"] = memory(pid) if pid else (None, None)
        log(f"  {name}: cold rows")

        def cold(m):
            m.down()
            m.up(root)
            drop_caches()
            return cat_all(m.point)
        rounds(args.cold_runs, active, cold, results, "cat_cold")
    finally:
        for m in active:
            m.down()
    return members, results


# --- The table --------------------------------------------------------------------------------

def fmt_time(t):
    if t is None:
        return f"> {TIMEOUT:.0f} s"
    return f"{t * 1000:.1f} ms" if t < 1 else f"{t:.2f} s"


def table(name, members, results):
    label = SETS[name][2]
    tools = [t for t in ("zimol", "squashfuse", "squashfuse_ll", "fuse-zip", "archivemount", "folder") if t in results]
    large = name == "huge"
    rows = [
        ("mount ready", "ready", None, None),
        ("find, warm", "find", "folder", FIND_GOAL),
        ("cat every file, cold", "cat_cold", "squashfuse", CAT_COLD_LARGE if large else CAT_COLD_SMALL),
        ("cat every file, warm", "cat_warm", "folder", CAT_WARM_GOAL),
        ("cp -r, warm", "cp", "squashfuse", CP_GOAL),
        (f"{RANDOM_READS:,} random 4 KiB reads, warm", "random", "folder", RANDOM_GOAL),
    ]
    out = [f"\n### {label} ({members:,} files)\n",
           "| row | " + " | ".join(tools) + " | ratio | goal |",
           "|---|" + "---|" * (len(tools) + 2)]
    misses = 0
    for title, key, ref, goal in rows:
        cells = []
        for t in tools:
            r = results[t]
            if key == "ready" and t == "folder":
                cells.append("")
            elif r.get(key) is None and r.get("failed"):
                cells.append("failed")
            else:
                cells.append(fmt_time(r.get(key)))
        ours = results.get("zimol", {}).get(key)
        ratio, mark = "", ""
        if key == "ready":
            allowed = READY_MS_PER_40K * max(1, -(-members // 40000)) / 1000
            ratio = f"{ours * 1000:.1f} ms" if ours is not None else ""
            goal_text = f"<= {allowed * 1000:.0f} ms"
            ok = ours is not None and ours <= allowed
        else:
            other = results.get(ref, {}).get(key)
            goal_text = f"<= {goal} x {ref}"
            if ours is not None and other:
                ratio = f"{ours / other:.2f}"
                ok = ours / other <= goal
            else:
                ok = ours is not None and other is None and ref in results  # the other ran out of time
                ratio = "n/a" if other is None else ""
        if not ok:
            mark = " !"
            misses += 1
        out.append(f"| {title} | " + " | ".join(cells) + f" | {ratio}{mark} | {goal_text} |")
    # Memory of the servers.
    cells = []
    for t in tools:
        hwm = results[t].get("hwm")
        cells.append(f"{hwm / MIB:.1f} MiB" if hwm else "")
    ours = results.get("zimol", {}).get("hwm")
    allowed = MEM_BASE + MEM_PER_MEMBER * members
    mark = "" if ours is not None and ours <= allowed else " !"
    misses += mark != ""
    ratio = f"{ours / members:.0f} B/member" if ours else ""
    out.append("| memory (peak RSS of the server) | " + " | ".join(cells) +
               f" | {ratio}{mark} | <= {allowed / MIB:.1f} MiB |")
    return "\n".join(out), misses


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--zimol", required=True)
    p.add_argument("--scratch", required=True)
    p.add_argument("--only", default=",".join(SETS), help="data sets: " + ",".join(SETS))
    p.add_argument("--tools", default="", help="mounts to time (default: all)")
    p.add_argument("--runs", type=int, default=7, help="runs of each warm row (median)")
    p.add_argument("--cold-runs", type=int, default=3, help="runs of each cold row, cp -r and random reads")
    args = p.parse_args()
    args.tools = [t for t in args.tools.split(",") if t]
    # Ended early, the mounts made are still undone.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if os.geteuid() != 0:
        log("mount.py: the cold rows drop the kernel's caches: run as root")
        return 2
    zimol = os.path.abspath(args.zimol)
    total = 0
    print(f"zimol mount against archive mounts; medians of {args.runs} warm and {args.cold_runs} cold runs")
    for name in [s for s in args.only.split(",") if s]:
        root = make_set(os.path.abspath(args.scratch), name, zimol)
        members, results = bench_set(name, root, zimol, args)
        text, misses = table(name, members, results)
        print(text, flush=True)
        for t, r in results.items():
            if r.get("failed"):
                print(f"\n{t} failed on {name}: {r['failed']}")
        total += misses
    print(f"\n{total} goal(s) missed" if total else "\nevery goal met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
