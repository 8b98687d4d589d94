#!/usr/bin/env python3
"""End-to-end tests: run the bodyweld binary as a user would, each case in a
fresh folder of its own, and check its console bytes, exit status and output
file bytes exactly.

    e2e.py --platform linux|windows [--group NAME] [--preload LIBRARY] [--preload-no-thread-memory LIBRARY]
           [--slow-fs PROGRAM] [--sanitized] -- TOOL [ARG...]

TOOL [ARG...] is how to start the tool: a path, or a launcher and a path
(wine bodyweld.exe). --platform says which system's text mode the tool has;
everything that differs between the two is decided in class Platform.
--preload, --preload-no-thread-memory and --slow-fs name the helpers that set
up faults of the system (built on Linux by tests/CMakeLists.txt): a library
whose pthread_create fails, one whose thread starts find no memory, and a
FUSE file system that is slow or answers EAGAIN. The cases that
need one skip without it. --sanitized: the tool is built with a sanitizer,
whose runtime cannot start within the tightest limits.
"""

import argparse
import ctypes
import errno
import fcntl
import itertools
import os
import pty
import re
import resource
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest
from pathlib import Path

TOOL = []
PLATFORM = None
PRELOAD = None
PRELOAD_NO_THREAD_MEMORY = None
SLOW_FS = None
# Built with a sanitizer, whose runtime takes address space and descriptors
# of its own.
SANITIZED = False
# Whether the tool is built without read-ahead helpers.
WITHOUT_HELPERS = False
# Under wine, a UTF-8 locale makes Linux's UTF-8 names the Windows names they
# spell, with ANSI code page 1252 and OEM code page 437.
ENVIRONMENT = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")

USAGE = b"Falsche \xfcbergabe:\n\nbodyweld Inputfile Outputfile\n"
OPEN = b"<html>\n<body>\n"
CLOSE = b"</body>\n</html>\n"


def framed(body):
    return OPEN + body + CLOSE


def page(*body_lines, head=b"<html>\n<head><title>t</title></head>\n<body>\n", tail=b"</body>\n</html>\n"):
    return head + b"".join(body_lines) + tail


def fifo_writer(path, content, before=None):
    """A thread that opens the FIFO at `path` for writing, which waits until
    the tool opens it for reading, then calls `before`, writes `content`."""
    def feed():
        with open(path, "wb") as fifo:
            if before:
                before()
            fifo.write(content)

    writer = threading.Thread(target=feed)
    writer.start()
    return writer


class Platform:
    """Expectations that differ between Linux and the Windows console."""

    def __init__(self, name):
        self.windows = name == "windows"

    def text(self, data):
        """What a text-mode stream writes for `data`: CR LF on Windows."""
        return data.replace(b"\n", b"\r\n") if self.windows else data

    def pick(self, linux, windows):
        return windows if self.windows else linux

    # Pages that only merge if each is closed after use. Linux: at most 12
    # open files. Windows (the C runtime opens at most 512 streams at once):
    # more pages than that; wine itself needs more than 12 files to run.
    @property
    def open_file_limit(self):
        return [] if self.windows else [(resource.RLIMIT_NOFILE, 12)]

    @property
    def pages_past_open_file_limit(self):
        return 600 if self.windows else 300


class Run:
    def __init__(self, folder, proc):
        self.folder = folder
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def output(self, name="out.htm"):
        path = self.folder / name
        return path.read_bytes() if path.exists() else None


class Case(unittest.TestCase):
    """A fresh folder per run, with the files a case lays out."""

    maxDiff = 4000

    def lay_out(self, folder, files):
        for name, content in files.items():
            path = folder / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if content is None:
                path.mkdir()
            else:
                path.write_bytes(content)

    def run_tool(self, args, files=None, limits=(), folder=None, stdout=subprocess.PIPE, closed=(),
                 environment=ENVIRONMENT, fixed_stack=False):
        """`stdout`: where standard output goes; `closed`: the standard
        descriptors the tool starts without; `fixed_stack`: the system puts
        the tool's stack at the same place each run (Linux), so that what its
        start-up leaves of a stack limit depends on its environment alone."""
        if folder is None:
            folder = Path(tempfile.mkdtemp(prefix="bodyweld-", dir=self.scratch.name))
        self.lay_out(folder, files or {})
        return self.finish(self.start_tool(args, folder, limits, stdout, closed, environment, fixed_stack), folder)

    def start_tool(self, args, folder, limits=(), stdout=subprocess.PIPE, closed=(), environment=ENVIRONMENT,
                   fixed_stack=False):
        """Starts the tool and leaves it running; `finish` waits for it."""
        def set_limits():
            # A run that chases its own output must not fill the disk.
            resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 20, 256 << 20))
            for limit, value in limits:
                resource.setrlimit(limit, (value, value))
            for descriptor in closed:
                os.close(descriptor)
            if fixed_stack:
                # ADDR_NO_RANDOMIZE: no random gap below the stack's top.
                libc = ctypes.CDLL(None, use_errno=True)
                if libc.personality(0x0040000) < 0:
                    raise OSError(ctypes.get_errno(), "personality")

        return subprocess.Popen(TOOL + list(args), cwd=folder, stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.PIPE, preexec_fn=set_limits, env=environment)

    def finish(self, proc, folder):
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        return Run(folder, subprocess.CompletedProcess(proc.args, proc.returncode, out, err))

    def merge(self, files, list_bytes, args=("list.txt", "out.htm"), **kw):
        return self.run_tool(args, {"list.txt": list_bytes, **files}, **kw)

    def expect(self, run, console, status, output=None, output_name="out.htm"):
        """`console` and `output` as the tool writes them on Linux; Windows
        text mode turns their line feeds into CR LF."""
        self.assertEqual(run.stdout, PLATFORM.text(console))
        self.assertEqual(run.status, status)
        self.assertEqual(run.stderr, b"")
        if output is not None:
            self.assertEqual(run.output(output_name), PLATFORM.text(output))

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="bodyweld-e2e-")
        self.addCleanup(self.scratch.cleanup)


def console(count, *lines):
    return b"Anzahl= %d\n" % count + b"".join(lines)


DONE = b"Fertig\n"
A = page(b"A1\n", b"A2\n")
B = page(b"B1\n")


class command_line(Case):
    def test_wrong_argument_counts_print_the_usage_and_touch_nothing(self):
        for args in ([], ["list.txt"], ["list.txt", "out.htm", "extra"]):
            with self.subTest(args=args):
                run = self.run_tool(args, {"list.txt": b"a.htm\n", "a.htm": A})
                self.expect(run, console(len(args) + 1, USAGE), 1)
                self.assertEqual(sorted(p.name for p in run.folder.iterdir()), ["a.htm", "list.txt"])

    def test_names_are_used_unchanged(self):
        long_name = "l" * 230 + ".txt"  # longer than 199 bytes: used whole
        for list_name, out_name in (("my list.txt", "my out.htm"), (long_name, "o" * 230 + ".htm"),
                                    ("sub/list.txt", "sub/out.htm")):
            with self.subTest(list_name=list_name[:20]):
                run = self.run_tool([list_name, out_name], {list_name: b"a.htm\n", "a.htm": A})
                self.expect(run, console(3, DONE), 0, framed(b"A1\nA2\n"), output_name=out_name)

    def test_input_that_cannot_be_opened_leaves_the_output_alone(self):
        for files in ({}, {"list.txt": None}):  # missing, or a folder
            with self.subTest(files=files):
                run = self.run_tool(["list.txt", "out.htm"], {**files, "out.htm": b"keep me\n"})
                self.expect(run, console(3, b"Konnte die Input-Datei nicht finden!\n"), 1)
                self.assertEqual(run.output(), b"keep me\n")
                fresh = self.run_tool(["list.txt", "new.htm"], files)
                self.assertEqual(fresh.status, 1)
                self.assertIsNone(fresh.output("new.htm"))

    def test_output_that_cannot_be_created(self):
        cases = {"missing folder": ("no/such/out.htm", {}), "a folder": ("out", {"out": None})}
        for label, (out_name, files) in cases.items():
            with self.subTest(label):
                run = self.merge({"a.htm": A, **files}, b"a.htm\n", args=("list.txt", out_name))
                self.expect(run, console(3, b"Konnte die Output-Datei nicht anlegen!\n"), 1)


    def test_an_output_named_by_a_dangling_symbolic_link(self):
        # The link leads to a file yet to be made: the output is made there,
        # as a new one, and the link stays a link.
        for label, target, files in (("beside it", "made.htm", {}), ("in a folder", "sub/made.htm", {"sub": None})):
            with self.subTest(label):
                folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
                self.lay_out(folder, {"list.txt": b"a.htm\n", "a.htm": A, **files})
                os.symlink(target, folder / "out.htm")
                run = self.run_tool(["list.txt", "out.htm"], folder=folder)
                self.expect(run, console(3, DONE), 0, framed(b"A1\nA2\n"), output_name=target)
                self.assertEqual(os.readlink(folder / "out.htm"), target)


class list_handling(Case):
    def test_lists(self):
        not_found = b"Konnte die Lese-Datei %s nicht finden!\n"
        cases = [
            # label, files, list, console after the count line, status, output
            ("empty list", {}, b"", DONE, 0, framed(b"")),
            ("one page per line, in order", {"a.htm": A, "b.htm": B}, b"b.htm\na.htm\n", DONE, 0,
             framed(b"B1\nA1\nA2\n")),
            ("last line without line feed", {"a.htm": A, "b.htm": B}, b"a.htm\nb.htm", DONE, 0,
             framed(b"A1\nA2\nB1\n")),
            ("a page listed twice comes twice", {"a.htm": A}, b"a.htm\na.htm\n", DONE, 0,
             framed(b"A1\nA2\nA1\nA2\n")),
            # Windows itself drops trailing blanks from a file name.
            ("trailing blank is passed on", {"a.htm": A, "a.htm ": B}, b"a.htm \n", DONE, 0,
             framed(PLATFORM.pick(b"B1\n", b"A1\nA2\n"))),
            ("names resolve against the working folder", {"a.htm": A, "sub/a.htm": B, "sub/list.txt": b"a.htm\n"},
             None, DONE, 0, framed(b"A1\nA2\n")),
            ("empty line is an empty name", {"a.htm": A}, b"a.htm\n\na.htm\n", not_found % b"", 1,
             OPEN + b"A1\nA2\n"),
            ("missing page after two good ones", {"a.htm": A, "b.htm": B}, b"a.htm\nb.htm\nc.htm\nb.htm\n",
             not_found % b"c.htm", 1, OPEN + b"A1\nA2\nB1\n"),
            ("format characters are data", {}, b"%s%n%d.htm\n", not_found % b"%s%n%d.htm", 1, OPEN),
            ("a listed folder", {"dir": None}, b"dir\n", not_found % b"dir", 1, OPEN),
            ("a line of 199 bytes is one name", {"n" * 199: B}, b"n" * 199 + b"\n", DONE, 0, framed(b"B1\n")),
            ("a zero byte ends a name", {"a.htm": A, "b.htm": B}, b"a.htm\0junk\nb.htm\n", DONE, 0,
             framed(b"A1\nA2\nB1\n")),
            # Windows reads the list in text mode; Linux tries a name without
            # the CR once the name with it has led nowhere.
            ("CR LF list", {"a.htm": A, "b.htm": B}, b"a.htm\r\nb.htm\r\n", DONE, 0, framed(b"A1\nA2\nB1\n")),
            ("CR LF list, a missing page named as its line stands", {"a.htm": A}, b"a.htm\r\nfehlt.htm\r\n",
             not_found % PLATFORM.pick(b"fehlt.htm\r", b"fehlt.htm"), 1, OPEN + b"A1\nA2\n"),
        ]
        if not PLATFORM.windows:
            cases.append(("a file whose name ends in CR comes first", {"a.htm": A, "a.htm\r": B}, b"a.htm\r\n",
                          DONE, 0, framed(b"B1\n")))
        for label, files, list_bytes, tail, status, output in cases:
            with self.subTest(label):
                if list_bytes is None:
                    run = self.run_tool(["sub/list.txt", "out.htm"], files)
                else:
                    run = self.merge(files, list_bytes)
                self.expect(run, console(3, tail), status, output)


def named(text):
    """A name as the tests write it: text, or raw bytes for a name that is
    not UTF-8 (Linux only)."""
    return text if isinstance(text, str) else os.fsdecode(text)


NOT_FOUND = b"Konnte die Lese-Datei %s nicht finden!\n"
UE = "\u00dcbersicht.htm"  # Übersicht.htm
PL = "\u0141\u00f3d\u017a.htm"  # Łódź.htm
JP = "\u65e5\u672c.htm"  # 日本.htm
CLEF = "\U0001d11e.htm"  # outside the BMP: a surrogate pair in UTF-16


def pages_named(*names):
    """Pages whose bodies say their own names."""
    return {named(n): page(n.encode() + b"\n" if isinstance(n, str) else n + b"\n") for n in names}


def bodies(*names):
    return b"".join((n.encode() if isinstance(n, str) else n) + b"\n" for n in names)


def utf16(text, codec="utf-16-le"):
    bom = "\ufeff".encode(codec)
    return bom + text.encode(codec, errors="surrogatepass")


