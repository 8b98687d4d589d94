#!/usr/bin/env python3
"""Times how long a Windows build takes to start and merge a small list
under wine: its start-up is most of a run that small. Prints the median of
each program and its ratio to the first one.

    startup.py [--rounds N] NAME=EXE [NAME=EXE ...]

Each program merges the same list of three pages of about 1 KB in all into
a fresh output, as `wine EXE list.txt out.htm`. Every round runs all the
programs once, in an order that turns with each round, so that a slow
stretch of the machine costs each of them alike. One wine server, started
beforehand, serves every run: its own start-up is not counted.
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

PAGE = ("<html><head><title>Page %d</title></head>\r\n<body>\r\n"
        + "<p>A line of text with <b>some</b> tags in it, page %d.</p>\r\n" * 5
        + "</body></html>\r\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("programs", nargs="+", metavar="NAME=EXE")
    args = parser.parse_args()
    programs = {name: os.path.abspath(exe) for name, exe in (program.split("=", 1) for program in args.programs)}
    with tempfile.TemporaryDirectory(prefix="bodyweld-startup-") as scratch:
        work = Path(scratch)
        names = []
        for number in range(3):
            name = "page%d.htm" % number
            (work / name).write_text(PAGE % ((number,) * 6), newline="")
            names.append(name)
        (work / "list.txt").write_text("\r\n".join(names) + "\r\n", newline="")
        size = sum((work / name).stat().st_size for name in names)
        (work / "wineprefix").mkdir()
        os.environ.update(WINEPREFIX=str(work / "wineprefix"), WINEDEBUG="-all",
                          WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.check_call(["wineserver", "-p"], **quiet)
        try:
            subprocess.call(["wineboot", "--init"], **quiet)
            times = {name: [] for name in programs}
            order = list(programs)
            crashes = 0
            for round_number in range(args.rounds + 3):
                for name in order:
                    for attempt in range(3):
                        (work / "out.htm").unlink(missing_ok=True)
                        start = time.perf_counter()
                        status = subprocess.call(["wine", programs[name], "list.txt", "out.htm"], cwd=work,
                                                 **quiet)
                        elapsed = time.perf_counter() - start
                        # Now and then (once in a few hundred starts, with
                        # any program) wine itself dies of a signal before
                        # the program has run: that start is timed again.
                        if status >= 0:
                            break
                        crashes += 1
                    if status != 0:
                        raise SystemExit("%s: status %d in round %d" % (name, status, round_number))
                    if round_number >= 3:  # the first rounds warm the caches
                        times[name].append(elapsed)
                order = order[1:] + order[:1]
        finally:
            subprocess.call(["wineserver", "-k"])
    print("start-up and a merge of %d bytes under wine, median of %d rounds (%d starts where wine crashed, "
          "timed again):" % (size, args.rounds, crashes))
    first = statistics.median(times[next(iter(programs))])
    for name, samples in times.items():
        median = statistics.median(samples)
        print("  %-24s %6.1f ms  (x%.2f)" % (name, median * 1000, median / first))


if __name__ == "__main__":
    main()
