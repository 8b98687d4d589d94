#!/usr/bin/env python3
"""Times bodyweld on a slow share: its pages on a FUSE file system (the test
suite's slow_fs) that takes a while over every look-up, attribute query, open
and read, as a network share does, and counts each call it serves. Prints
figures; checks nothing but that the outputs agree.

    slow_share.py BODYWELD [--before BODYWELD] [NAME=BODYWELD ...] [--pages N]
                  [--rounds N] [--delays-ms 0.5,2] [--big-mb N] [--skip-big]
                  [--skip-cat] [--slow-fs PROGRAM] [--parallel-loop PROGRAM]

NAME=BODYWELD times more builds in the same rounds (such as builds with a
fixed count of helpers), each held against the best plain build of its
generation as sweep.py does ("without" and the numbers; "before-..." for a
name that begins with "before").

It makes N pages of about 4 KB (10,000 unless told) and one page of 50 MB,
as bench.py's, and for each delay mounts them with that delay a call. It
times, in the same rounds (alternating which goes first), each after one run
that is not timed:

  the pages:     bodyweld into a new output, bodyweld into an existing one,
                 --before (an earlier build, new and existing) if given,
                 cat of all pages into a file, and bench/parallel_loop.cpp's
                 16 threads that open, fstat, read and close the pages
                 (the reference: as many calls in flight as a program
                 that does nothing else keeps);
  the big page:  bodyweld, cat, and parallel_loop's 8 threads of pread()s
                 of 768 KiB blocks.

For each it prints the median wall time, the time a page, the ratio to the
loop, the file system's calls a page (round trips, by kind: getattr stands
for look-ups too) and the most it served at once. Outputs go to the local
temporary folder (TMPDIR), never to the share.

The run that is not timed also looks each name up for the first time; the
kernel takes those one at a time, whoever asks. At 2 ms a call, 10,000 pages
and cat take minutes: --pages and --rounds make it smaller, and the script
says roughly how long it will take before it begins.

Needs /dev/fuse and fusermount3 (apt-get install fuse3 libfuse3-dev pkgconf).
Without --slow-fs it builds slow_fs with cmake (the native preset); without
--parallel-loop it compiles bench/parallel_loop.cpp with c++. The file system
is unmounted on the way out, also on Ctrl-C, SIGTERM or an error.

    python3 bench/slow_share.py build/native/bodyweld --pages 2000 --rounds 3
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import html_lines, plain_builds, write_page  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
KINDS = ("getattr", "open", "read", "flush", "release", "readdir", "access")

# The contender being run, to end it on the way out.
running = None


def mounted(path):
    """Whether something is mounted at `path`, also where its file system has
    died (and every call there fails)."""
    if os.path.ismount(path):
        return True
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1] == str(path) for line in mounts)


def terminate(signum, frame):
    raise SystemExit("ended by signal %d" % signum)


class SlowShare:
    """slow_fs serving `folder` at `mount_point` with `delay_ms` a call, for
    a `with` block; unmounted on the way out however the block ends."""

    def __init__(self, program, folder, mount_point, delay_ms, log):
        self.program, self.folder, self.mount_point = program, folder, mount_point
        self.delay_us = int(round(delay_ms * 1000))
        self.log = log
        self.daemon = None

    def __enter__(self):
        self.mount_point.mkdir(exist_ok=True)
        with open(self.log, "wb") as log:
            # A session of its own: Ctrl-C reaches the contender, and the file
            # system stays until it is unmounted below.
            self.daemon = subprocess.Popen([self.program, "--delay-us", str(self.delay_us), str(self.folder),
                                            str(self.mount_point)], stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 10
        while not mounted(self.mount_point):
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise SystemExit("slow_fs could not mount its file system: "
                                 + Path(self.log).read_text(errors="replace").strip())
            time.sleep(0.02)
        return self

    def __exit__(self, *exception):
        if running and running.poll() is None:
            running.kill()
            running.wait()
        # Lazily, should something still hold a file on it.
        for command in (["fusermount3", "-u"], ["fusermount3", "-uz"]):
            if not mounted(self.mount_point):
                break
            try:
                subprocess.run(command + [str(self.mount_point)], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30)
            except subprocess.TimeoutExpired:
                pass
        if self.daemon:
            try:
                self.daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        return False

    def counts(self):
        """The calls served so far, by kind, and the most at once since the
        last reading."""
        text = (self.mount_point / ".slow_fs_counts").read_text()
        return {kind: int(number) for kind, number in (line.split() for line in text.splitlines())}


def run_once(share, command, output, stdout_is_output, output_exists=False):
    """Wall time of one run and the file system's calls during it."""
    global running
    output.unlink(missing_ok=True)
    if output_exists:
        output.write_bytes(b"old\n")
    out = open(output, "wb") if stdout_is_output else subprocess.DEVNULL
    before = share.counts()
    start = time.perf_counter()
    running = subprocess.Popen(command, stdout=out, stdin=subprocess.DEVNULL)
    status = running.wait()
    elapsed = time.perf_counter() - start
    running = None
    after = share.counts()
    if stdout_is_output:
        out.close()
    if status != 0:
        raise SystemExit("failed (exit %d): %s" % (status, " ".join(map(str, command[:3]))))
    calls = {kind: after[kind] - before[kind] for kind in KINDS}
    calls["at once"] = after["most_at_once"]
    return elapsed, calls