class list_encodings(Case):
    def test_lists_written_by_windows_tools(self):
        names = (UE, PL, JP)
        unicode_text = "".join(n + "\r\n" for n in names)
        cases = [
            # label, list, files, console after the count line, status, output
            ("UTF-8 without BOM (Notepad)", "".join(n + "\n" for n in names).encode(), pages_named(*names),
             DONE, 0, framed(bodies(*names))),
            ("UTF-8 BOM is not part of the first name", b"\xef\xbb\xbf" + "a.htm\n".encode(), pages_named("a.htm"),
             DONE, 0, framed(bodies("a.htm"))),
            ("UTF-16 LE with BOM and CR LF (PowerShell)", utf16(unicode_text), pages_named(*names),
             DONE, 0, framed(bodies(*names))),
            ("UTF-16 BE with BOM", utf16(unicode_text, "utf-16-be"), pages_named(*names),
             DONE, 0, framed(bodies(*names))),
            ("UTF-16 surrogate pair", utf16(CLEF + "\n"), pages_named(CLEF), DONE, 0, framed(bodies(CLEF))),
            # U+0D0A is the bytes 0A 0D in UTF-16 LE, U+011A the bytes 1A 01:
            # a UTF-16 list is read as units, never as text-mode bytes.
            ("UTF-16 units holding LF, CR and Ctrl-Z bytes", utf16("\u0d0a\u011a.htm\r\n"),
             pages_named("\u0d0a\u011a.htm"), DONE, 0, framed(bodies("\u0d0a\u011a.htm"))),
            ("UTF-16 last line without line feed", utf16("a.htm\r\n" + JP), pages_named("a.htm", JP),
             DONE, 0, framed(bodies("a.htm", JP))),
            ("UTF-16 U+0000 ends the name", utf16("a.htm\0junk\r\n" + JP + "\r\n"), pages_named("a.htm", JP),
             DONE, 0, framed(bodies("a.htm", JP))),
            ("UTF-16 lone CR stays in the name", utf16("a\rb.htm\n"), {}, NOT_FOUND % b"a\rb.htm", 1, OPEN),
            ("UTF-16 lone surrogate names no file", utf16("a\ud800b.htm\r\n"), {},
             NOT_FOUND % "a\ufffdb.htm".encode(), 1, OPEN),
            ("UTF-16 odd byte at the end", utf16("a.htm\r\n") + b"x", pages_named("a.htm"),
             NOT_FOUND % "\ufffd".encode(), 1, OPEN + bodies("a.htm")),
            ("UTF-16 missing name shown in UTF-8", utf16("a.htm\r\n" + PL + "\r\n"), pages_named("a.htm"),
             NOT_FOUND % PL.encode(), 1, OPEN + bodies("a.htm")),
            ("ANSI (Windows-1252)", (UE + "\n").encode("cp1252"), pages_named(UE), DONE, 0, framed(bodies(UE))),
            ("OEM (dir /b, code page 850)", ("a.htm\r\n" + UE + "\r\n").encode("cp850"), pages_named("a.htm", UE),
             DONE, 0, framed(bodies("a.htm", UE))),
            ("OEM without CR", (UE + "\n").encode("cp850"), pages_named(UE), DONE, 0, framed(bodies(UE))),
            # DC is Ü in 1252 and a block in 850: the ANSI reading comes first.
            ("ANSI before OEM", b"\xdcbersicht.htm\n", pages_named(UE, "\u2584bersicht.htm"), DONE, 0,
             framed(bodies(UE))),
            ("missing ANSI name shown as it stands", "a.htm\nFehlt-\u00e4.htm\n".encode("cp1252"), pages_named("a.htm"),
             NOT_FOUND % "Fehlt-\u00e4.htm".encode("cp1252"), 1, OPEN + bodies("a.htm")),
            # C3 9C is Ü in UTF-8 and Ãœ in 1252. Windows tries the ANSI
            # reading after the UTF-8 one; on Linux a UTF-8 line is only itself.
            ("a UTF-8 line is tried in ANSI next on Windows", "\u00dc.htm\n".encode(), pages_named("\u00c3\u0153.htm"),
             PLATFORM.pick(NOT_FOUND % "\u00dc.htm".encode(), DONE), PLATFORM.pick(1, 0),
             PLATFORM.pick(OPEN, framed(bodies("\u00c3\u0153.htm")))),
        ]
        if not PLATFORM.windows:
            # Linux names are bytes: a line that names a file as it stands
            # means that file, before any reading of it.
            cases.append(("own bytes first on Linux", b"\xdcbersicht.htm\n",
                          pages_named(UE, b"\xdcbersicht.htm"), DONE, 0, framed(bodies(b"\xdcbersicht.htm"))))
        for label, list_bytes, files, tail, status, output in cases:
            with self.subTest(label):
                run = self.merge(files, list_bytes)
                self.expect(run, console(3, tail), status, output)

    def test_pages_are_copied_as_bytes_whatever_the_list(self):
        # The list's encoding touches names only.
        body = b"\xfc\xe4 in 1252, caf\xc3\xa9 in UTF-8, \xff\xfe\n"
        for label, list_bytes in (("UTF-16", utf16("p.htm\r\n")), ("UTF-8 BOM", b"\xef\xbb\xbfp.htm\n")):
            with self.subTest(label):
                run = self.merge({"p.htm": b"<body>\n" + body + b"</body>\n"}, list_bytes)
                self.expect(run, console(3, DONE), 0, framed(body))


class unicode_names(Case):
    def test_arguments_and_names_outside_any_code_page(self):
        cases = [
            ("Polish", "Li\u015bcie.txt", "Wynik-\u0141\u00f3d\u017a.htm"),
            ("Japanese", "\u4e00\u89a7.txt", "\u7d50\u679c.htm"),
            ("German", "Liste-\u00e4\u00f6\u00fc.txt", "Ergebnis-\u00df.htm"),
        ]
        for label, list_name, out_name in cases:
            with self.subTest(label):
                files = {list_name: (PL + "\n" + JP + "\n").encode(), **pages_named(PL, JP)}
                run = self.run_tool([list_name, out_name], files)
                self.expect(run, console(3, DONE), 0, framed(bodies(PL, JP)), output_name=out_name)

    def test_names_past_260_characters(self):
        # Each folder name within Linux's 255-byte limit, the whole path
        # well past Windows' old 260-character one.
        deep = "/".join(["\u00e4" * 60] * 5)
        files = {deep + "/list.txt": (deep + "/" + UE + "\n").encode(), deep + "/" + UE: page(b"deep\n")}
        run = self.run_tool([deep + "/list.txt", deep + "/out.htm"], files)
        self.expect(run, console(3, DONE), 0, framed(b"deep\n"), output_name=deep + "/out.htm")


class listed_output(Case):
    """A listed page that is the output is found before the output is
    opened, which would empty it."""

    def test_the_file_standard_output_goes_to_is_never_the_output(self):
        # The messages would land in the merged page, each written from its
        # own place in the file: the run refuses it, as an output it cannot
        # make. Standard output is the file the shell redirected it to, named
        # by the output's own name or by /dev/stdout.
        if PLATFORM.windows:
            self.skipTest("on Windows the redirection holds the file open for writing, which the output's open "
                          "does not share; wine checks no such sharing against a file a Linux program opened")
        for name in ("out.htm", "/dev/stdout"):
            with self.subTest(name):
                folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
                self.lay_out(folder, {"list.txt": b"a.htm\n", "a.htm": A})
                with open(folder / "out.htm", "wb") as redirected:
                    run = self.run_tool(["list.txt", name], folder=folder, stdout=redirected)
                self.assertEqual(run.status, 1)
                self.assertEqual((folder / "out.htm").read_bytes(),
                                 PLATFORM.text(console(3, b"Konnte die Output-Datei nicht anlegen!\n")))
        # Into a pipe, the page comes in order between the messages.
        run = self.merge({"a.htm": A}, b"a.htm\n", args=("list.txt", "/dev/stdout"))
        self.assertEqual(run.stdout, console(3) + framed(b"A1\nA2\n") + DONE)
        self.assertEqual(run.status, 0)

    def test_an_existing_output_is_never_emptied(self):
        old = b"<body>\nold page, still needed\n</body>\n"
        cases = [
            # label, line naming the output, links to lay out, lines before it
            ("same name", b"out.htm", {}, b"a.htm\n"),
            ("./name", b"./out.htm", {}, b"a.htm\n"),
            ("another path", b"./sub/../out.htm", {}, b"a.htm\n"),
            ("hard link", b"hard.htm", {"hard.htm": os.link}, b"a.htm\n"),
            ("symbolic link", b"soft.htm", {"soft.htm": os.symlink}, b"a.htm\n"),
            ("a CR LF list", b"out.htm\r", {}, b"a.htm\r\n"),
            # A link to a folder: a junction where Windows has one.
            ("through a linked folder", b"linked/out.htm",
             {"linked": lambda _, link: os.symlink(".", link, target_is_directory=True)}, b"a.htm\n"),
        ]
        if PLATFORM.windows:
            cases.append(("in another case", b"OUT.htm", {}, b"a.htm\n"))
        for label, listed, links, before in cases:
            with self.subTest(label):
                folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
                self.lay_out(folder, {"list.txt": before + listed + b"\nb.htm\n", "a.htm": A, "b.htm": B,
                                      "out.htm": old, "sub": None})
                for link, make in links.items():
                    make(folder / "out.htm", folder / link)
                run = self.run_tool(["list.txt", "out.htm"], folder=folder)
                # Windows reads the list in text mode, which drops its CRs.
                shown = listed.replace(b"\r", b"") if PLATFORM.windows else listed
                self.expect(run, console(3, b"Die Lese-Datei %s ist die Output-Datei!\n" % shown), 1)
                self.assertEqual((folder / "out.htm").read_bytes(), old)

    def test_a_line_that_names_no_file_leaves_an_existing_output_as_it_was(self):
        # A typo in the list is found before the old output is emptied, with
        # the message the merge gives for it; a new output is merged up to it.
        # So is a line that the system cannot tell of, or that leads to what
        # no open reads: the merge would fail there as well.
        old = b"<body>\nold page, still needed\n</body>\n"
        long_name = b"q" * 120000
        server = b"\\\\nosuchserver\\share\\a.htm"

        def loop(folder):
            os.symlink("loop2", folder / "loop1")
            os.symlink("loop1", folder / "loop2")

        def a_socket(folder, name=b"sock"):
            with socket.socket(socket.AF_UNIX) as bound:
                bound.bind(os.fsencode(folder) + b"/" + name)

        def a_socket_before_a_page(folder):
            # The line's own bytes name the socket, its Windows-1252 reading
            # a page: the merge stops at the socket, which does not open.
            a_socket(folder, b"\xfc.htm")
            (folder / "\u00fc.htm").write_bytes(B)

        cases = [
            # label, list, what the merge says, what else to lay out
            ("a missing second page", b"a.htm\nmissing.htm\nb.htm\n", NOT_FOUND % b"missing.htm", None),
            ("a missing page before the output", b"a.htm\nmissing.htm\nout.htm\n", NOT_FOUND % b"missing.htm", None),
            ("an empty line", b"a.htm\n\nb.htm\n", NOT_FOUND % b"", None),
            ("a folder", b"a.htm\nsub\nb.htm\n", NOT_FOUND % b"sub", None),
            ("a line too long for any name", b"a.htm\n" + long_name + b"\nb.htm\n", NOT_FOUND % long_name, None),
            ("a loop of symbolic links", b"a.htm\nloop1\nb.htm\n", NOT_FOUND % b"loop1", loop),
            # Windows: a share that is down; Linux: a name with backslashes.
            ("a server that is not there", b"a.htm\n" + server + b"\nb.htm\n", NOT_FOUND % server, None),
            ("a socket", b"a.htm\nsock\nb.htm\n", NOT_FOUND % b"sock", a_socket),
        ]
        if not PLATFORM.windows:
            cases.append(("a socket before the line's next reading", b"a.htm\n\xfc.htm\nb.htm\n",
                          NOT_FOUND % b"\xfc.htm", a_socket_before_a_page))
        for label, listing, said, make in cases:
            for existing in (old, None):
                with self.subTest(label, existing_output=existing is not None):
                    folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
                    self.lay_out(folder, {"list.txt": listing, "a.htm": A, "b.htm": B, "sub": None,
                                          **({"out.htm": existing} if existing else {})})
                    if make:
                        make(folder)
                    run = self.run_tool(["list.txt", "out.htm"], folder=folder)
                    if existing:
                        self.expect(run, console(3, said), 1)
                        self.assertEqual((folder / "out.htm").read_bytes(), old)
                    else:
                        self.expect(run, console(3, said), 1, OPEN + b"A1\nA2\n")

    def test_found_by_the_same_reading_as_the_merge(self):
        # An ANSI line in a byte list, a Unicode line in a UTF-16 list.
        for label, list_bytes, shown in (("ANSI", (UE + "\n").encode("cp1252"), UE.encode("cp1252")),
                                         ("UTF-16", utf16(JP + "\r\n"), JP.encode())):
            with self.subTest(label):
                folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
                out_name = UE if label == "ANSI" else JP
                self.lay_out(folder, {"list.txt": list_bytes, out_name: b"old\n"})
                run = self.run_tool(["list.txt", out_name], folder=folder)
                self.expect(run, console(3, b"Die Lese-Datei %s ist die Output-Datei!\n" % shown), 1)
                self.assertEqual((folder / out_name).read_bytes(), b"old\n")

    def test_a_new_output_is_refused_at_its_line(self):
        run = self.merge({"a.htm": A, "b.htm": B}, b"a.htm\nout.htm\nb.htm\n")
        self.expect(run, console(3, b"Die Lese-Datei out.htm ist die Output-Datei!\n"), 1, OPEN + b"A1\nA2\n")

    def test_a_list_from_a_pipe_is_checked_at_the_line(self):
        # A pipe cannot be read twice: the output is refused when its line
        # comes, after it has been opened.
        folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
        self.lay_out(folder, {"a.htm": A, "out.htm": b"old\n"})
        os.mkfifo(folder / "list.fifo")
        writer = fifo_writer(folder / "list.fifo", b"a.htm\nout.htm\n")
        run = self.run_tool(["list.fifo", "out.htm"], folder=folder)
        writer.join()
        self.expect(run, console(3, b"Die Lese-Datei out.htm ist die Output-Datei!\n"), 1, OPEN + b"A1\nA2\n")


def on_pseudo_terminal(command, folder, environment, as_input=False, seen_so_far=None):
    """Runs `command` with a pseudo-terminal as its standard output (and,
    `as_input`, its standard input), and returns its exit status and what it
    wrote there. `seen_so_far(shown, proc, controller)` is called with all that has
    been shown after each write, and may answer through the terminal."""
    controller, terminal = pty.openpty()
    proc = subprocess.Popen(command, cwd=folder, stdin=terminal if as_input else subprocess.DEVNULL,
                            stdout=terminal, stderr=subprocess.PIPE, env=environment)
    os.close(terminal)
    shown = b""
    while select.select([controller], [], [], 60)[0]:
        try:
            data = os.read(controller, 65536)
        except OSError:  # the terminal is closed once the tool has ended
            break
        if not data:
            break
        shown += data
        if seen_so_far:
            seen_so_far(shown, proc, controller)
    os.close(controller)
    proc.wait(timeout=60)
    return proc.returncode, shown


def on_terminal(command, folder, environment):
    """Runs `command` with a pseudo-terminal as its standard output, as in a
    console window, and returns its exit status and what it wrote there."""
    return on_pseudo_terminal(command, folder, environment)


PRESS_A_KEY = "Zum Schlie\u00dfen eine Taste dr\u00fccken.\n"


def in_console_window(command, folder, environment):
    """Runs `command` with a pseudo-terminal as its standard input and
    output, as in a console window of its own, and returns its exit status,
    what it showed there, and whether it was still running a second after
    it asked for a key (None where it never asked). A key is pressed then,
    so that a run that waits ends all the same."""
    waited = []

    def press_a_key_when_asked(shown, proc, controller):
        if not waited and PRESS_A_KEY.strip() in as_seen(shown).decode("utf-8", "replace"):
            time.sleep(1)
            waited.append(proc.poll() is None)
            os.write(controller, b"x")

    status, shown = on_pseudo_terminal(command, folder, environment, True, press_a_key_when_asked)
    return status, as_seen(shown), waited[0] if waited else None


