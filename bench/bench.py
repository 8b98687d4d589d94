#!/usr/bin/env python3
"""Times bodyweld against cat and against the awk one-liner a user would write
instead, on pages it makes itself, and prints medians, ratios and the peak
memory of a small and a huge run.

    bench.py BODYWELD [--before BODYWELD] [--fgets-loop PROGRAM] [--rounds N] [--huge-mib N]
             [--windows BODYWELD_EXE BINARY_COPY_EXE PAGE_LOOP_EXE [--windows-before BODYWELD_EXE]]
             [--only-pages] [--skip-memory]

--before (and --windows-before) times an earlier build in the same rounds,
for a before-and-after figure from one run. --windows times the Windows
build under wine against the same runtime's binary copy of the big page and
its open-copy-close loop over the 10,000 pages. --only-pages times the
10,000 pages alone; --skip-memory leaves out the peak memory runs.

Every round runs the contenders one after the other (alternating which goes
first), each writing a fresh output file, with the page cache warm.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

AWK = ["awk", r"/<body/{f=1;next} /<\/body/{exit} f"]


def html_lines(rng, count):
    """Typical HTML text lines: 20 to 150 bytes, with many tags in them."""
    words = ("the of and to in is for that with on as by this from <b>bold</b> <i>it</i> <br> "
             "<a href=\"page.htm\">a link</a> <span class=\"note\">note</span> &amp; &lt;tag&gt; "
             "<em>yes</em> <td>cell</td> <li>item</li> story body any quickly").split()
    lines = []
    for _ in range(count):
        length = rng.randint(20, 150)
        line = ""
        while len(line) < length:
            line += rng.choice(words) + " "
        lines.append(line[:length].rstrip() + "\n")
    return lines


def write_page(path, rng, body_bytes, pool):
    head = "<html>\n<head>\n<title>Page</title>\n<style>p { margin: 0 }</style>\n</head>\n<body class=\"main\">\n"
    tail = "</body>\n</html>\n"
    with open(path, "w", newline="") as f:
        f.write(head)
        written = 0
        while written < body_bytes:
            lines = rng.choices(pool, k=min(2000, 1 + (body_bytes - written) // 85))
            chunk = "".join(lines)
            f.write(chunk)
            written += len(chunk)
        f.write(tail)


def plain_builds(name, builds):
    """The plain builds that `name` is held against: without helpers and the
    fixed counts, of its own generation."""
    prefix = "before-" if name.startswith("before") else ""
    plain = []
    for other in builds:
        rest = other[len(prefix):] if other.startswith(prefix) else None
        if prefix == "" and other.startswith("before"):
            rest = None
        if rest is not None and (rest == "without" or rest.isdigit()):
            plain.append(other)
    return plain


def write_small_pages(folder, rng, pool, count=10_000):
    """The benchmark's many small pages: `count` pages of about 4 KB in
    `folder` (made here). Returns their names."""
    folder.mkdir()
    names = []
    for i in range(count):
        name = folder / ("p%05d.htm" % i)
        write_page(name, rng, rng.randint(3500, 4300), pool)
        names.append(str(name))
    return names


def run(command, output, stdout_is_output, output_exists=False):
    """Wall time of one run that writes `output`, either itself or through its
    standard output. The output is removed first, so that no contender pays
    for emptying the last round's file; with `output_exists` a small one
    stands in its place, so that bodyweld looks through the list first."""
    output.unlink(missing_ok=True)
    if output_exists:
        output.write_bytes(b"old\n")
    out = open(output, "wb") if stdout_is_output else subprocess.DEVNULL
    start = time.perf_counter()
    status = subprocess.call(command, stdout=out, stdin=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if stdout_is_output:
        out.close()
    if status != 0:
        raise SystemExit("failed: %s" % " ".join(map(str, command[:3])))
    return elapsed


def peak_memory_kib(command):
    """Max RSS of a run, measured by time(1) so that no large parent is forked."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.check_call(["/usr/bin/time", "-f", "%M", "-o", report.name] + command,
                              stdout=subprocess.DEVNULL)
        return int(report.read().split()[-1])