def compare(share, label, contenders, rounds, pages, reference, unit="page", plain_of=lambda name: []):
    """contenders: name -> (command, output, whether stdout is the output
    [, whether the output exists before]). Prints a table, with each
    contender's ratio to the best of plain_of(name); returns the medians."""
    names = list(contenders)
    times = {name: [] for name in names}
    calls = {name: [] for name in names}
    for name in names:  # binaries, page cache and the names looked up once
        run_once(share, *contenders[name])
    for r in range(rounds):
        for name in (names if r % 2 == 0 else names[::-1]):
            elapsed, counted = run_once(share, *contenders[name])
            times[name].append(elapsed)
            calls[name].append(counted)
    medians = {name: statistics.median(t) for name, t in times.items()}
    print("\n%s (%d rounds, median wall time; the file system's calls a %s)" % (label, rounds, unit))
    print("  %-16s %10s %9s %8s %7s %7s  %s" % ("", "wall", "a " + unit, "/ " + reference, "/ plain", "calls",
                                                 "by kind; most at once"))
    for name in names:
        median_calls = {kind: statistics.median(c[kind] for c in calls[name]) for kind in KINDS + ("at once",)}
        total = sum(median_calls[kind] for kind in KINDS)
        by_kind = " ".join("%s %.2f" % (kind, median_calls[kind] / pages) for kind in KINDS if median_calls[kind])
        plain = [other for other in plain_of(name) if other in medians]
        to_plain = "%7.2f" % (medians[name] / min(medians[other] for other in plain)) if plain else "%7s" % ""
        print("  %-16s %8.0f ms %6.3f ms %8.2f %s %7.2f  %s; %d" % (
            name, medians[name] * 1000, medians[name] * 1000 / pages, medians[name] / medians[reference],
            to_plain, total / pages, by_kind, median_calls["at once"]))
    return medians


def slow_fs_program(args):
    if args.slow_fs:
        return os.path.abspath(args.slow_fs)
    subprocess.check_call(["cmake", "--preset", "native"], cwd=ROOT, stdout=subprocess.DEVNULL)
    subprocess.check_call(["cmake", "--build", "--preset", "native", "--target", "slow_fs"], cwd=ROOT,
                          stdout=subprocess.DEVNULL)
    program = ROOT / "build" / "native" / "tests" / "slow_fs"
    if not program.exists():
        raise SystemExit("slow_fs was not built: cmake found no fuse3 (apt-get install fuse3 libfuse3-dev pkgconf)")
    return str(program)


def parallel_loop_program(args, work):
    if args.parallel_loop:
        return os.path.abspath(args.parallel_loop)
    program = work / "parallel_loop"
    subprocess.check_call(["c++", "-std=c++20", "-O2", "-pthread", "-o", str(program),
                           str(ROOT / "bench" / "parallel_loop.cpp")])
    return str(program)