def as_seen(shown):
    """What a terminal shows for `shown`, less what wine's console adds to
    it: it hides and shows the cursor around each write, clears to the end
    of the line, moves the cursor over a blank rather than writing it, and
    ends a line in CR CR LF. The terminal writes a line feed as CR LF. Any
    other control left over is one that reached the terminal."""
    shown = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), shown)
    shown = re.sub(rb"\x1b\[\?25[hl]|\x1b\[K", b"", shown)
    return re.sub(rb"\r+\n", b"\n", shown)


def names_that_drive_terminals():
    """List lines whose names would drive a terminal: label, the line, what a
    terminal shows of the name, and what reaches a file or a pipe."""
    bidi = "a\u202eb\u2066c\u2069\u200e\u200f\u061c.htm"
    return [
        ("colour", b"\x1b[31mROT\x1b[0m.htm\n", r"\x1b[31mROT\x1b[0m.htm", b"\x1b[31mROT\x1b[0m.htm"),
        ("window title", b"\x1b]0;gekapert\x07.htm\n", r"\x1b]0;gekapert\x07.htm", b"\x1b]0;gekapert\x07.htm"),
        ("clear screen", b"\x1b[2J\x1b[H.htm\n", r"\x1b[2J\x1b[H.htm", b"\x1b[2J\x1b[H.htm"),
        ("C1 control (CSI)", "\u009b31m.htm\n".encode(), r"\u009b31m.htm", "\u009b31m.htm".encode()),
        ("C1 control in an ANSI list", b"a\x81b.htm\n", r"a\u0081b.htm", b"a\x81b.htm"),
        ("tab and DEL", b"a\tb\x7f.htm\n", r"a\tb\x7f.htm", b"a\tb\x7f.htm"),
        ("CR in a UTF-16 list", utf16("a\rb.htm\r\n"), r"a\rb.htm", b"a\rb.htm"),
        # Windows reads a byte list in text mode, which drops its CRs.
        ("CR LF list", b"fehlt.htm\r\n", PLATFORM.pick(r"fehlt.htm\r", "fehlt.htm"),
         PLATFORM.pick(b"fehlt.htm\r", b"fehlt.htm")),
        ("bidi controls", (bidi + "\n").encode(), r"a\u202eb\u2066c\u2069\u200e\u200f\u061c.htm", bidi.encode()),
        ("backslashes and blanks stay", b"C:\\Meine Seiten\\\xdcber uns.htm\n", "C:\\Meine Seiten\\\u00dcber uns.htm",
         b"C:\\Meine Seiten\\\xdcber uns.htm"),
    ]


def legacy_locales(folder):
    """Locales of the legacy character sets, made in `folder` from the
    locales package's sources: name and character set."""
    made = {"de_DE.ISO-8859-1": "latin-1", "de_DE.ISO-8859-15": "iso8859-15", "ru_RU.KOI8-R": "ascii"}
    for name in made:
        language, charset = name.split(".")
        result = subprocess.run(["localedef", "-i", language, "-f", charset, str(folder / name)],
                                capture_output=True)
        if result.returncode != 0:
            raise AssertionError("localedef could not make %s (apt-get install locales): %s"
                                 % (name, result.stderr.decode(errors="replace")))
    return made


class console_display(Case):
    """On a console, messages show as the characters they stand for, and a
    name from the list never drives the terminal."""

    def show(self, args, files=None, environment=ENVIRONMENT):
        folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
        self.lay_out(folder, files or {})
        status, shown = on_terminal(TOOL + list(args), folder, environment)
        return status, as_seen(shown)

    def test_usage(self):
        status, seen = self.show([])
        self.assertEqual(seen.decode("utf-8"), "Anzahl= 1\nFalsche \u00fcbergabe:\n\nbodyweld Inputfile Outputfile\n")
        self.assertEqual(status, 1)

    def test_names_show_as_their_letters(self):
        cases = [
            ("UTF-8 list", ("a.htm\nFehlt-" + PL + "\n").encode(), "Fehlt-" + PL),
            ("ANSI list", ("a.htm\nFehlt-" + UE + "\n").encode("cp1252"), "Fehlt-" + UE),
            ("UTF-16 list", utf16("a.htm\r\nFehlt-" + JP + "\r\n"), "Fehlt-" + JP),
        ]
        for label, list_bytes, name in cases:
            with self.subTest(label):
                status, seen = self.show(["list.txt", "out.htm"], {"list.txt": list_bytes, "a.htm": A})
                self.assertEqual(seen.decode("utf-8"), "Anzahl= 3\nKonnte die Lese-Datei %s nicht finden!\n" % name)
                self.assertEqual(status, 1)

    def test_controls_in_a_name_show_as_stand_ins(self):
        for label, list_bytes, shown, _ in names_that_drive_terminals():
            with self.subTest(label):
                status, seen = self.show(["list.txt", "out.htm"], {"list.txt": list_bytes})
                self.assertEqual(seen.decode("utf-8"), "Anzahl= 3\nKonnte die Lese-Datei %s nicht finden!\n" % shown)
                self.assertEqual(status, 1)

    def test_redirected_the_names_stay_bytes(self):
        for label, list_bytes, _, redirected in names_that_drive_terminals():
            with self.subTest(label):
                run = self.merge({}, list_bytes)
                self.expect(run, console(3, NOT_FOUND % redirected), 1, OPEN)

    def test_a_found_name_shows_as_found(self):
        cases = [
            # An OEM line shows by the reading that found its file.
            ("OEM", (UE + "\n").encode("cp850"), UE, UE),
            # A CR LF list's line shows as it stands, its CR as well.
            ("CR LF", b"a.htm\r\nout.htm\r\n", "out.htm", PLATFORM.pick(r"out.htm\r", "out.htm")),
        ]
        for label, list_bytes, out_name, shown in cases:
            with self.subTest(label):
                status, seen = self.show(["list.txt", out_name], {"list.txt": list_bytes, "a.htm": A,
                                                                   out_name: b"old\n"})
                self.assertEqual(seen.decode("utf-8"), "Anzahl= 3\nDie Lese-Datei %s ist die Output-Datei!\n" % shown)
                self.assertEqual(status, 1)

    def test_a_terminal_in_the_c_locale_is_taken_as_utf8(self):
        if PLATFORM.windows:
            self.skipTest("a Windows console takes characters, whatever the locale")
        unset = {key: value for key, value in os.environ.items() if not key.startswith(("LANG", "LC_"))}
        environments = {
            "LC_ALL=C": dict(unset, LC_ALL="C"),
            "LANG=POSIX": dict(unset, LANG="POSIX"),
            "no locale at all": unset,
            "a locale that is not installed": dict(unset, LANG="xx_XX.UTF-8"),
        }
        for label, environment in environments.items():
            with self.subTest(label):
                status, seen = self.show([], environment=environment)
                self.assertEqual(seen, b"Anzahl= 1\n" + USAGE.decode("cp1252").encode())
                self.assertEqual(status, 1)

    def test_a_legacy_locale_gets_its_character_set(self):
        if PLATFORM.windows:
            self.skipTest("a Windows console takes characters, whatever the locale")
        locales = Path(tempfile.mkdtemp(dir=self.scratch.name))
        name = "Gr\u00fc\u00dfe-\u20ac-\u65e5.htm"
        for locale, charset in legacy_locales(locales).items():
            environment = dict(os.environ, LOCPATH=str(locales), LANG=locale, LC_ALL=locale)
            with self.subTest(locale):
                status, seen = self.show([], environment=environment)
                self.assertEqual(seen, b"Anzahl= 1\n" + USAGE.decode("cp1252").encode(charset, "replace"))
                status, seen = self.show(["list.txt", "out.htm"], {"list.txt": (name + "\n").encode()},
                                         environment)
                self.assertEqual(seen, b"Anzahl= 3\n" + NOT_FOUND % name.encode(charset, "replace"))
                self.assertEqual(status, 1)

    def test_a_console_window_of_its_own_waits_only_after_the_usage_text(self):
        if not PLATFORM.windows:
            self.skipTest("a Linux terminal is never the tool's own window")
        # Wine gives a program it starts from a terminal a console of its
        # own, that terminal: the tool's only process, on standard input and
        # output. So do Explorer (a double click, a list dropped onto the
        # exe: no argument or one), and the Task Scheduler, start and
        # Start-Process, with the two arguments: those runs must end by
        # themselves, as nobody may see their window.
        cases = [
            ("double click: usage", [], {}, "Anzahl= 1\n" + USAGE.decode("cp1252"), True, 1),
            ("a list dropped: usage", ["list.txt"], {"list.txt": b"a.htm\n", "a.htm": A},
             "Anzahl= 2\n" + USAGE.decode("cp1252"), True, 1),
            ("two arguments, merged", ["list.txt", "out.htm"], {"list.txt": b"a.htm\n", "a.htm": A},
             "Anzahl= 3\nFertig\n", False, 0),
            ("two arguments, failed", ["list.txt", "out.htm"], {"list.txt": b"fehlt.htm\n"},
             "Anzahl= 3\nKonnte die Lese-Datei fehlt.htm nicht finden!\n", False, 1),
        ]
        for label, args, files, said, waits, status in cases:
            with self.subTest(label):
                folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
                self.lay_out(folder, files)
                ended, seen, waited = in_console_window(TOOL + args, folder, ENVIRONMENT)
                # The key pressed is not shown; a run that does not ask for
                # one is sent none, and ends by itself.
                self.assertEqual(seen.decode("utf-8"), said + (PRESS_A_KEY if waits else ""))
                self.assertEqual(waited, True if waits else None)
                self.assertEqual(ended, status)

    def test_a_console_window_that_is_not_its_own_never_waits(self):
        if PLATFORM.windows:
            # cmd shares its console with the tool; the Windows path of the
            # .exe, by wine's drive for the Linux root.
            shared = [TOOL[0], "cmd", "/c", "Z:" + TOOL[-1].replace("/", "\\")]
        else:
            shared = TOOL
        folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
        status, seen, waited = in_console_window(shared, folder, ENVIRONMENT)
        self.assertEqual(seen.decode("utf-8"), "Anzahl= 1\n" + USAGE.decode("cp1252"))
        self.assertIsNone(waited)
        self.assertEqual(status, 1)
        # Its own console, but a redirected output: nothing shows a request
        # for a key, so none is waited for. (An input not the console is
        # every other case of this group.)
        controller, terminal = pty.openpty()
        try:
            run = subprocess.run(TOOL, cwd=folder, stdin=terminal, capture_output=True, env=ENVIRONMENT, timeout=60)
        finally:
            os.close(terminal)
            os.close(controller)
        self.assertEqual(run.stdout, PLATFORM.text(console(1, USAGE)))
        self.assertEqual(run.returncode, 1)


class body_extraction(Case):
    def test_bodies(self):
        long_line = b"x" * 2500 + b"\n"
        cases = [
            ("plain page", b"<html>\n<head>h</head>\n<body>\nA\nB\n</body>\n</html>\n", b"A\nB\n"),
            ("text after the start tag is lost", page(b"B\n", head=b"<body class=\"c\">Hello\n"), b"B\n"),
            ("text before the end tag is lost", page(b"B\n", b"bye", tail=b"</body>\n"), b"B\n"),
            ("start then end: nothing", b"<body>\n</body>\n", b""),
            ("both markers on one line", b"<body></body>\nB\n</body>\nC\n", b"B\n"),
            ("only the first body", b"<body>\n1\n</body>\n<body>\n2\n</body>\n", b"1\n"),
            ("any <body counts", b"<!-- <bodyguard> -->\nB\n</body>\n", b"B\n"),
            ("in a script too", b"<script>s='<body'</script>\nB\n</body-x>\nC\n", b"B\n"),
            ("capitals do not count", b"<BODY>\n<Body>\n<body>\n</BODY>\nX\n</body>\n", b"</BODY>\nX\n"),
            ("long body line whole", page(long_line), long_line),
            ("rest of a long start line is copied",
             b"<body>" + b"y" * 993 + b"z" * 1200 + b"\nB\n</body>\n", b"z" * 1200 + b"\nB\n"),
            ("start marker across a piece border is not seen",
             b"a" * 997 + b"<body\nA\n<body>\nB\n</body>\n", b"B\n"),
            ("end marker across a piece border is not seen",
             b"<body>\n" + b"a" * 996 + b"</body\nB\n</body>\n", b"a" * 996 + b"</body\nB\n"),
            ("a zero byte ends its piece, line feed and all", b"<body>\nab\0cd\nef\n</body>\n", b"abef\n"),
            ("a zero byte hides a marker", b"x\0<body>\n<body>\nab\0</body>\nB\n</body>\n", b"abB\n"),
            ("no start marker: nothing", b"<html>\nA\n</html>\n", b""),
            ("no end marker: everything after the start", b"<body>\nA\nB", b"A\nB"),
            ("empty page", b"", b""),
        ]
        for label, content, body in cases:
            with self.subTest(label):
                run = self.merge({"p.htm": content}, b"p.htm\n")
                self.expect(run, console(3, DONE), 0, framed(body))

    def test_text_mode(self):
        # Windows text mode reads CR LF as a line feed and stops at Ctrl-Z;
        # elsewhere both pass as bytes.
        cases = [
            ("CR LF page", b"<html>\r\n<body>\r\nA\r\nB\r\n</body>\r\n", PLATFORM.pick(b"A\r\nB\r\n", b"A\nB\n")),
            ("Ctrl-Z in a page", b"<body>\nA\n\x1aB\n</body>\n", PLATFORM.pick(b"A\n\x1aB\n", b"A\n")),
        ]
        for label, content, body in cases:
            with self.subTest(label):
                run = self.merge({"p.htm": content}, b"p.htm\n")
                self.expect(run, console(3, DONE), 0, framed(body))
        with self.subTest("Ctrl-Z in the list"):
            run = self.merge({"p.htm": page(b"P\n"), "p.htm\x1aq": page(b"Q\n")}, b"p.htm\x1aq\n")
            self.expect(run, console(3, DONE), 0, framed(PLATFORM.pick(b"Q\n", b"P\n")))