def compare(label, contenders, rounds):
    """contenders: name -> (command, output file, whether stdout is the output
    [, whether the output exists before]). Returns the medians."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    for name in names:  # warm the page cache and the binaries
        run(*contenders[name])
    for r in range(rounds):
        order = names if r % 2 == 0 else names[::-1]
        for name in order:
            times[name].append(run(*contenders[name]))
    medians = {name: statistics.median(t) for name, t in times.items()}
    print("\n%s (%d rounds, median wall time)" % (label, rounds))
    for name in names:
        print("  %-11s %9.1f ms" % (name, medians[name] * 1000))
    return medians


def compare_under_wine(work, big, programs, rounds, before=None):
    """The Windows build against the runtime's own binary-mode copy of the big
    page, and against a plain open-copy-close loop over the 10,000 pages (into
    a new and into an existing output), all under wine, with one wine server
    kept for all runs. `before` is an earlier Windows build, timed in the same
    rounds. Returns the medians of both comparisons."""
    tool, copy, loop = programs
    (work / "wineprefix").mkdir()
    os.environ.update(WINEPREFIX=str(work / "wineprefix"), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                      LANG="C.UTF-8", LC_ALL="C.UTF-8")
    subprocess.check_call(["wineserver", "-p"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    subprocess.call(["wineboot", "--init"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    try:
        big_runs = None
        if big:
            contenders = {
                "binary copy": (["wine", copy, big, work / "copy.out"], work / "copy.out", False),
                "bodyweld.exe": (["wine", tool, work / "big.txt", work / "wine.out"], work / "wine.out", False),
            }
            if before:
                contenders["before.exe"] = (["wine", before, work / "big.txt", work / "wine-before.out"],
                                            work / "wine-before.out", False)
            big_runs = compare("under wine, the same page", contenders, rounds)
        small = work / "small.txt"
        contenders = {
            "page loop": (["wine", loop, small, work / "loop.out"], work / "loop.out", False),
            "new": (["wine", tool, small, work / "wine-small.out"], work / "wine-small.out", False),
            "exists": (["wine", tool, small, work / "wine-existing.out"], work / "wine-existing.out", False, True),
        }
        if before:
            contenders["before, new"] = (["wine", before, small, work / "before.out"], work / "before.out", False)
            contenders["bef, exists"] = (["wine", before, small, work / "before-existing.out"],
                                         work / "before-existing.out", False, True)
        small_runs = compare("under wine, 10,000 pages of about 4 KB", contenders, rounds)
        return big_runs, small_runs
    finally:
        subprocess.call(["wineserver", "-k"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bodyweld")
    parser.add_argument("--before", help="an earlier bodyweld, timed in the same rounds")
    parser.add_argument("--fgets-loop", help="a plain fgets/strstr/fputs program, for comparison")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--huge-mib", type=int, default=1536, help="size of the page for the memory run")
    parser.add_argument("--windows", nargs=3, metavar=("BODYWELD_EXE", "BINARY_COPY_EXE", "PAGE_LOOP_EXE"),
                        help="also time the Windows build under wine against a binary-mode copy and a page loop")
    parser.add_argument("--windows-before", metavar="BODYWELD_EXE",
                        help="an earlier Windows build, timed under wine in the same rounds")
    parser.add_argument("--only-pages", action="store_true",
                        help="time the 10,000 pages only (natively and under wine), not the big pages")
    parser.add_argument("--skip-memory", action="store_true", help="leave out the peak memory runs")
    args = parser.parse_args()
    tool = os.path.abspath(args.bodyweld)
    before = os.path.abspath(args.before) if args.before else None
    rng = random.Random(20261222)
    pool = html_lines(rng, 20000)

    work = Path(tempfile.mkdtemp(prefix="bodyweld-bench-"))
    try:
        print("cores: %d; corpora in %s" % (os.cpu_count(), work))
        big = work / "big.htm"
        if not args.only_pages:
            big_runs, worst_runs = time_big_pages(work, big, tool, before, args, rng, pool)

        names = write_small_pages(work / "pages", rng, pool)
        (work / "small.txt").write_text("".join(n + "\n" for n in names))
        small_contenders = {
            "cat": (["cat"] + names, work / "cat.out", True),
            "bodyweld": ([tool, work / "small.txt", work / "bodyweld.out"], work / "bodyweld.out", False),
            "bw, exists": ([tool, work / "small.txt", work / "existing.out"], work / "existing.out", False, True),
        }
        if before:
            small_contenders["before"] = ([before, work / "small.txt", work / "before.out"], work / "before.out", False)
            small_contenders["bef, exists"] = ([before, work / "small.txt", work / "before-existing.out"],
                                               work / "before-existing.out", False, True)
        small_runs = compare("10,000 pages of about 4 KB", small_contenders, args.rounds)

        if args.windows:
            windows_before = os.path.abspath(args.windows_before) if args.windows_before else None
            wine_big, wine_small = compare_under_wine(work, None if args.only_pages else big,
                                                      [os.path.abspath(p) for p in args.windows], args.rounds,
                                                      windows_before)
            if not args.only_pages:
                body = (work / "awk.out").read_bytes()
                expected = (b"<html>\n<body>\n" + body + b"</body>\n</html>\n").replace(b"\n", b"\r\n")
                for name in ("wine.out", "wine-before.out") if windows_before else ("wine.out",):
                    if (work / name).read_bytes() != expected:
                        raise SystemExit("the Windows build under wine and the native build disagree on the big page")
            native = (work / "bodyweld.out").read_bytes().replace(b"\n", b"\r\n")
            if (work / "wine-small.out").read_bytes() != native:
                raise SystemExit("the Windows build under wine and the native build disagree on the 10,000 pages")

        measure_memory = not args.only_pages and not args.skip_memory
        if measure_memory:
            pages_rss = peak_memory_kib([tool, work / "small.txt", work / "bodyweld.out"])
            tiny = work / "tiny.htm"
            write_page(tiny, rng, 1000, pool)
            (work / "tiny.txt").write_text(str(tiny) + "\n")
            huge = work / "huge.htm"
            write_page(huge, rng, args.huge_mib << 20, pool)
            (work / "huge.txt").write_text(str(huge) + "\n")
            tiny_rss = peak_memory_kib([tool, work / "tiny.txt", work / "bodyweld.out"])
            huge_rss = peak_memory_kib([tool, work / "huge.txt", work / "bodyweld.out"])

        print("\nratios")
        if not args.only_pages:
            print("  big page:    bodyweld / cat  = %.2f" % (big_runs["bodyweld"] / big_runs["cat"]))
        print("  small pages: bodyweld / cat  = %.2f" % (small_runs["bodyweld"] / small_runs["cat"]))
        print("  small pages: output exists / new output = %.2f"
              % (small_runs["bw, exists"] / small_runs["bodyweld"]))
        if not args.only_pages:
            print("  worst line:  bodyweld / cat  = %.2f" % (worst_runs["bodyweld"] / worst_runs["cat"]))
        if before:
            if not args.only_pages:
                print("  before, big page:    / cat = %.2f" % (big_runs["before"] / big_runs["cat"]))
            print("  before, small pages: / cat = %.2f" % (small_runs["before"] / small_runs["cat"]))
            print("  before, small pages: output exists / cat = %.2f" % (small_runs["bef, exists"] / small_runs["cat"]))
            if not args.only_pages:
                print("  before, worst line:  / cat = %.2f" % (worst_runs["before"] / worst_runs["cat"]))
        print("  small pages: output exists / cat = %.2f" % (small_runs["bw, exists"] / small_runs["cat"]))
        if not args.only_pages:
            print("  big page:    awk / bodyweld  = %.1f" % (big_runs["awk"] / big_runs["bodyweld"]))
        if args.windows:
            if not args.only_pages:
                print("  big page under wine: bodyweld.exe / binary copy = %.2f"
                      % (wine_big["bodyweld.exe"] / wine_big["binary copy"]))
                if "before.exe" in wine_big:
                    print("  big page under wine: before.exe / binary copy = %.2f"
                          % (wine_big["before.exe"] / wine_big["binary copy"]))
            for name in ("new", "exists", "before, new", "bef, exists"):
                if name in wine_small:
                    print("  10,000 pages under wine, %-11s / page loop = %.2f"
                          % (name, wine_small[name] / wine_small["page loop"]))
        if not args.only_pages and "fgets loop" in big_runs:
            print("  big page:    fgets loop / cat = %.2f" % (big_runs["fgets loop"] / big_runs["cat"]))
        if measure_memory:
            print("\npeak memory (max RSS)")
            print("  page of %6d bytes:  %6d KiB" % (tiny.stat().st_size, tiny_rss))
            print("  page of %6d MiB:    %6d KiB" % (huge.stat().st_size >> 20, huge_rss))
            print("  10,000 pages:          %6d KiB" % pages_rss)
            print("  largest difference:    %6d KiB" % (max(tiny_rss, huge_rss, pages_rss) - min(tiny_rss, huge_rss, pages_rss)))
    finally:
        shutil.rmtree(work)


def time_big_pages(work, big, tool, before, args, rng, pool):
    """The 160 MB page and the worst line, against cat (and awk and the fgets
    loop for the big page). Returns the medians of both."""
    write_page(big, rng, 160_000_000, pool)
    (work / "big.txt").write_text(str(big) + "\n")
    contenders = {
        "cat": (["cat", big], work / "cat.out", True),
        "bodyweld": ([tool, work / "big.txt", work / "bodyweld.out"], work / "bodyweld.out", False),
        "awk": (AWK + [big], work / "awk.out", True),
    }
    if before:
        contenders["before"] = ([before, work / "big.txt", work / "before.out"], work / "before.out", False)
    if args.fgets_loop:
        loop = os.path.abspath(args.fgets_loop)
        contenders["fgets loop"] = ([loop, big, work / "loop.out"], work / "loop.out", False)
    big_runs = compare("one page with a %d MB body" % (big.stat().st_size // 1_000_000), contenders, args.rounds)
    if (work / "bodyweld.out").read_bytes()[14:-16] != (work / "awk.out").read_bytes():
        raise SystemExit("bodyweld and awk disagree on the big page")

    # The worst case for the search: one 100 MB line with an end marker
    # across every 999-byte piece border, none of them seen.
    worst = work / "worst.htm"
    with open(worst, "wb") as f:
        f.write(b"<body>\n" + b"y" * 995 + b"</bo")
        f.write((b"dy" + b"y" * 993 + b"</bo") * 100_000)
        f.write(b"dy\n</body>\n")
    (work / "worst.txt").write_text(str(worst) + "\n")
    worst_contenders = {
        "cat": (["cat", worst], work / "cat.out", True),
        "bodyweld": ([tool, work / "worst.txt", work / "bodyweld.out"], work / "bodyweld.out", False),
    }
    if before:
        worst_contenders["before"] = ([before, work / "worst.txt", work / "before.out"], work / "before.out", False)
    worst_runs = compare("one 100 MB line, a hidden end marker at every piece border", worst_contenders,
                         args.rounds)
    return big_runs, worst_runs


if __name__ == "__main__":
    main()
