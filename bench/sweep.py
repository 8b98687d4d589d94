#!/usr/bin/env python3
"""Times bodyweld pinned to 1, 2, 3, 4, 8 and all processors (those the
machine has, or those --processors names), against the build without
helpers and any other builds given, in the same alternating rounds; then
with the pages' data out of memory, and cold, with the page cache dropped.
Prints figures; checks nothing but that the outputs agree.

    sweep.py BODYWELD --without BODYWELD [NAME=BODYWELD ...] [--rounds N]
             [--processors 2,4,all] [--cold-rounds N] [--skip-big]
             [--skip-cold | --only-cold] [--parallel-loop PROGRAM]

NAME=BODYWELD adds a build under that name, such as one with a fixed count
of helpers (BODYWELD_FIXED_HELPERS). The last column gives each build's
ratio to the best plain build: the build without helpers and those named by
a number (the fixed counts). A build whose name begins with "before" is held
against the plain builds whose names begin with "before" in its place
("before-without", "before-3", ...), so that one run times two generations.

Warm: bench.py's 10,000 pages of about 4 KB into a new and into an existing
output, and its 160 MB page, each with cat, every contender pinned with
taskset to the same processors. The table gives, for each processor count,
each build's median wall time, its ratio to cat, to the build without
helpers and to the best of the other builds.

Out of memory: before every run each page's data is dropped from the page
cache (POSIX_FADV_DONTNEED), its name and status kept, on all processors.

Cold: the page cache is dropped before every run (as root: sync, then 3 into
/proc/sys/vm/drop_caches), and the 10,000 pages are read from the disk, not
from memory, on all processors, against bench/parallel_loop.cpp's 16 threads
that only open and read them. Where the cache cannot be dropped (not root, a
container) or the temporary folder (TMPDIR) is in memory, it says so and
skips the cold run. --only-cold leaves out the warm runs, for comparing
builds cold alone.

It says roughly how long it will take once the pages are made.

    python3 bench/sweep.py build/native/bodyweld --without build/single-thread/bodyweld
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import html_lines, plain_builds, run, write_page, write_small_pages  # noqa: E402
from slow_share import parallel_loop_program  # noqa: E402

WITHOUT = "without"


def processor_counts(wanted=None):
    """The processors to pin to, by count: 1, 2, 3, 4, 8 and all (or those
    `wanted` names, "all" for all), of those this process may use."""
    usable = sorted(os.sched_getaffinity(0))
    if wanted:
        counts = sorted({len(usable) if w == "all" else min(int(w), len(usable)) for w in wanted.split(",")})
    else:
        counts = [n for n in (1, 2, 3, 4, 8) if n < len(usable)] + [len(usable)]
    return [(n, ",".join(map(str, usable[:n]))) for n in counts]


def drop_pages(names):
    """Each page's data out of the page cache, its name and status kept."""
    for name in names:
        fd = os.open(name, os.O_RDONLY)
        try:
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def pinned(processors, command):
    return ["taskset", "-c", processors] + [str(part) for part in command]


def rounds_of(contenders, rounds, before_each=None):
    """contenders: name -> (command, output, whether stdout is the output,
    whether the output exists before). Every contender once untimed, then
    `rounds` rounds, alternating which goes first. Returns the medians."""
    names = list(contenders)
    times = {name: [] for name in names}
    for name in names:
        if before_each:
            before_each()
        run(*contenders[name])
    for r in range(rounds):
        for name in names if r % 2 == 0 else names[::-1]:
            if before_each:
                before_each()
            times[name].append(run(*contenders[name]))
    return {name: statistics.median(t) for name, t in times.items()}


def print_table(title, rows, builds, reference):
    """rows: processor count -> medians by name. Each build against the
    reference (cat or the loop), the build without helpers and the best
    plain build of its generation (see plain_builds)."""
    print("\n%s" % title)
    print("  %5s  %-14s %9s %7s %9s %8s" % ("procs", "", "median", "/ " + reference[:5], "/ without",
                                           "/ plain"))
    for count, medians in rows.items():
        print("  %5d  %-14s %6.1f ms" % (count, reference, medians[reference] * 1000))
        for name in builds:
            line = "  %5s  %-14s %6.1f ms %7.2f %9.2f" % ("", name, medians[name] * 1000,
                                                       medians[name] / medians[reference],
                                                       medians[name] / medians[WITHOUT])
            plain = plain_builds(name, builds)
            if plain:
                line += " %8.2f" % (medians[name] / min(medians[other] for other in plain))
            print(line)