class mended_faults(Case):
    def test_pages_that_end_early(self):
        cases = [
            ("ends before the start marker: contributes nothing", b"<html>\n<head>\n", b""),
            ("ends before the end marker: the rest is copied", b"<body>\nA\nB\n", b"A\nB\n"),
        ]
        for label, content, body in cases:
            with self.subTest(label):
                run = self.merge({"p.htm": content, "a.htm": A}, b"p.htm\na.htm\n")
                self.expect(run, console(3, DONE), 0, framed(body + b"A1\nA2\n"))

    def test_output_is_the_input(self):
        same = b"Die Output-Datei ist die Input-Datei!\n"
        for label, out_name, links in (("same name", "list.txt", {}), ("another path", "./sub/../list.txt", {}),
                                       ("hard link", "hard.txt", {"hard.txt": os.link}),
                                       ("symbolic link", "soft.txt", {"soft.txt": os.symlink})):
            with self.subTest(label):
                folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
                self.lay_out(folder, {"list.txt": b"a.htm\n", "a.htm": A, "sub": None})
                for link, make in links.items():
                    make(folder / "list.txt", folder / link)
                run = self.run_tool(["list.txt", out_name], folder=folder)
                self.expect(run, console(3, same), 1)
                self.assertEqual((folder / "list.txt").read_bytes(), b"a.htm\n")

    # Linux paths reach the same files under wine, so both hold on both.

    def test_read_failures(self):
        # /proc/self/mem opens, but reading it at its start fails.
        run = self.merge({"a.htm": A}, b"a.htm\n/proc/self/mem\na.htm\n")
        self.expect(run, console(3, b"Konnte die Lese-Datei /proc/self/mem nicht lesen!\n"), 1,
                    OPEN + b"A1\nA2\n")
        run = self.run_tool(["/proc/self/mem", "out.htm"])
        self.expect(run, console(3, b"Konnte die Input-Datei nicht lesen!\n"), 1, OPEN)

    def test_write_failure(self):
        # Every write to /dev/full fails: the disk is full.
        for label, pages, listed in (("small", {"a.htm": A}, b"a.htm\n"),
                                     ("larger than any buffer",
                                      {"big.htm": b"<body>\n" + (b"y" * 99 + b"\n") * 20000}, b"big.htm\n")):
            with self.subTest(label):
                run = self.merge(pages, listed, args=("list.txt", "/dev/full"))
                self.expect(run, console(3, b"Konnte die Output-Datei nicht schreiben!\n"), 1)


class lost_data(Case):
    """Faults that once lost a user's data: each case sets one up."""

    def test_a_standard_output_whose_reader_has_gone(self):
        # As `bodyweld l o | head -c0`: the messages are lost, never the
        # output, and the status is the merge's.
        body = b"x" * 99 + b"\n"
        cases = [
            ("complete merge", b"big.htm\n", 0, framed(body * 400)),
            ("missing page", b"big.htm\nmissing.htm\n", 1, OPEN + body * 400),
        ]
        for label, listed, status, output in cases:
            with self.subTest(label):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    run = self.merge({"big.htm": b"<body>\n" + body * 400 + b"</body>\n"}, listed, stdout=writer)
                finally:
                    os.close(writer)
                self.assertEqual(run.status, status)
                self.assertEqual(run.output(), PLATFORM.text(output))

    def test_an_output_pipe_whose_reader_quits(self):
        if PLATFORM.windows:
            self.skipTest("wine keeps a FIFO it writes open for reading as well: its reader never goes")
        folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
        self.lay_out(folder, {"big.htm": b"<body>\n" + (b"y" * 99 + b"\n") * 100000, "list.txt": b"big.htm\n"})
        os.mkfifo(folder / "out.fifo")

        def read_a_little():
            with open(folder / "out.fifo", "rb") as fifo:
                fifo.read(10)

        reader = threading.Thread(target=read_a_little)
        reader.start()
        run = self.run_tool(["list.txt", "out.fifo"], folder=folder)
        reader.join()
        self.expect(run, console(3, b"Konnte die Output-Datei nicht schreiben!\n"), 1)

    def test_closed_standard_descriptors_never_become_the_output(self):
        if PLATFORM.windows:
            # Closed before wine starts, they are wine's own first free
            # descriptors: it opens the DLLs it loads on them, and what the
            # program then gets is wine's doing (its exit status among it).
            self.skipTest("wine takes a closed descriptor for its own files before the program starts")
        for closed in ((0, 1), (1,), (0, 1, 2)):
            with self.subTest(closed=closed):
                run = self.merge({"a.htm": A}, b"a.htm\nmissing.htm\n", closed=closed, stdout=None)
                self.assertEqual(run.status, 1)
                self.assertEqual(run.output(), PLATFORM.text(OPEN + b"A1\nA2\n"))

    def test_the_output_name_swapped_for_a_link_to_the_list(self):
        # The output's name is made a link to the list while the list is
        # looked through: the file opened as the output is the one emptied,
        # and the list survives, whenever the swap comes.
        lines = PLATFORM.pick(300000, 3000)
        listing = b"a.htm\n" * lines
        folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
        self.lay_out(folder, {"list.txt": listing, "a.htm": A, "out.htm": b"old\n"})
        os.symlink("list.txt", folder / "link")
        proc = self.start_tool(["list.txt", "out.htm"], folder)
        time.sleep(0.1)
        os.replace(folder / "link", folder / "out.htm")
        run = self.finish(proc, folder)
        self.assertIn(run.status, (0, 1))
        self.assertEqual((folder / "list.txt").read_bytes(), listing)

    def test_a_page_named_by_the_outputs_descriptor(self):
        if PLATFORM.windows:
            self.skipTest("/proc/self/fd is Linux's")
        old = b"<body>\nold\n</body>\n"
        listing = b"".join(b"/proc/self/fd/%d\n" % n for n in range(4, 10))
        run = self.merge({"out.htm": old}, listing)
        self.assertRegex(run.stdout, rb"^Anzahl= 3\nDie Lese-Datei /proc/self/fd/\d ist die Output-Datei!\n$")
        self.assertEqual(run.status, 1)
        self.assertEqual(run.output(), old)

    def test_a_list_cut_short_while_it_is_read(self):
        # The list is emptied while its second page is being read.
        folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
        self.lay_out(folder, {"list.txt": b"a.htm\ngate.fifo\nb.htm\n", "a.htm": A, "b.htm": B})
        os.mkfifo(folder / "gate.fifo")
        writer = fifo_writer(folder / "gate.fifo", page(b"G\n"), before=lambda: os.truncate(folder / "list.txt", 0))
        run = self.run_tool(["list.txt", "out.htm"], folder=folder)
        writer.join()
        self.expect(run, console(3, b"Konnte die Input-Datei nicht lesen!\n"), 1)

    def test_runs_that_meet_are_refused(self):
        # The first run waits in its list for a page from a FIFO, holding
        # its list and its output; each second run is refused before it
        # changes anything, and the first completes.
        folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
        first_list = b"a.htm\ngate.fifo\nb.htm\n"
        self.lay_out(folder, {"list.txt": first_list, "other.txt": b"b.htm\n", "a.htm": A, "b.htm": B})
        os.mkfifo(folder / "gate.fifo")
        seconds = []

        def second_runs():
            for args in (["other.txt", "out.htm"], ["out.htm", "new.htm"], ["other.txt", "list.txt"]):
                seconds.append((args, self.run_tool(args, folder=folder)))

        writer = fifo_writer(folder / "gate.fifo", page(b"G\n"), before=second_runs)
        first = self.finish(self.start_tool(["list.txt", "out.htm"], folder), folder)
        writer.join()
        self.expect(first, console(3, DONE), 0, framed(b"A1\nA2\nG\nB1\n"))
        not_created = console(3, b"Konnte die Output-Datei nicht anlegen!\n")
        expected = {"out.htm": not_created, "new.htm": console(3, b"Konnte die Input-Datei nicht finden!\n"),
                    "list.txt": not_created}
        for args, run in seconds:
            with self.subTest(args=args):
                self.expect(run, expected[args[1]], 1)
        self.assertEqual((folder / "list.txt").read_bytes(), first_list)
        self.assertFalse((folder / "new.htm").exists())


def queue_size():
    """The queue that pages are read ahead into, as the tool is built with."""
    header = (Path(__file__).resolve().parent.parent / "src/pool.h").read_text()
    return int(re.search(r"queue_size = (\d+);", header).group(1))


def block_size():
    """The blocks that a large page is read in, as the tool is built with."""
    header = (Path(__file__).resolve().parent.parent / "src/body.h").read_text()
    return int(re.search(r"builtin_block = (\d+) \* 1024;", header).group(1)) * 1024


class read_ahead(Case):
    """The next pages are opened and begun while the run merges: nothing of
    that shows but its speed, whatever stops the run."""

    def test_a_failure_early_in_a_long_list(self):
        listing = b"a.htm\nmissing.htm\n" + b"b.htm\n" * 500
        run = self.merge({"a.htm": A, "b.htm": B}, listing)
        self.expect(run, console(3, NOT_FOUND % b"missing.htm"), 1, OPEN + b"A1\nA2\n")

    def test_the_output_deep_in_a_long_list(self):
        lines = 300
        # A new output is refused at its line, and the pages before it are in.
        run = self.merge({"a.htm": A, "b.htm": B}, b"a.htm\n" * lines + b"out.htm\n" + b"b.htm\n" * 50)
        self.expect(run, console(3, b"Die Lese-Datei out.htm ist die Output-Datei!\n"), 1,
                    OPEN + b"A1\nA2\n" * lines)
        # An existing one is found before it is emptied: the first listed
        # name of it, in list order.
        folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
        self.lay_out(folder, {"a.htm": A, "out.htm": b"old\n",
                              "list.txt": b"a.htm\n" * lines + b"./out.htm\n" + b"a.htm\n" * 20 + b"out.htm\n"})
        run = self.run_tool(["list.txt", "out.htm"], folder=folder)
        self.expect(run, console(3, b"Die Lese-Datei ./out.htm ist die Output-Datei!\n"), 1)
        self.assertEqual((folder / "out.htm").read_bytes(), b"old\n")

    def test_runs_of_empty_and_large_pages_around_the_ring(self):
        ring = queue_size()
        # Larger than the block a page is begun with, and an empty page.
        large = page(*[b"%06d large line\n" % i for i in range(8000)])
        files = {"large.htm": large, "empty.htm": b""}
        large_body = b"".join(b"%06d large line\n" % i for i in range(8000))
        for count in (ring - 1, ring, ring + 1, 2 * ring + 3):
            for first in ("large.htm", "empty.htm"):
                with self.subTest(count=count, first=first):
                    other = "empty.htm" if first == "large.htm" else "large.htm"
                    names = [first if i % 2 == 0 else other for i in range(count)]
                    run = self.merge(files, b"".join(n.encode() + b"\n" for n in names))
                    self.expect(run, console(3, DONE), 0,
                                framed(b"".join(large_body for n in names if n == "large.htm")))

    def test_a_fifo_after_a_failing_page_is_never_opened(self):
        if PLATFORM.windows:
            self.skipTest("wine opens a FIFO its own way")
        folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
        # While the run merges the big page, the lines after it are read
        # ahead, the FIFO's among them.
        big_body = b"y" * 99 + b"\n"
        self.lay_out(folder, {"big.htm": b"<body>\n" + big_body * 200000, "b.htm": B,
                              "list.txt": b"big.htm\nmissing.htm\n" + b"b.htm\n" * 5 + b"page.fifo\n"})
        fifo = folder / "page.fifo"
        os.mkfifo(fifo)
        run_over = threading.Event()
        opened_meanwhile = threading.Event()

        def wait_for_a_reader():
            # Opening for writing waits until someone opens it for reading.
            descriptor = os.open(fifo, os.O_WRONLY)
            if not run_over.is_set():
                opened_meanwhile.set()
            os.close(descriptor)

        writer = threading.Thread(target=wait_for_a_reader)
        writer.start()
        run = self.run_tool(["list.txt", "out.htm"], folder=folder)
        run_over.set()
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # lets the writer go
        writer.join()
        os.close(reader)
        self.assertFalse(opened_meanwhile.is_set(), "the FIFO was opened")
        self.expect(run, console(3, NOT_FOUND % b"missing.htm"), 1, OPEN + big_body * 200000)


def numbered(tag, count, first=0):
    """Lines that say their number and which version of a page they are of."""
    return b"".join(b"%06d %s line\n" % (i, tag) for i in range(first, first + count))


def exchange_names():
    """renameat2(RENAME_EXCHANGE): two names swap their files at once. None
    where the C library has no renameat2."""
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = getattr(libc, "renameat2", None)
    if renameat2 is None:
        return None
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    at_cwd, rename_exchange = -100, 2

    def exchange(a, b):
        if renameat2(at_cwd, os.fsencode(a), at_cwd, os.fsencode(b), rename_exchange) != 0:
            number = ctypes.get_errno()
            raise OSError(number, os.strerror(number), str(a))

    return exchange


def mounted(path):
    """Whether a file system is mounted at `path`, told without asking it."""
    target = os.path.realpath(path)
    with open("/proc/self/mountinfo") as mounts:
        return any(line.split()[4] == target for line in mounts)


class ReadGate:
    """slow_fs --hold-read: the `nth` read of the file `name` (its name in the
    served folder, as "big.htm"), counted over all its openings, waits until
    the case lets it go. slow_fs makes the file `control` once it holds the
    read; removing it lets the read go. So a case changes a page between its
    opening and its first read (nth = 1), or between two reads, at no time of
    its choosing:

        gate = ReadGate(folder.parent / "gate", "big.htm", 1)
        share = self.faulty_share(folder, backing, gate=gate)
        proc = self.started(["list.txt", "out.htm"], share)
        gate.wait_until_held(proc)   # the run waits in that read now
        (backing / "big.htm").write_bytes(other)
        gate.release()
        run = self.finish(proc, share)
    """

    def __init__(self, control, name, nth=1):
        self.control = Path(control)
        self.name = name
        self.nth = nth

    @property
    def options(self):
        return ["--hold-read", "/" + self.name, str(self.nth), str(self.control)]

    def wait_until_held(self, proc, within=30):
        """Returns once the read is held; fails if `proc` ends first, or
        after `within` seconds (a run that never gets there)."""
        deadline = time.monotonic() + within
        while not self.control.exists():
            if proc.poll() is not None:
                raise AssertionError("the run ended before its read of %s was held" % self.name)
            if time.monotonic() > deadline:
                raise AssertionError("the run did not read %s within %d s" % (self.name, within))
            time.sleep(0.005)

    def release(self):
        self.control.unlink(missing_ok=True)


def summary(stdout, status, output):
    """A run's result, short enough for a failure message: its console,
    status, the size of its output, how many of its numbered lines are of
    which version, and its last lines."""
    if output is None:
        return "status %d, %r, no output" % (status, stdout)
    versions = {}
    for tag in re.findall(rb"^\d{6} (\w+) line$", output, re.MULTILINE):
        versions[tag.decode()] = versions.get(tag.decode(), 0) + 1
    return "status %d, %r, output of %d bytes, lines %r, ending %r" % (status, stdout, len(output), versions,
                                                                     output.split(b"\n")[-3:])