def main():
    parser = argparse.ArgumentParser(description="bodyweld on a slow share")
    parser.add_argument("bodyweld")
    parser.add_argument("--before", help="an earlier bodyweld, timed in the same rounds")
    parser.add_argument("builds", nargs="*", metavar="NAME=BODYWELD", help="more builds to time")
    parser.add_argument("--skip-cat", action="store_true", help="leave out cat (minutes at 2 ms a call)")
    parser.add_argument("--pages", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--delays-ms", default="0.5,2", help="the delays a call, in ms, comma-separated")
    parser.add_argument("--big-mb", type=int, default=50, help="size of the big page's body")
    parser.add_argument("--skip-big", action="store_true", help="leave out the big page")
    parser.add_argument("--slow-fs", help="the slow_fs program (else built with cmake)")
    parser.add_argument("--parallel-loop", help="bench/parallel_loop.cpp built (else compiled here)")
    args = parser.parse_intermixed_args()
    builds = {"bodyweld": os.path.abspath(args.bodyweld)}
    for given in args.builds:
        name, _, path = given.partition("=")
        if not path or name in builds:
            raise SystemExit("a build is given as NAME=BODYWELD, each NAME once: %s" % given)
        builds[name] = os.path.abspath(path)

    def plain_of(name):
        if name.endswith(", exists"):
            return [other + ", exists" for other in plain_builds(name[:-len(", exists")], builds)]
        return plain_builds(name, builds)
    delays = [float(d) for d in args.delays_ms.split(",")]
    tool = os.path.abspath(args.bodyweld)
    before = os.path.abspath(args.before) if args.before else None
    if not os.path.exists("/dev/fuse") or not shutil.which("fusermount3"):
        raise SystemExit("needs /dev/fuse and fusermount3 (apt-get install fuse3)")
    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGHUP, terminate)

    work = Path(tempfile.mkdtemp(prefix="bodyweld-share-"))
    try:
        slow_fs = slow_fs_program(args)
        loop = parallel_loop_program(args, work)
        rng = random.Random(20261222)
        pool = html_lines(rng, 20000)
        # The pages at the top of the share: a name is one look-up.
        folder = work / "share"
        folder.mkdir()
        mount_point = work / "mnt"
        names = ["p%05d.htm" % i for i in range(args.pages)]
        for name in names:
            write_page(folder / name, rng, rng.randint(3500, 4300), pool)
        if not args.skip_big:
            write_page(folder / "big.htm", rng, args.big_mb * 1_000_000, pool)
        listed = [str(mount_point / name) for name in names]
        (work / "pages.txt").write_text("".join(n + "\n" for n in listed))
        (work / "big.txt").write_text(str(mount_point / "big.htm") + "\n")
        (work / "local.txt").write_text("".join(str(folder / n) + "\n" for n in names))
        subprocess.check_call([tool, work / "local.txt", work / "local.out"], stdout=subprocess.DEVNULL)

        # Delays a page, as measured here: cat waits for 5.5 of them, bodyweld
        # for 1.5 into a new output and 2 into an existing one, the loop for a
        # quarter; an earlier build without helpers for 4.4 and 6.5. Every
        # contender runs once more than the rounds.
        delays_a_page = 9.5 + (11 if before else 0)
        estimate = sum(args.pages * delays_a_page * d / 1000 * (args.rounds + 1) for d in delays)
        print("cores: %d; %d pages; delays %s ms; roughly %.0f s, more with the big page; in %s"
              % (os.cpu_count(), args.pages, args.delays_ms, estimate, work))

        for delay in delays:
            print("\n== %g ms a call" % delay)
            with SlowShare(slow_fs, folder, mount_point, delay, work / "slow_fs.log") as share:
                out = work / "out"
                out.mkdir(exist_ok=True)
                pages = {
                    "bodyweld": ([tool, work / "pages.txt", out / "new.out"], out / "new.out", False),
                    "bodyweld, exists": ([tool, work / "pages.txt", out / "exists.out"], out / "exists.out", False, True),
                }
                if before:
                    pages["before"] = ([before, work / "pages.txt", out / "before.out"], out / "before.out", False)
                    pages["before, exists"] = ([before, work / "pages.txt", out / "before-exists.out"],
                                            out / "before-exists.out", False, True)
                for name, path in list(builds.items())[1:]:
                    pages[name] = ([path, work / "pages.txt", out / (name + ".new")], out / (name + ".new"), False)
                    pages[name + ", exists"] = ([path, work / "pages.txt", out / (name + ".old")],
                                                out / (name + ".old"), False, True)
                if not args.skip_cat:
                    pages["cat"] = (["cat"] + listed, out / "cat.out", True)
                pages["loop 16"] = ([loop, work / "pages.txt"], out / "loop.out", False)
                compare(share, "%d pages of about 4 KB" % args.pages, pages, args.rounds, args.pages, "loop 16",
                        plain_of=plain_of)
                expected = (work / "local.out").read_bytes()
                for name in ["new.out", "exists.out", "before.out", "before-exists.out"] + [
                        name + ending for name in list(builds)[1:] for ending in (".new", ".old")]:
                    if (out / name).exists() and (out / name).read_bytes() != expected:
                        raise SystemExit("%s from the share differs from the output of the local pages" % name)

                if not args.skip_big:
                    big = {
                        "bodyweld": ([tool, work / "big.txt", out / "big.out"], out / "big.out", False),
                        "cat": (["cat", mount_point / "big.htm"], out / "big-cat.out", True),
                        "pread 8": ([loop, "--big", mount_point / "big.htm"], out / "pread.out", False),
                    }
                    if before:
                        big["before"] = ([before, work / "big.txt", out / "big-before.out"], out / "big-before.out",
                                         False)
                    for name, path in list(builds.items())[1:]:
                        big[name] = ([path, work / "big.txt", out / (name + ".big")], out / (name + ".big"), False)
                    size = (folder / "big.htm").stat().st_size
                    compare(share, "one page of %.0f MB" % (size / 1e6), big, args.rounds, size / 1e6, "pread 8",
                            "MB", plain_of)
                    if (out / "big-cat.out").read_bytes() != (folder / "big.htm").read_bytes():
                        raise SystemExit("cat read the big page wrong from the share")
                shutil.rmtree(out)
    except KeyboardInterrupt:
        raise SystemExit("interrupted")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