def same_outputs(files, what):
    first = files[0].read_bytes()
    for other in files[1:]:
        if other.read_bytes() != first:
            raise SystemExit("%s: %s and %s differ" % (what, files[0].name, other.name))


def why_no_cold_run(work):
    """Why the page cache cannot be dropped for pages in `work`, or None."""
    if os.geteuid() != 0:
        return "not root"
    mounts = {}
    with open("/proc/self/mounts") as table:
        for line in table:
            fields = line.split()
            mounts[fields[1]] = fields[2]
    # The longest mount point above the folder. In a chroot or a container,
    # the table may list no mount above it, not even "/".
    folder = work.resolve()
    while str(folder) not in mounts and folder != folder.parent:
        folder = folder.parent
    if str(folder) not in mounts:
        return "the temporary folder's mount is not listed in /proc/self/mounts (a chroot?): set TMPDIR to a " \
               "folder on a disk whose mount is listed"
    if mounts[str(folder)] in ("tmpfs", "ramfs"):
        return "the temporary folder is in memory (%s): set TMPDIR to a folder on a disk" % mounts[str(folder)]
    try:
        drop_page_cache()
    except OSError as error:
        return "the page cache cannot be dropped here (%s)" % error.strerror
    return None


def drop_page_cache():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def main():
    parser = argparse.ArgumentParser(description="bodyweld pinned to a sweep of processor counts, and cold")
    parser.add_argument("bodyweld")
    parser.add_argument("--without", required=True, help="the build without helpers")
    parser.add_argument("builds", nargs="*", metavar="NAME=BODYWELD", help="more builds to time")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--processors", help="processor counts to pin to, such as 2,4,all")
    parser.add_argument("--skip-out-of-memory", action="store_true", help="leave out the pages out of memory")
    parser.add_argument("--cold-rounds", type=int, default=3)
    parser.add_argument("--skip-big", action="store_true", help="leave out the 160 MB page")
    parser.add_argument("--skip-cold", action="store_true", help="leave out the cold run")
    parser.add_argument("--only-cold", action="store_true", help="leave out the warm runs")
    parser.add_argument("--parallel-loop", help="bench/parallel_loop.cpp built (else compiled here)")
    # The builds may come before and after the options.
    args = parser.parse_intermixed_args()
    if args.skip_cold and args.only_cold:
        raise SystemExit("--skip-cold and --only-cold leave nothing to run")
    builds = {"bodyweld": os.path.abspath(args.bodyweld), WITHOUT: os.path.abspath(args.without)}
    for given in args.builds:
        name, _, path = given.partition("=")
        if not path or name in builds:
            raise SystemExit("a build is given as NAME=BODYWELD, each NAME once: %s" % given)
        builds[name] = os.path.abspath(path)

    work = Path(tempfile.mkdtemp(prefix="bodyweld-sweep-"))
    try:
        rng = random.Random(20261222)
        pool = html_lines(rng, 20000)
        names = write_small_pages(work / "pages", rng, pool)
        (work / "small.txt").write_text("".join(n + "\n" for n in names))
        big = work / "big.htm"
        if not args.skip_big:
            write_page(big, rng, 160_000_000, pool)
            (work / "big.txt").write_text(str(big) + "\n")
        cold_skipped = "told to" if args.skip_cold else why_no_cold_run(work)
        if args.only_cold and cold_skipped:
            raise SystemExit("no cold run: %s" % cold_skipped)
        loop = parallel_loop_program(args, work)
        out = work / "out"
        out.mkdir()

        # How long: a warm run of cat over each (after one that warms the
        # cache, dropped above), taken for what every contender costs at all
        # processors; one processor costs about twice, a cold run ten times.
        run(["cat"] + names, out / "cat.out", True)
        pages_s = run(["cat"] + names, out / "cat.out", True)
        big_s = 0
        if not args.skip_big:
            run(["cat", big], out / "cat.out", True)
            big_s = run(["cat", big], out / "cat.out", True)
        counts = [] if args.only_cold else processor_counts(args.processors)
        runs = (args.rounds + 1) * (len(counts) + 1) if counts else 0
        estimate = runs * ((1 + 2 * len(builds)) * pages_s + (1 + len(builds)) * big_s)
        if not cold_skipped:
            estimate += (args.cold_rounds + 1) * (1 + 2 * len(builds)) * 10 * pages_s
        print("processors: %s; builds: %s; roughly %.0f s; in %s" % (
            ", ".join(str(n) for n, _ in counts) or "only cold", ", ".join(builds), estimate, work))

        pages_new, pages_existing, big_rows = {}, {}, {}
        for count, processors in counts:
            contenders = {"cat": (pinned(processors, ["cat"] + names), out / "cat.out", True)}
            for name, tool in builds.items():
                contenders[name] = (pinned(processors, [tool, work / "small.txt", out / (name + ".new")]),
                                    out / (name + ".new"), False)
                contenders[name + " exists"] = (
                    pinned(processors, [tool, work / "small.txt", out / (name + ".old")]),
                    out / (name + ".old"), False, True)
            medians = rounds_of(contenders, args.rounds)
            same_outputs([out / (name + ending) for name in builds for ending in (".new", ".old")],
                         "10,000 pages")
            pages_new[count] = {name: medians[name] for name in ["cat"] + list(builds)}
            pages_existing[count] = {name: medians[name + " exists"] for name in builds}
            pages_existing[count]["cat"] = medians["cat"]
            if not args.skip_big:
                contenders = {"cat": (pinned(processors, ["cat", big]), out / "big-cat.out", True)}
                for name, tool in builds.items():
                    contenders[name] = (pinned(processors, [tool, work / "big.txt", out / (name + ".big")]),
                                        out / (name + ".big"), False)
                big_rows[count] = rounds_of(contenders, args.rounds)
                same_outputs([out / (name + ".big") for name in builds], "the 160 MB page")
            print("  %d processors done" % count, flush=True)

        if counts:
            print_table("10,000 pages of about 4 KB, warm, into a new output (%d rounds)" % args.rounds,
                        pages_new, builds, "cat")
            print_table("10,000 pages of about 4 KB, warm, into an existing output (%d rounds)" % args.rounds,
                        pages_existing, builds, "cat")
        if big_rows:
            print_table("one page of %d MB, warm (%d rounds)" % (big.stat().st_size // 1_000_000, args.rounds),
                        big_rows, builds, "cat")

        if not args.only_cold and not args.skip_out_of_memory:
            # The names and the status stay in memory: only the data is read
            # from the disk.
            contenders = {"loop 16": ([loop, work / "small.txt"], out / "loop.out", False)}
            for name, tool in builds.items():
                contenders[name] = ([tool, work / "small.txt", out / (name + ".new")], out / (name + ".new"), False)
                contenders[name + " exists"] = ([tool, work / "small.txt", out / (name + ".old")],
                                                out / (name + ".old"), False, True)
            medians = rounds_of(contenders, args.rounds, lambda: drop_pages(names))
            all_processors = len(os.sched_getaffinity(0))
            print_table("10,000 pages whose data is not in memory, all processors, into a new output (%d rounds)"
                        % args.rounds, {all_processors: {name: medians[name] for name in ["loop 16"] + list(builds)}},
                        builds, "loop 16")
            print_table("10,000 pages whose data is not in memory, into an existing output (%d rounds)" % args.rounds,
                        {all_processors: dict({name: medians[name + " exists"] for name in builds},
                                              **{"loop 16": medians["loop 16"]})}, builds, "loop 16")

        if cold_skipped:
            print("\ncold run skipped: %s" % cold_skipped)
        else:
            contenders = {"loop 16": ([loop, work / "small.txt"], out / "loop.out", False)}
            for name, tool in builds.items():
                contenders[name] = ([tool, work / "small.txt", out / (name + ".new")], out / (name + ".new"), False)
                contenders[name + " exists"] = ([tool, work / "small.txt", out / (name + ".old")],
                                                out / (name + ".old"), False, True)
            medians = rounds_of(contenders, args.cold_rounds, drop_page_cache)
            all_processors = len(os.sched_getaffinity(0))
            print_table("10,000 pages, cold (page cache dropped before each run), all processors, into a new output "
                        "(%d rounds)" % args.cold_rounds,
                        {all_processors: {name: medians[name] for name in ["loop 16"] + list(builds)}}, builds,
                        "loop 16")
            print_table("10,000 pages, cold, all processors, into an existing output (%d rounds)" % args.cold_rounds,
                        {all_processors: dict({name: medians[name + " exists"] for name in builds},
                                              **{"loop 16": medians["loop 16"]})}, builds, "loop 16")
    except KeyboardInterrupt:
        raise SystemExit("interrupted")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