class read_ahead_faults(Case):
    """What the helpers that read ahead must not change: a page is merged as
    it is at its turn, the run gets the descriptors and threads it needs or
    does without helpers, a failure ends the run at once, a FIFO is left to
    the run, and a list from a pipe is taken a line at a time. In each case
    the run without helpers shows what is right."""

    def fresh_folder(self, files=None):
        folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
        self.lay_out(folder, files or {})
        return folder

    def started(self, args, folder, **kw):
        """The tool, started; ended in cleanup should a case fail first."""
        proc = self.start_tool(args, folder, **kw)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.communicate()

        self.addCleanup(end)
        return proc

    def failed_run_and_its_time(self, folder, label):
        """Runs the tool on folder's list.txt with its standard output a pipe
        or a file (`label`), and returns the run, what the process left on
        its standard output when it ended, and how long it took."""
        stdout_path = folder.parent / ("stdout-" + folder.name)
        with open(stdout_path, "wb") as stdout_file:
            began = time.monotonic()
            # A leak check at the end stops every thread first, and waits for
            # those held up in the file system.
            proc = self.started(["list.txt", "out.htm"], folder,
                                stdout=subprocess.PIPE if label == "pipe" else stdout_file,
                                environment=dict(ENVIRONMENT, ASAN_OPTIONS="detect_leaks=0"))
            run = self.finish(proc, folder)
            took = time.monotonic() - began
        return run, run.stdout if label == "pipe" else stdout_path.read_bytes(), took

    def feed_fifo(self, path, content, close=True, within=10):
        """Opens the FIFO at `path` for writing once the tool has opened it
        for reading, writes `content` (small enough for the pipe) and closes
        it, or else returns it open. Fails if the tool has not opened it
        within `within` seconds."""
        deadline = time.monotonic() + within
        while True:
            try:
                descriptor = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                # No reader yet.
                if e.errno != errno.ENXIO:
                    raise
            if time.monotonic() > deadline:
                self.fail("the tool did not open %s within %d s" % (path.name, within))
            time.sleep(0.01)
        os.write(descriptor, content)
        if not close:
            return descriptor
        os.close(descriptor)
        return None

    def assert_one_of(self, run, results):
        """The run's console, status and output are those of one of
        `results`, and it wrote nothing on standard error."""
        got = (run.stdout, run.status, run.output())
        if got not in results:
            self.fail("\n".join(["got " + summary(*got), "wanted one of:"] + ["  " + summary(*r) for r in results]))
        self.assertEqual(run.stderr, b"")

    # A page read ahead and changed before its turn.

    def test_a_page_changed_after_it_was_read_ahead_is_merged_as_one_version(self):
        if PLATFORM.windows:
            self.skipTest("wine opens a FIFO its own way: nothing holds the run while the page changes")
        # Larger than the first block read ahead, so that the page is left
        # open, its rest unread, when it changes.
        old_lines = numbered(b"old", 20000)
        old = b"<body>\n" + old_lines + b"</body>\n"
        new_lines = numbered(b"new", 20000)
        grown_lines = old_lines + numbered(b"more", 5000, 20000)
        cut_lines = old_lines[:16 * 1000]  # fewer than the first block's

        def overwrite(content):
            # Written over in place: the same file, not emptied first.
            def change(path):
                descriptor = os.open(path, os.O_WRONLY)
                try:
                    os.write(descriptor, content)
                finally:
                    os.close(descriptor)
            return change

        def replace(path):
            (path.parent / "big.new").write_bytes(b"<body>\n" + new_lines + b"</body>\n")
            os.replace(path.parent / "big.new", path)

        gate = page(b"G\n")
        old_whole = (console(3, DONE), 0, framed(b"G\n" + old_lines))
        cases = [
            # label, change to big.htm, the results allowed
            ("rewritten in place", overwrite(b"<body>\n" + new_lines + b"</body>\n"),
             [(console(3, DONE), 0, framed(b"G\n" + new_lines))]),
            ("cut short in place", lambda path: os.truncate(path, 7 + len(cut_lines)),
             [(console(3, DONE), 0, framed(b"G\n" + cut_lines))]),
            ("grown in place", overwrite(b"<body>\n" + grown_lines + b"</body>\n"),
             [(console(3, DONE), 0, framed(b"G\n" + grown_lines))]),
            # The file that was read ahead is still whole where its name is
            # gone or leads elsewhere: that, or what the name leads to now.
            ("deleted", os.remove, [old_whole, (console(3, NOT_FOUND % b"big.htm"), 1, OPEN + b"G\n")]),
            ("replaced by a rename", replace, [old_whole, (console(3, DONE), 0, framed(b"G\n" + new_lines))]),
        ]
        for label, change, results in cases:
            with self.subTest(label):
                folder = self.fresh_folder({"big.htm": old, "list.txt": b"gate.fifo\nbig.htm\n"})
                os.mkfifo(folder / "gate.fifo")
                proc = self.started(["list.txt", "out.htm"], folder)
                # The run waits at its first page, a FIFO, while big.htm is
                # read ahead; it changes, and only then the FIFO's page comes.
                time.sleep(0.5)
                change(folder / "big.htm")
                self.feed_fifo(folder / "gate.fifo", gate)
                self.assert_one_of(self.finish(proc, folder), results)

    # Few descriptors, no threads.

    def test_a_page_rewritten_at_another_size_before_its_first_read_is_merged_whole(self):
        # Its size is taken at its open; it is rewritten in place (as cp
        # does) while its first read is held. The read asks a byte past the
        # size taken, so a page that grew or shrank is seen and read again as
        # it is now; into a pipe, where what was written cannot be taken back,
        # the run fails with the page's message.
        self.need_slow_file_system()
        cases = [
            # Label, the page's body at its open, then at its first read.
            ("grown", numbered(b"old", 40), numbered(b"new", 240)),
            ("grown, from 64 KB to 192 KB", numbered(b"old", 4000), numbered(b"new", 12000)),
            ("grown by a byte", b"old\n", b"old\n\n"),
            ("shrunk", numbered(b"old", 240), numbered(b"new", 40)),
        ]
        for label, before, after in cases:
            for old_output in (None, b"yesterday\n"):
                with self.subTest(label, existing_output=old_output is not None):
                    files = {"list.txt": b"a.htm\np.htm\n", "a.htm": A, "p.htm": page(before)}
                    if old_output is not None:
                        files["out.htm"] = old_output
                    backing = self.fresh_folder(files)
                    folder = self.fresh_folder()
                    gate = ReadGate(folder / "gate", "p.htm", 1)
                    share = self.faulty_share(folder, backing, gate=gate)
                    proc = self.started(["list.txt", "out.htm"], share)
                    gate.wait_until_held(proc)
                    (backing / "p.htm").write_bytes(page(after))
                    gate.release()
                    run = self.finish(proc, share)
                    self.expect(run, console(3, DONE), 0, framed(b"A1\nA2\n" + after))
        # Into a pipe the run cannot take back what it wrote: it fails with
        # the page's message. Where the change was seen before anything of
        # the page was written (a helper read it ahead, or a hint to the
        # system had the held read made for it), the page is merged whole,
        # one version or the other.
        backing = self.fresh_folder({"list.txt": b"p.htm\n", "p.htm": page(numbered(b"old", 40))})
        folder = self.fresh_folder()
        gate = ReadGate(folder / "gate", "p.htm", 1)
        share = self.faulty_share(folder, backing, gate=gate)
        proc = self.started(["list.txt", "/dev/stdout"], share, stdout=subprocess.PIPE)
        gate.wait_until_held(proc)
        (backing / "p.htm").write_bytes(page(numbered(b"new", 240)))
        gate.release()
        run = self.finish(proc, share)
        if run.status == 0:
            self.assertIn(run.stdout, [console(3) + framed(numbered(version, count)) + DONE
                                       for version, count in ((b"old", 40), (b"new", 240))])
        else:
            self.assertEqual(run.status, 1)
            # The message, and the output's bytes after it as they are flushed.
            self.assertTrue(run.stdout.startswith(console(3, b"Konnte die Lese-Datei p.htm nicht lesen!\n")),
                            run.stdout[:200])

    def test_another_program_may_delete_a_page_while_it_waits(self):
        # Windows: a page that a helper holds open, waiting for its turn
        # behind a large one, is shared for deleting, as a page that is not
        # open yet is. It is then merged whole as it was read, or not found.
        if not PLATFORM.windows:
            self.skipTest("Linux lets any file be deleted, open or not")
        held = numbered(b"held", 20000)
        big = b"y" * 99 + b"\n"
        folder = self.fresh_folder({"big.htm": page(big * 600000), "held.htm": page(held),
                                    "list.txt": b"big.htm\nheld.htm\n"})
        proc = self.started(["list.txt", "out.htm"], folder)
        time.sleep(0.5)
        deleting = subprocess.run(TOOL[:-1] + ["cmd", "/c", "del", "held.htm"], cwd=folder,
                                  stdin=subprocess.DEVNULL, capture_output=True, env=ENVIRONMENT, timeout=60)
        run = self.finish(proc, folder)
        self.assertFalse((folder / "held.htm").exists(), deleting.stdout + deleting.stderr)
        if run.status == 0:
            self.expect(run, console(3, DONE), 0, framed(big * 600000 + held))
        else:
            self.expect(run, console(3, NOT_FOUND % b"held.htm"), 1, OPEN + big * 600000)

    def test_few_descriptors_are_enough(self):
        if PLATFORM.windows:
            self.skipTest("wine itself needs more descriptors than these limits allow")
        if SANITIZED:
            self.skipTest("a sanitizer's runtime needs more descriptors than these limits allow")
        # Standard input, output and error, the list and the output take five
        # descriptors: a limit of six leaves one for a page; helpers start
        # from twelve on, and then hold pages of their own. The large pages
        # are larger than the first block read ahead, so that a helper keeps
        # each one open; the small ones between them are read whole and
        # closed, so that the run holds no page of its own while the helpers
        # open the next large ones.
        large = [numbered(b"p%d" % i, 6000) for i in range(6)]
        pages = {"p%d.htm" % i: page(body) for i, body in enumerate(large)}
        pages["s.htm"] = page(b"s\n")
        listing = b"".join(b"p%d.htm\ns.htm\ns.htm\ns.htm\n" % (i % 6) for i in range(12))
        output = framed(b"".join(large[i % 6] + b"s\n" * 3 for i in range(12)))
        # At the lowest, no helper starts; from 12 on one does, at 20 three.
        for limit in (6, 7, 8, 9, 12, 16, 20):
            with self.subTest(limit=limit):
                run = self.merge(pages, listing, limits=[(resource.RLIMIT_NOFILE, limit)])
                self.expect(run, console(3, DONE), 0, output)

    def pages_for_a_run_without_threads(self):
        # Small pages, one read ahead in more than one block, and one large
        # enough for its body to be written while it is read.
        large = numbered(b"large", 70000)
        files = {"a.htm": A, "mid.htm": page(numbered(b"mid", 20000)), "large.htm": page(large)}
        listing = b"a.htm\nmid.htm\nlarge.htm\na.htm\nmid.htm\n"
        output = framed(b"A1\nA2\n" + numbered(b"mid", 20000) + large + b"A1\nA2\n" + numbered(b"mid", 20000))
        return files, listing, output

    def libraries_that_start_no_thread(self):
        """The preloaded libraries by which no thread can be started: label
        and library."""
        if PLATFORM.windows:
            self.skipTest("a library is preloaded into Linux programs only")
        if not (PRELOAD and PRELOAD_NO_THREAD_MEMORY):
            self.skipTest("no --preload or --preload-no-thread-memory library given (tests/CMakeLists.txt builds "
                          "failing_pthread_create and thread_start_without_memory on Linux)")
        return [("the system refuses the thread", PRELOAD), ("no memory for the thread's start",
                                                             PRELOAD_NO_THREAD_MEMORY)]

    def test_no_thread_can_be_started(self):
        # Enough pages that the run wants helpers as it goes.
        files, listing, output = self.pages_for_a_run_without_threads()
        listing *= 10
        output = framed(output[len(OPEN):-len(CLOSE)] * 10)
        for label, library in self.libraries_that_start_no_thread():
            with self.subTest(label):
                run = self.merge(files, listing, environment=dict(ENVIRONMENT, LD_PRELOAD=library))
                self.expect(run, console(3, DONE), 0, output)

    def test_no_thread_can_be_started_for_slow_pages(self):
        # Slow pages make the run want more helpers as it goes, and a large
        # one (more than a few blocks) the readers that read it ahead:
        # neither can be had.
        self.need_slow_file_system()
        libraries = self.libraries_that_start_no_thread()
        bodies = {"a.htm": numbered(b"a", 3), "large.htm": numbered(b"large", 200000)}
        backing = self.fresh_folder({name: page(body) for name, body in bodies.items()})
        names = ["a.htm", "a.htm", "large.htm", "a.htm"]
        listing = b"".join(b"slow/%s\n" % n.encode() for n in names)
        for label, library in libraries:
            with self.subTest(label):
                folder = self.fresh_folder({"list.txt": listing})
                self.slow_file_system(folder, backing, "--delay-ms", "20")
                run = self.run_tool(["list.txt", "out.htm"], folder=folder,
                                    environment=dict(ENVIRONMENT, LD_PRELOAD=library))
                self.expect(run, console(3, DONE), 0, framed(b"".join(bodies[n] for n in names)))

    def test_the_build_without_helpers_starts_no_thread(self):
        if PLATFORM.windows:
            self.skipTest("a library is preloaded into Linux programs only")
        if not PRELOAD:
            self.skipTest("no --preload library given (tests/CMakeLists.txt builds failing_pthread_create on Linux)")
        if SANITIZED:
            self.skipTest("a sanitizer's runtime starts threads of its own")
        # Many pages, large ones, into a new output and an existing one, on
        # the disk and on a slow file system: every kind of job that a
        # helper could take. On the disk, the build with helpers may find
        # that none pay (one or two processors); for slow pages it wants
        # them whatever the processors.
        files, listing, output = self.pages_for_a_run_without_threads()
        places = [("disk", "", 10)] + ([("slow file system", "slow/", 2)] if SLOW_FS else [])
        for (place, prefix, times), existing in itertools.product(places, (False, True)):
            with self.subTest(place=place, existing_output=existing):
                log = Path(tempfile.mkdtemp(dir=self.scratch.name)) / "threads.log"
                folder = Path(tempfile.mkdtemp(dir=self.scratch.name))
                lines = b"".join(prefix.encode() + line + b"\n" for line in listing.splitlines()) * times
                self.lay_out(folder, {"list.txt": lines, **({"out.htm": b"old\n"} if existing else {})})
                if prefix:
                    self.slow_file_system(folder, self.fresh_folder(files), "--delay-ms", "2")
                else:
                    self.lay_out(folder, files)
                run = self.run_tool(["list.txt", "out.htm"], folder=folder,
                                    environment=dict(ENVIRONMENT, LD_PRELOAD=PRELOAD, FAILING_PTHREAD_CREATE_LOG=str(log)))
                self.expect(run, console(3, DONE), 0, framed(output[len(OPEN):-len(CLOSE)] * times))
                tried = log.read_text().count("pthread_create") if log.exists() else 0
                if WITHOUT_HELPERS:
                    self.assertEqual(tried, 0, "the build without helpers tried to start a thread")
                elif prefix:
                    # Once, and then no more: the run goes on without.
                    self.assertEqual(tried, 1, "the build with helpers started none, or kept trying")
                else:
                    self.assertLessEqual(tried, 1, "the build with helpers kept trying")

    def test_too_little_memory_for_threads(self):
        if PLATFORM.windows:
            self.skipTest("wine itself takes more address space than these limits allow")
        if SANITIZED:
            self.skipTest("a sanitizer's runtime reserves more address space than these limits allow")
        # Enough for the run without helpers, too little for the stacks of
        # helper threads.
        files, listing, output = self.pages_for_a_run_without_threads()
        for megabytes in (12, 20, 40):
            with self.subTest(megabytes=megabytes):
                run = self.merge(files, listing, limits=[(resource.RLIMIT_AS, megabytes << 20)])
                self.expect(run, console(3, DONE), 0, output)

    # Pages on a file system of their own.

    def need_slow_file_system(self):
        if PLATFORM.windows:
            self.skipTest("FUSE is Linux's, and wine's own server would wait on it as well")
        if not SLOW_FS:
            self.skipTest("no --slow-fs program given (tests/CMakeLists.txt builds slow_fs where pkg-config "
                          "finds fuse3: apt-get install fuse3 libfuse3-dev pkgconf)")
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse: FUSE file systems cannot be mounted here")
        if not shutil.which("fusermount3"):
            self.skipTest("no fusermount3 to unmount a FUSE file system with (apt-get install fuse3)")

    def slow_file_system(self, folder, backing, *options, at="slow"):
        """Mounts the FUSE file system that serves `backing` at folder/`at`,
        unmounted again in cleanup, before the scratch folder goes."""
        mount_point = folder / at
        mount_point.mkdir()
        log_path = folder.parent / ("slow_fs-%s.log" % folder.name)
        with open(log_path, "wb") as log:
            daemon = subprocess.Popen([SLOW_FS, *options, str(backing), str(mount_point)], stdin=subprocess.DEVNULL,
                                      stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.unmount, mount_point, daemon)
        deadline = time.monotonic() + 10
        while not mounted(mount_point):
            if daemon.poll() is not None or time.monotonic() > deadline:
                self.skipTest("slow_fs could not mount its file system here: "
                              + log_path.read_text(errors="replace").strip())
            time.sleep(0.02)
        return mount_point

    def faulty_share(self, folder, backing, gate=None, full_after=None, refuse_truncate=False, whole_seconds=False,
                     at="share"):
        """A writable slow_fs share of `backing` at folder/`at`, with the faults
        asked for: a read held at `gate` (a ReadGate) until the case lets it
        go; a disk full once a file written holds `full_after` bytes (ENOSPC);
        truncations refused (EIO); times in whole seconds. Returns the share.
        A held read is let go in cleanup, before the share is unmounted."""
        options = ["--writable"]
        if gate:
            options += gate.options
        if full_after is not None:
            options += ["--full-after", str(full_after)]
        if refuse_truncate:
            options.append("--refuse-truncate")
        if whole_seconds:
            options.append("--whole-seconds")
        share = self.slow_file_system(folder, backing, *options, at=at)
        if gate:
            self.addCleanup(gate.release)
        return share

    def unmount(self, mount_point, daemon):
        # Lazily, should something still hold a file on it.
        for command in (["fusermount3", "-u"], ["fusermount3", "-uz"]):
            if not mounted(mount_point):
                break
            try:
                subprocess.run(command + [str(mount_point)], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=20)
            except subprocess.TimeoutExpired:
                pass
        try:
            daemon.wait(timeout=20)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()

    def test_a_failure_ends_the_run_without_waiting_for_slow_pages(self):
        self.need_slow_file_system()
        delay = 5
        backing = self.fresh_folder({"b.htm": page(numbered(b"b", 6000)), "c.htm": B})
        # The first page keeps the run busy while the helpers take the lines
        # after the missing page, on to the slow ones.
        first = numbered(b"first", 100000)
        for label in ("pipe", "file"):
            with self.subTest(stdout=label):
                folder = self.fresh_folder({"first.htm": page(first),
                                            "list.txt": b"first.htm\nmissing.htm\n" + b"slow/b.htm\nslow/c.htm\n" * 6})
                self.slow_file_system(folder, backing, "--delay-ms", str(delay * 1000))
                run, stdout, took = self.failed_run_and_its_time(folder, label)
                self.assertEqual(stdout, console(3, NOT_FOUND % b"missing.htm"))
                self.assertEqual(run.status, 1)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.output(), OPEN + first)
                self.assertLess(took, 3, "the failed run waited for the slow file system (%d s a call)" % delay)

    def test_a_typo_ends_the_look_up_without_waiting_for_slow_pages(self):
        # Before an existing output is emptied every line is looked up; a
        # line that names no file ends the run there, as it would without
        # helpers, however slow the pages after it are.
        self.need_slow_file_system()
        delay = 5
        backing = self.fresh_folder({"b.htm": B})
        old = b"<body>\nold page, still needed\n</body>\n"
        local = b"".join(b"a%d.htm\n" % (i % 4) for i in range(100))
        for label in ("pipe", "file"):
            with self.subTest(stdout=label):
                folder = self.fresh_folder({"a0.htm": A, "a1.htm": A, "a2.htm": A, "a3.htm": A, "out.htm": old,
                                            "list.txt": local + b"missing.htm\n" + b"slow/b.htm\n" * 200})
                self.slow_file_system(folder, backing, "--delay-ms", str(delay * 1000))
                run, stdout, took = self.failed_run_and_its_time(folder, label)
                self.assertEqual(stdout, console(3, NOT_FOUND % b"missing.htm"))
                self.assertEqual(run.status, 1)
                self.assertEqual((folder / "out.htm").read_bytes(), old)
                self.assertLess(took, 3, "the look-up waited for the slow file system (%d s a call)" % delay)

    def test_the_look_up_on_a_share_opens_no_page(self):
        # A helper's look-up on a local disk has the system begin to read the
        # page for the merge after it; on a share, where each call is a round
        # trip and the merge opens the page again in any case, a look-up asks
        # for the name's status only, and every page is opened once.
        self.need_slow_file_system()
        lines = 60
        backing = self.fresh_folder({"b.htm": B})
        folder = self.fresh_folder({"out.htm": b"old\n"})
        self.slow_file_system(folder, backing, "--delay-ms", "2")
        counts = folder / "slow" / ".slow_fs_counts"
        opened_before = self.calls_served(counts, "open")
        run = self.merge({}, b"slow/b.htm\n" * lines, folder=folder)
        self.expect(run, console(3, DONE), 0, framed(b"B1\n" * lines))
        self.assertEqual(self.calls_served(counts, "open") - opened_before, lines)

    def test_a_page_read_in_one_read_costs_one_read(self):
        # A page is asked for its size and one byte more: where it fits one
        # read (less than a helper's 64 KiB here), that read tells whether it
        # changed, and its end, with no read more to see it (on a share each
        # is a round trip). The helpers' way, and the run's in the build
        # without them.
        self.need_slow_file_system()
        lines = 60
        backing = self.fresh_folder({"b.htm": B, "mid.htm": page(numbered(b"mid", 2000))})
        folder = self.fresh_folder()
        self.slow_file_system(folder, backing)
        counts = folder / "slow" / ".slow_fs_counts"
        # Each into a new output: the look-up before an existing one has the
        # system read the page ahead, which a FUSE file system serves as reads.
        for name, merged in ((b"b.htm", b"B1\n"), (b"mid.htm", numbered(b"mid", 2000))):
            with self.subTest(name):
                read_before = self.calls_served(counts, "read")
                output = name.decode() + ".out"
                run = self.merge({}, b"slow/%s\n" % name * lines, folder=folder, args=("list.txt", output))
                self.expect(run, console(3, DONE), 0, framed(merged * lines), output_name=output)
                self.assertEqual(self.calls_served(counts, "read") - read_before, lines)

    def test_pages_that_honour_o_nonblock(self):
        # Reading ahead opens a page without waiting, should a FIFO have taken
        # its name; a read of such a file may then answer EAGAIN.
        self.need_slow_file_system()
        large = numbered(b"large", 20000)
        backing = self.fresh_folder({"a.htm": A, "large.htm": page(large)})
        folder = self.fresh_folder()
        self.slow_file_system(folder, backing, "--eagain-nonblocking")
        run = self.merge({}, b"slow/a.htm\nslow/large.htm\nslow/a.htm\nslow/large.htm\n", folder=folder)
        self.expect(run, console(3, DONE), 0, framed(b"A1\nA2\n" + large + b"A1\nA2\n" + large))

    def test_a_page_rewritten_during_its_own_read_is_merged_as_one_version(self):
        # A large page on a slow share, written over in place while it is
        # read: the same size, other bytes, its modification time put back.
        # Its change time still moves, so the run sees it: into a plain file
        # the page comes out whole, as it was before or after; into a pipe or
        # a device, which cannot go back, the run fails, unless the page was
        # read whole before it changed, or changed before the run began to
        # write it (it had read only its first block ahead). Never old bytes
        # and new ones together.
        self.need_slow_file_system()
        filler = b"." * 80

        def version(tag):
            return b"".join(b"%07d %s %s\n" % (i, tag, filler) for i in range(220000))

        old, new = version(b"old"), version(b"new")
        backing = self.fresh_folder()
        big = backing / "big.htm"
        failed = (console(3, b"Konnte die Lese-Datei slow/big.htm nicht lesen!\n"), 1, None)
        whole = [(console(3, DONE), 0, framed(old)), (console(3, DONE), 0, framed(new))]
        # A device of the case's own, as other runs of the tool may hold a lock
        # on /dev/null: a null device where one can be made (as root), which
        # tells where it stands but cannot be cut; else a terminal.
        device = self.fresh_folder() / "null"
        try:
            os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            device = self.drained_terminal()
        cases = [
            # output, runs, the results allowed (None: its output unseen)
            ("out.htm", 20, whole),
            ("out.fifo", 10, [failed] + whole),
            (str(device), 10, [failed, (console(3, DONE), 0, None)]),
        ]
        for output_name, runs, results in cases:
            folder = self.fresh_folder({"list.txt": b"slow/big.htm\n"})
            self.slow_file_system(folder, backing, "--delay-ms", "20")
            counts = folder / "slow" / ".slow_fs_counts"
            into_pipe = output_name.endswith(".fifo")
            if into_pipe:
                os.mkfifo(folder / output_name)
            for attempt in range(runs):
                with self.subTest(output=output_name, attempt=attempt):
                    big.write_bytes(b"<body>\n" + old + b"</body>\n")
                    written = big.stat().st_mtime_ns
                    reads_before = self.reads_served(counts)
                    received = []
                    if into_pipe:
                        reader = threading.Thread(target=lambda: received.append(
                            (folder / output_name).read_bytes()))
                        reader.start()
                    proc = self.started(["list.txt", output_name], folder)
                    # Once the page is being read, a few reads later each time,
                    # so that the change falls at many places of the read.
                    while self.reads_served(counts) < reads_before + 1 + attempt % 12 and proc.poll() is None:
                        time.sleep(0.001)
                    with open(big, "r+b") as rewrite:
                        os.pwrite(rewrite.fileno(), b"<body>\n" + new + b"</body>\n", 0)
                    os.utime(big, ns=(written, written))
                    run = self.finish(proc, folder)
                    if into_pipe:
                        reader.join()
                    merged = received[0] if into_pipe else run.output() if output_name == "out.htm" else None
                    allowed = [(stdout, status) for stdout, status, output in results if output is None]
                    if (run.stdout, run.status, merged) not in results and (run.stdout, run.status) not in allowed:
                        self.fail("got status %d, %r, with %d old lines and %d new ones" % (
                            run.status, run.stdout, (merged or b"").count(b" old "), (merged or b"").count(b" new ")))
                    self.assertEqual(run.stderr, b"")

    def drained_terminal(self):
        """The name of a pseudo-terminal whose other end is read, until the
        case ends, as fast as it is written."""
        terminal, device = os.openpty()
        tty.setraw(device)

        def drain():
            try:
                while os.read(terminal, 1 << 16):
                    pass
            except OSError:
                pass  # its other end is closed

        reader = threading.Thread(target=drain)
        reader.start()
        self.addCleanup(os.close, terminal)
        self.addCleanup(reader.join)
        self.addCleanup(os.close, device)
        return os.ttyname(device)

    def reads_served(self, counts):
        """How many reads slow_fs has served so far."""
        return self.calls_served(counts, "read")

    def calls_served(self, counts, kind):
        """How many calls of `kind` slow_fs has served so far."""
        for line in counts.read_text().splitlines():
            counted, number = line.split()
            if counted == kind:
                return int(number)
        self.fail("slow_fs counts no %s calls" % kind)

    # FIFOs.

    def test_a_name_swapped_with_a_fifo_is_never_opened_ahead(self):
        if PLATFORM.windows:
            self.skipTest("wine opens a FIFO its own way")
        exchange = exchange_names()
        if exchange is None:
            self.skipTest("the C library has no renameat2")
        # While the run merges the first page, the lines after it are read
        # ahead: a missing page, and then a name that is a plain file and a
        # FIFO by turns. The run stops at the missing page, so whoever opens
        # the FIFO is a helper, which must leave a FIFO to the run.
        first = numbered(b"first", 100000)
        folder = self.fresh_folder({"first.htm": page(first), "swapped.htm": B,
                                    "list.txt": b"first.htm\nmissing.htm\n" + b"swapped.htm\n" * 12})
        # The FIFO keeps a name of its own to be opened by.
        fifo = folder / "fifo"
        os.mkfifo(fifo)
        os.link(fifo, folder / "other")
        try:
            exchange(folder / "swapped.htm", folder / "other")
            exchange(folder / "swapped.htm", folder / "other")
        except OSError as e:
            self.skipTest("this file system cannot swap two names: %s" % e)
        stop = threading.Event()
        opened = threading.Event()
        failures = []

        def swap():
            try:
                while not stop.is_set():
                    exchange(folder / "swapped.htm", folder / "other")
            except OSError as e:
                failures.append(e)

        def wait_for_a_reader():
            # Opening for writing waits until someone opens it for reading.
            while not stop.is_set():
                descriptor = os.open(fifo, os.O_WRONLY)
                if not stop.is_set():
                    opened.set()
                os.close(descriptor)

        threads = [threading.Thread(target=swap), threading.Thread(target=wait_for_a_reader)]
        for thread in threads:
            thread.start()
        try:
            # The swap must come between a helper's look at the name and its
            # opening of it: run after run, for a few seconds.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not opened.is_set():
                (folder / "out.htm").unlink(missing_ok=True)
                run = self.run_tool(["list.txt", "out.htm"], folder=folder)
                self.expect(run, console(3, NOT_FOUND % b"missing.htm"), 1, OPEN + first)
        finally:
            stop.set()
            # Lets the writer go, should it still wait.
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            for thread in threads:
                thread.join(timeout=10)
            os.close(reader)
        self.assertEqual(failures, [])
        self.assertFalse(opened.is_set(), "the FIFO was opened")

    def test_a_list_from_a_fifo_is_taken_a_line_at_a_time(self):
        if PLATFORM.windows:
            self.skipTest("wine opens a FIFO its own way")
        # The program that writes the list writes the first line, then feeds
        # the FIFO page that it names, and only then the rest of the list: a
        # run that waits for more of the list before it takes the first line
        # never opens the page, and both wait for ever.
        folder = self.fresh_folder({"a.htm": A})
        os.mkfifo(folder / "list.fifo")
        os.mkfifo(folder / "page.fifo")
        proc = self.started(["list.fifo", "out.htm"], folder)
        listing = self.feed_fifo(folder / "list.fifo", b"page.fifo\n", close=False)
        try:
            self.feed_fifo(folder / "page.fifo", page(b"G\n"))
            os.write(listing, b"a.htm\n")
        finally:
            os.close(listing)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.fail("the run did not end")
        self.expect(self.finish(proc, folder), console(3, DONE), 0, framed(b"G\nA1\nA2\n"))


    def test_a_byte_order_mark_split_between_two_writes_of_a_fifo(self):
        if PLATFORM.windows:
            self.skipTest("wine opens a FIFO its own way")
        # The list's writer writes its first byte alone, and the rest only
        # once the run has read that byte (the pipe holds nothing more): the
        # run reads on until it can tell the byte order mark.
        for label, listing in (("UTF-16", utf16("a.htm\r\n" + JP + "\r\n")),
                               ("UTF-8 with a BOM", b"\xef\xbb\xbf" + ("a.htm\n" + JP + "\n").encode())):
            with self.subTest(label):
                folder = self.fresh_folder(pages_named("a.htm", JP))
                os.mkfifo(folder / "list.fifo")
                proc = self.started(["list.fifo", "out.htm"], folder)
                writer = self.feed_fifo(folder / "list.fifo", listing[:1], close=False)
                try:
                    unread = ctypes.c_int(1)
                    while unread.value > 0 and proc.poll() is None:
                        fcntl.ioctl(writer, termios.FIONREAD, unread)
                        time.sleep(0.001)
                    os.write(writer, listing[1:])
                finally:
                    os.close(writer)
                self.expect(self.finish(proc, folder), console(3, DONE), 0, framed(bodies("a.htm", JP)))


class pages_in_flight(Case):
    """Pages on a share that keeps them waiting: the helpers grow in number
    while the run waits for them, up to a dozen or as the open files allow,
    and many pages are in flight at once. Nothing of that shows: the output
    is the list's pages in its order, each one whole as one version, and a
    failure ends the run at once without waiting for the share. The run
    without helpers shows what is right."""

    # The FUSE helpers of read_ahead_faults.
    fresh_folder = read_ahead_faults.fresh_folder
    started = read_ahead_faults.started
    failed_run_and_its_time = read_ahead_faults.failed_run_and_its_time
    assert_one_of = read_ahead_faults.assert_one_of
    need_slow_file_system = read_ahead_faults.need_slow_file_system
    slow_file_system = read_ahead_faults.slow_file_system
    unmount = read_ahead_faults.unmount

    # Names that slow_fs --slow-names "slow-*" delays; the others answer at once.
    SLOW_NAMES = "slow-*"

    def test_pages_that_answer_at_different_speeds_merge_in_list_order(self):
        self.need_slow_file_system()
        # Small pages, read whole by the first block, and large ones (more
        # than the first block), which helpers keep open until their turn;
        # slow ones and fast ones of each.
        bodies = {"slow-%d.htm" % i: numbered(b"slow%d" % i, 3) for i in range(4)}
        bodies.update({"slow-large%d.htm" % i: numbered(b"slowlarge%d" % i, 6000) for i in range(2)})
        bodies.update({"fast-%d.htm" % i: numbered(b"fast%d" % i, 2) for i in range(6)})
        bodies["fast-large.htm"] = numbered(b"fastlarge", 6000)
        backing = self.fresh_folder({name: page(body) for name, body in bodies.items()})
        # 60 lines, slow ones among many fast ones, most names more than once:
        # each slow page is overtaken by the fast ones after it.
        slow = sorted(n for n in bodies if n.startswith("slow-"))
        fast = sorted(n for n in bodies if n.startswith("fast-"))
        names = [slow[i // 5 % len(slow)] if i % 5 == 1 else fast[(i * 3) % len(fast)] for i in range(60)]
        listing = b"".join(b"slow/%s\n" % n.encode() for n in names)
        output = framed(b"".join(bodies[n] for n in names))
        # Into a new output, and into an existing one: then every line is
        # looked up first, on the same share, before the merge.
        for existing in (None, b"old output\n" * 10000):
            with self.subTest(existing_output=existing is not None):
                folder = self.fresh_folder({"list.txt": listing, **({"out.htm": existing} if existing else {})})
                self.slow_file_system(folder, backing, "--delay-ms", "100", "--slow-names", self.SLOW_NAMES)
                run = self.run_tool(["list.txt", "out.htm"], folder=folder)
                self.expect(run, console(3, DONE), 0, output)

    def test_a_failure_with_many_slow_pages_in_flight_ends_the_run_at_once(self):
        self.need_slow_file_system()
        delay = 5
        pages = {"m%d.htm" % i: page(numbered(b"m%d" % i, 40)) for i in range(4)}
        pages.update({"s%d.htm" % i: page(numbered(b"s%d" % i, 6000 if i % 2 else 3)) for i in range(4)})
        backing = self.fresh_folder(pages)
        # The first pages keep the helpers a while (20 ms a call), so that
        # the run waits for them with every helper busy and more started,
        # until many are held up for seconds by the lines after the missing
        # page: small and large pages that take 5 s a call.
        medium = [b"m%d.htm" % (i % 4) for i in range(16)]
        listing = (b"".join(b"medium/" + n + b"\n" for n in medium) + b"missing.htm\n"
                   + b"".join(b"stuck/s%d.htm\n" % (i % 4) for i in range(24)))
        merged = OPEN + b"".join(numbered(b"m%d" % (i % 4), 40) for i in range(16))
        for label in ("pipe", "file"):
            with self.subTest(stdout=label):
                folder = self.fresh_folder({"list.txt": listing})
                self.slow_file_system(folder, backing, "--delay-ms", "20", at="medium")
                self.slow_file_system(folder, backing, "--delay-ms", str(delay * 1000), at="stuck")
                run, stdout, took = self.failed_run_and_its_time(folder, label)
                self.assertEqual(stdout, console(3, NOT_FOUND % b"missing.htm"))
                self.assertEqual(run.status, 1)
                self.assertEqual(run.stderr, b"")
                # Nothing of the pages after the failing line.
                self.assertEqual(run.output(), merged)
                self.assertLess(took, 3, "the failed run waited for the slow file system (%d s a call)" % delay)

    def test_a_page_slow_to_open_is_read_ahead_after_its_first_slow_read(self):
        # A large page is read ahead from its first slow read of a whole
        # block, and only where more than two blocks are left. This one is
        # three blocks and a half: after its first read enough is left, after
        # a second too little. So helpers read its later blocks only where the
        # first slow read was seen. The small slow pages before it have the
        # run take helpers on.
        self.need_slow_file_system()
        if WITHOUT_HELPERS:
            self.skipTest("the build without helpers reads every page itself")
        block = block_size()
        large = b"y" * 99 + b"\n"
        large *= 7 * block // 2 // len(large)
        backing = self.fresh_folder({"a.htm": A, "large.htm": page(large)})
        small_pages = 64
        folder = self.fresh_folder({"list.txt": b"slow/a.htm\n" * small_pages + b"slow/large.htm\n"})
        read_log = folder.parent / ("reads-" + folder.name)
        self.slow_file_system(folder, backing, "--delay-ms", "5", "--read-log", str(read_log))
        proc = self.started(["list.txt", "out.htm"], folder)
        self.expect(self.finish(proc, folder), console(3, DONE), 0, framed(b"A1\nA2\n" * small_pages + large))
        reads = [line.split() for line in read_log.read_bytes().splitlines()]
        by_helpers = [(path, int(offset)) for path, offset, _, thread in reads if int(thread) != proc.pid]
        self.assertTrue(by_helpers, "no helper read any page: the run took none on")
        self.assertTrue(any(path == b"/large.htm" and offset >= block for path, offset in by_helpers),
                        "the page slow to open was read by the run alone")

    def test_a_slow_page_renamed_while_in_flight_is_merged_as_one_version(self):
        self.need_slow_file_system()
        old = numbered(b"old", 15000)
        # Larger than the old one: a page read to the old one's size would
        # be cut short.
        new = numbered(b"new", 20000)
        first = numbered(b"first", 100000)
        after = numbered(b"after", 3)
        folder = self.fresh_folder({"first.htm": page(first), "a.htm": A})
        backing = folder.parent / ("backing-" + folder.name)
        backing.mkdir()
        (backing / "slow-after.htm").write_bytes(page(after))
        # Every call on the page takes 100 ms: its look-up, its opening, each
        # of its reads. The run merges the first page (a local one) while a
        # helper takes the slow one.
        mount_point = self.slow_file_system(folder, backing, "--delay-ms", "100", "--slow-names", self.SLOW_NAMES)
        listing = b"first.htm\nslow/slow-page.htm\nslow/slow-after.htm\na.htm\n"
        (folder / "list.txt").write_bytes(listing)
        old_whole = (console(3, DONE), 0, framed(first + old + after + b"A1\nA2\n"))
        new_whole = (console(3, DONE), 0, framed(first + new + after + b"A1\nA2\n"))
        gone = (console(3, NOT_FOUND % b"slow/slow-page.htm"), 1, OPEN + first)

        def rename_away():
            os.rename(backing / "slow-page.htm", backing / "slow-gone.htm")

        def replace():
            (backing / "slow-new.tmp").write_bytes(page(new))
            os.replace(backing / "slow-new.tmp", backing / "slow-page.htm")

        cases = [("renamed away", rename_away, [old_whole, gone]),
                 ("replaced by a rename", replace, [old_whole, new_whole])]
        for label, change, results in cases:
            # At one moment after another of the page's look-up, opening and
            # reads.
            for after_seconds in [0.03 + 0.06 * i for i in range(16)]:
                with self.subTest(label, after=after_seconds):
                    for stale in ("slow-gone.htm", "out.htm"):
                        (backing / stale).unlink(missing_ok=True)
                        (folder / stale).unlink(missing_ok=True)
                    (backing / "slow-page.htm").write_bytes(page(old))
                    proc = self.started(["list.txt", "out.htm"], folder)
                    time.sleep(after_seconds)
                    change()
                    try:
                        proc.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        self.fail("the run did not end")
                    self.assert_one_of(self.finish(proc, folder), results)
                    # A page not found only because the file system is gone
                    # would pass for one renamed away.
                    try:
                        os.stat(mount_point)
                    except OSError as e:
                        self.fail("slow_fs no longer serves its folder: %s" % e)


class faulty_shares(Case):
    """An output on a share that fails as full disks and shares do, and
    pages changed while the run holds them there: each fault is set up by
    slow_fs where it really happens, at a read held until the case has made
    its change, so nothing depends on timing."""

    # The FUSE helpers of read_ahead_faults.
    fresh_folder = read_ahead_faults.fresh_folder
    started = read_ahead_faults.started
    need_slow_file_system = read_ahead_faults.need_slow_file_system
    slow_file_system = read_ahead_faults.slow_file_system
    faulty_share = read_ahead_faults.faulty_share
    calls_served = read_ahead_faults.calls_served
    unmount = read_ahead_faults.unmount

    UNWRITABLE = b"Konnte die Output-Datei nicht schreiben!\n"

    def test_a_full_output_ends_the_run_at_the_page_that_filled_it(self):
        # The disk fills while a page is written, larger than the output's
        # buffer: the run says so there and opens nothing after it, whatever
        # the next line names.
        self.need_slow_file_system()
        big = numbered(b"big", 20000)
        room = 100000
        cases = [
            # label, lines after the page that fills the output
            ("a missing page next", b"missing.htm\n"),
            ("many pages next", b"b.htm\n" * 199),
        ]
        for label, after in cases:
            with self.subTest(label):
                folder = self.fresh_folder()
                backing = self.fresh_folder({"big.htm": page(big), "b.htm": B, "list.txt": b"big.htm\n" + after})
                share = self.faulty_share(folder, backing, full_after=room)
                counts = share / ".slow_fs_counts"
                opened_before = self.calls_served(counts, "open")
                run = self.run_tool(["list.txt", "out.htm"], folder=share)
                self.expect(run, console(3, self.UNWRITABLE), 1)
                self.assertEqual((backing / "out.htm").read_bytes(), (OPEN + big)[:room])
                # The list and the page, and at most the lines that the queue
                # held, opened ahead by helpers.
                self.assertLessEqual(self.calls_served(counts, "open") - opened_before, 2 + queue_size())

    def test_a_page_changed_during_its_read_into_an_output_that_cannot_be_cut_back(self):
        # A page larger than a block of the run's reads is written over in
        # place between two of its reads (the same size, other bytes). Its
        # body so far is taken back off the output and the page copied again,
        # as it is now; where the share refuses to cut the output back, the
        # run ends there, rather than copy the page again after what it took
        # of the old one.
        self.need_slow_file_system()
        old, new = numbered(b"old", 60000), numbered(b"new", 60000)
        cases = [
            # label, truncation refused, console, status, output (None: unseen)
            ("cut back", False, DONE, 0, framed(new)),
            ("cutting back refused", True, self.UNWRITABLE, 1, None),
        ]
        for label, refused, said, status, output in cases:
            with self.subTest(label):
                folder = self.fresh_folder()
                backing = self.fresh_folder({"big.htm": page(old), "list.txt": b"big.htm\n"})
                gate = ReadGate(folder.parent / ("gate-" + folder.name), "big.htm", 2)
                share = self.faulty_share(folder, backing, gate=gate, refuse_truncate=refused)
                proc = self.started(["list.txt", "out.htm"], share)
                gate.wait_until_held(proc)
                with open(backing / "big.htm", "r+b") as rewrite:
                    os.pwrite(rewrite.fileno(), page(new), 0)
                gate.release()
                run = self.finish(proc, share)
                self.expect(run, console(3, said), status)
                if output is not None:
                    self.assertEqual((backing / "out.htm").read_bytes(), output)


class files_without_numbers(Case):
    """A file system that gives every file the number 0, or one number to
    every file, makes no two files one: different files merge, and the
    output and the list are refused by every name that leads to them there,
    asked while the output is written."""

    # The FUSE helpers of read_ahead_faults.
    fresh_folder = read_ahead_faults.fresh_folder
    need_slow_file_system = read_ahead_faults.need_slow_file_system
    slow_file_system = read_ahead_faults.slow_file_system
    unmount = read_ahead_faults.unmount

    # slow_fs --inode: the number every file reports.
    NUMBERINGS = (("no numbers", "0"), ("one number for all", "7"))
    OLD = b"<body>\nold page, still needed\n</body>\n"

    def share(self, inode, files):
        """A writable share of `files` in a fresh folder, at folder/share:
        the folder, the share's backing folder and the share."""
        folder = self.fresh_folder()
        backing = self.fresh_folder(files)
        return folder, backing, self.slow_file_system(folder, backing, "--inode", inode, "--writable", at="share")

    def test_different_files_merge(self):
        self.need_slow_file_system()
        pages = {"a.htm": A, "b.htm": B, "sub": None}
        # No output yet, an old one, and a copy of the first page made with
        # its modification time: only its change time tells it from the page.
        for numbering, inode in self.NUMBERINGS:
            for old in ("none", "old", "a copy"):
                # The list beside the output, and in a folder of its own.
                for list_name in ("list.txt", "../list.txt"):
                    with self.subTest(numbering, existing_output=old, list=list_name):
                        folder, backing, share = self.share(inode, {**pages, "list.txt": b"a.htm\nsub/../b.htm\n"})
                        (folder / "list.txt").write_bytes(b"a.htm\nsub/../b.htm\n")
                        if old == "old":
                            (backing / "out.htm").write_bytes(self.OLD)
                        elif old == "a copy":
                            shutil.copy2(backing / "a.htm", backing / "out.htm")
                            first, copy = os.stat(backing / "a.htm"), os.stat(backing / "out.htm")
                            self.assertEqual(copy.st_mtime_ns, first.st_mtime_ns)
                            self.assertNotEqual(copy.st_ctime_ns, first.st_ctime_ns,
                                                "made within one tick of the clock: nothing tells them apart")
                        run = self.run_tool([list_name, "out.htm"], folder=share)
                        self.expect(run, console(3, DONE), 0, framed(b"A1\nA2\nB1\n"))

    def test_the_listed_output_is_refused(self):
        self.need_slow_file_system()
        cases = [
            # label, line naming the output
            ("same name", b"out.htm"),
            ("./name", b"./out.htm"),
            ("another path", b"sub/../out.htm"),
            ("by the share's folder", b"../share/out.htm"),
            ("symbolic link", b"../link.htm"),
            # Where the file system gives no numbers, a file with two names
            # is told by its size and times.
            ("hard link", b"hard.htm"),
        ]
        # An old output is looked for before it is emptied; a new one, and
        # one whose list comes from a pipe, when the line's turn comes, while
        # the output is written (by the run or a thread of its own).
        outputs = ("old", "new", "old, the list from a pipe")
        large = numbered(b"large", 20000)
        for numbering, inode in self.NUMBERINGS:
            for label, listed in cases:
                for output in outputs:
                    with self.subTest("%s, %s" % (numbering, label), output=output):
                        listing = b"large.htm\n" + listed + b"\nb.htm\n"
                        folder, backing, share = self.share(inode, {"large.htm": page(large), "b.htm": B,
                                                                    "list.txt": listing, "sub": None})
                        (backing / "out.htm").write_bytes(self.OLD)
                        os.link(backing / "out.htm", backing / "hard.htm")
                        os.symlink(share / "out.htm", folder / "link.htm")
                        list_name = "list.txt"
                        if output == "new":
                            (backing / "out.htm").unlink()
                        elif output != "old":
                            list_name = "../list.fifo"
                            os.mkfifo(folder / "list.fifo")
                            writer = fifo_writer(folder / "list.fifo", listing)
                        run = self.run_tool([list_name, "out.htm"], folder=share)
                        if list_name != "list.txt":
                            writer.join()
                        refused = console(3, b"Die Lese-Datei %s ist die Output-Datei!\n" % listed)
                        if output == "old":
                            self.expect(run, refused, 1, self.OLD)
                        elif output == "new" and label == "hard link":
                            # The old output's other name is a file of its own.
                            self.expect(run, console(3, DONE), 0, framed(large + b"old page, still needed\nB1\n"))
                        else:
                            self.expect(run, refused, 1, OPEN + large)

    def test_the_list_given_as_the_output_is_refused(self):
        self.need_slow_file_system()
        same = b"Die Output-Datei ist die Input-Datei!\n"
        cases = [
            ("same name", "list.txt"),
            ("./name", "./list.txt"),
            ("another path", "sub/../list.txt"),
            ("symbolic link", "../link.txt"),
            ("hard link", "hard.txt"),
        ]
        for numbering, inode in self.NUMBERINGS:
            for label, out_name in cases:
                with self.subTest("%s, %s" % (numbering, label)):
                    folder, backing, share = self.share(inode, {"list.txt": b"a.htm\n", "a.htm": A, "sub": None})
                    os.link(backing / "list.txt", backing / "hard.txt")
                    os.symlink(share / "list.txt", folder / "link.txt")
                    run = self.run_tool(["list.txt", out_name], folder=share)
                    self.expect(run, console(3, same), 1)
                    self.assertEqual((backing / "list.txt").read_bytes(), b"a.htm\n")


class limits(Case):
    def test_every_page_is_closed(self):
        count = PLATFORM.pages_past_open_file_limit
        pages = {"p%03d.htm" % i: page(b"%d\n" % i) for i in range(count)}
        listing = b"".join(b"p%03d.htm\n" % i for i in range(count))
        run = self.merge(pages, listing, limits=PLATFORM.open_file_limit)
        self.expect(run, console(3, DONE), 0, framed(b"".join(b"%d\n" % i for i in range(count))))

    def test_a_list_line_too_long_for_any_name(self):
        name = b"q" * 40000
        run = self.merge({"a.htm": A}, b"a.htm\n" + name + b"\na.htm\n")
        self.expect(run, console(3, b"Konnte die Lese-Datei " + name + b" nicht finden!\n"), 1, OPEN + b"A1\nA2\n")

    def test_memory_that_runs_out_says_the_message_of_its_step(self):
        if PLATFORM.windows:
            self.skipTest("wine itself takes more address space than these limits allow")
        if SANITIZED:
            self.skipTest("a sanitizer's runtime reserves more address space than these limits allow")
        many = {"p%02d.htm" % i: page(b"%d\n" % i) for i in range(40)}
        many["large.htm"] = page(numbered(b"large", 20000))
        many_listing = b"".join(b"%s\n" % name.encode() for name in many)
        many_merged = framed(b"".join(b"%d\n" % i for i in range(40)) + numbered(b"large", 20000))
        two = framed(b"A1\nA2\nA1\nA2\n")
        cases = [
            # Label, the files, the list, an output there already, the output
            # merged.
            ("existing output", {"a.htm": A}, b"a.htm\na.htm\n", b"old\n", two),
            ("new output", {"a.htm": A}, b"a.htm\na.htm\n", None, two),
            ("many pages, existing output", many, many_listing, b"old\n", many_merged),
            ("many pages, new output", many, many_listing, None, many_merged),
        ]
        # From a limit too tight for the loader to one that every run gets
        # through: finely where the run's own first allocations fail.
        limits = list(range(6 << 20, 14 << 20, 128 << 10)) + list(range(14 << 20, 41 << 20, 1 << 20))
        count_line = PLATFORM.text(console(3))
        # A list that cannot be opened, for want of memory as for any other
        # cause, is the list's message.
        messages = {PLATFORM.text(m) for m in (b"Konnte die Output-Datei nicht anlegen!\n",
                                                  b"Konnte die Input-Datei nicht finden!\n",
                                                  b"Konnte die Input-Datei nicht lesen!\n",
                                                  b"Konnte die Output-Datei nicht schreiben!\n")}
        for label, files, listing, old, merged in cases:
            failed = 0
            for limit in limits:
                with self.subTest(label, kilobytes=limit >> 10):
                    run = self.merge({**files, **({"out.htm": old} if old is not None else {})}, listing,
                                     limits=[(resource.RLIMIT_AS, limit)])
                    if not run.stdout.startswith(count_line):
                        # The loader could not map the tool, or it could not
                        # take its stack: it never ran, and said nothing.
                        self.assertEqual(run.stdout, b"")
                        continue
                    if run.status == 0:
                        self.assertEqual(run.stdout, count_line + PLATFORM.text(DONE))
                        self.assertEqual(run.output(), PLATFORM.text(merged))
                        continue
                    failed += 1
                    said = run.stdout[len(count_line):]
                    self.assertTrue(said in messages or re.fullmatch(rb"Konnte die Lese-Datei \S+ nicht lesen!\r?\n",
                                                                     said), said)
                    if old is not None and said in (PLATFORM.text(b"Konnte die Output-Datei nicht anlegen!\n"),
                                                    PLATFORM.text(b"Konnte die Input-Datei nicht finden!\n")):
                        # Before the output was emptied: it is as it was.
                        self.assertEqual(run.output(), old)
                    self.assertEqual(run.status, 1)
            # The sweep reaches limits that the tool starts within but cannot
            # merge within.
            with self.subTest(label):
                self.assertGreater(failed, 0)

    def test_a_small_stack_ends_the_run_with_a_message_never_a_signal(self):
        if PLATFORM.windows:
            self.skipTest("the exe reserves its own stack, whatever the limit")
        if SANITIZED:
            self.skipTest("a sanitizer's frames take many times the stack of the tool's own")
        many = {"p%02d.htm" % i: page(b"%d\n" % i) for i in range(200)}
        many_listing = b"".join(b"%s\n" % name.encode() for name in many)
        many_merged = framed(b"".join(b"%d\n" % i for i in range(200)))
        cases = [
            # Label, the files, the list, the console after the count, the
            # status, the output merged.
            ("many pages, helpers among them", many, many_listing, DONE, 0, many_merged),
            ("a missing page", {"a.htm": A}, b"a.htm\nfehlt.htm\n",
             b"Konnte die Lese-Datei fehlt.htm nicht finden!\n", 1, b"old\n"),
        ]
        short = b"Konnte die Output-Datei nicht anlegen!\n"
        for label, files, listing, said, status, merged in cases:
            refused = 0
            for kilobytes in list(range(16, 64, 4)) + [64, 128, 256]:
                with self.subTest(label, kilobytes=kilobytes):
                    run = self.merge({**files, "out.htm": b"old\n"}, listing,
                                     limits=[(resource.RLIMIT_STACK, kilobytes << 10)])
                    if run.stdout == b"" and kilobytes < 64:
                        continue  # the loader itself had too little to start the tool
                    self.assertGreaterEqual(run.status, 0, "ended by a signal")
                    if run.stdout == console(3, short):
                        refused += 1
                        self.assertEqual(run.status, 1)
                        self.assertEqual(run.output(), b"old\n", "the output as it was")
                        self.assertLess(kilobytes, 64)
                    else:
                        self.expect(run, console(3, said), status, merged)
            with self.subTest(label):
                self.assertGreater(refused, 0, "no limit was too small to run in")

    def test_a_stack_limit_short_of_a_whole_page(self):
        # The system gives the stack only whole pages of its limit: under
        # ulimit -s 30 it grows to 28 KiB. What the start-up leaves below the
        # stack's top is swept in small steps, by the size of the
        # environment, at a fixed place of the stack, across a page and more
        # around what the run takes: the run merges, or says it cannot, and
        # never ends by a signal.
        if PLATFORM.windows:
            self.skipTest("the exe reserves its own stack, whatever the limit")
        if SANITIZED:
            self.skipTest("a sanitizer's frames take many times the stack of the tool's own")
        try:
            self.run_tool(["list.txt", "out.htm"], {"list.txt": b""}, fixed_stack=True)
        except subprocess.SubprocessError:
            self.skipTest("the system does not let a process fix the place of its stack (a container's filter)")
        short = b"Konnte die Output-Datei nicht anlegen!\n"
        seen = set()
        for kilobytes in (27, 30, 33):
            for padding in range(0, 12 << 10, 256):
                with self.subTest(kilobytes=kilobytes, environment=padding):
                    environment = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "PADDING": "x" * padding}
                    run = self.merge({"a.htm": A, "out.htm": b"old\n"}, b"a.htm\na.htm\n", environment=environment,
                                     limits=[(resource.RLIMIT_STACK, kilobytes << 10)], fixed_stack=True)
                    self.assertGreaterEqual(run.status, 0, "ended by a signal")
                    if run.stdout == console(3, short):
                        seen.add("refused")
                        self.expect(run, console(3, short), 1, b"old\n")
                    else:
                        seen.add("merged")
                        self.expect(run, console(3, DONE), 0, framed(b"A1\nA2\nA1\nA2\n"))
        # The sweep crosses the least stack the run takes.
        self.assertEqual(seen, {"refused", "merged"})

    def test_huge_page_streams(self):
        line = b"<p>some <b>text</b> with y and <i>tags</i></p>\n"
        body = line * 200000
        run = self.merge({"big.htm": b"<body>\n" + body + b"</body>\n"}, b"big.htm\n")
        self.expect(run, console(3, DONE), 0, framed(body))


def main():
    global TOOL, PLATFORM, PRELOAD, PRELOAD_NO_THREAD_MEMORY, SLOW_FS, SANITIZED, WITHOUT_HELPERS
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=["linux", "windows"], required=True)
    parser.add_argument("--group", help="a group (a class) of cases, or one case of it: group.test_name")
    parser.add_argument("--preload", help="a shared library whose pthread_create fails")
    parser.add_argument("--preload-no-thread-memory", help="a shared library whose thread starts find no memory")
    parser.add_argument("--slow-fs", help="the FUSE program that serves a folder slowly")
    parser.add_argument("--sanitized", action="store_true", help="the tool is built with a sanitizer")
    parser.add_argument("--without-helpers", action="store_true", help="the tool is built without read-ahead helpers")
    parser.add_argument("tool", nargs="+")
    args = parser.parse_args()
    TOOL = [os.path.abspath(t) if os.path.exists(t) else t for t in args.tool]
    PLATFORM = Platform(args.platform)
    PRELOAD = args.preload and os.path.abspath(args.preload)
    PRELOAD_NO_THREAD_MEMORY = args.preload_no_thread_memory and os.path.abspath(args.preload_no_thread_memory)
    SLOW_FS = args.slow_fs and os.path.abspath(args.slow_fs)
    SANITIZED = args.sanitized
    WITHOUT_HELPERS = args.without_helpers
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = loader.loadTestsFromName(args.group, module) if args.group else loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
