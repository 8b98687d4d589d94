#!/usr/bin/env python3
"""The cmd examples of the Windows guides work as they are written.

    guide_commands.py ZIP VERSION

Unpacks the Windows zip into the user folder of a fresh wine prefix, as the
guides tell a user to (so its top folder lies in %USERPROFILE%), lays out a
folder of pages beside it, and runs each cmd example of both guides (each
<pre class="cmd"> block, line by line as typed) under wine's cmd, started in
the pages' folder, as the console the guides open there. Each line must
succeed, and each block must leave what the guide says it does. A block
that no check here knows fails, and so does a check whose block a guide
has lost. The batch file for the Task Scheduler runs as the scheduler
starts it, and the table of messages shows the wrong call's message as the
program prints it.
"""

import getpass
import html
import os
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
GUIDES = ["Anleitung.html", "Guide.html"]
# Pages of the user's own, in UTF-8; their names sort as they are listed.
PAGES = {
    "aktuell.htm": "<html>\n<head><meta charset=\"utf-8\"></head>\n<body>\n<h1>Aktuell</h1>\n</body>\n</html>\n",
    "gruss.htm": "<html>\n<body class=\"x\">\n<p>Grüße</p>\n</body>\n</html>\n",
    "kontakt.htm": "<html>\n<body>\n<p>Schreiben Sie uns.</p>\n</body>\n</html>\n",
}
# wine's console draws with cursor escapes; they are no output of the tool.
CURSOR_ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[ -/]*[@-~]")


def fail(message):
    sys.exit("guide check failed: " + message)


def crlf(text):
    return text.replace("\n", "\r\n").encode()


def merged(names):
    """The merge of the user's pages, in this order, as the Windows build
    writes it."""
    bodies = []
    for name in names:
        lines = PAGES[name].splitlines(keepends=True)
        start = next(i for i, line in enumerate(lines) if "<body" in line)
        end = next(i for i, line in enumerate(lines) if "</body" in line and i > start)
        bodies += lines[start + 1:end]
    return crlf("<html>\n<body>\n" + "".join(bodies) + "</body>\n</html>\n")


def cmd_blocks(guide_text):
    return [html.unescape(block).strip("\n").split("\n")
            for block in re.findall(r'<pre class="cmd">(.*?)</pre>', guide_text, re.S)]


def batch_files(guide_text):
    """The batch files a guide tells its reader to save, by name, with their
    lines as the guide shows them."""
    return [(name, html.unescape(block).strip("\n").split("\n"))
            for name, block in re.findall(r'<pre class="bat" data-file="([^"]+)">(.*?)</pre>', guide_text, re.S)]


class Session:
    def __init__(self, scratch, version):
        self.prefix = scratch / "wineprefix"
        self.environment = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                                WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.prefix.mkdir()
        subprocess.run(["wineboot", "--init"], env=self.environment, capture_output=True, timeout=300)
        self.profile = self.prefix / "drive_c" / "users" / getpass.getuser()
        if not self.profile.is_dir():
            fail("wine made no user folder %s" % self.profile)
        self.program = self.profile / ("bodyweld-%s-win32" % version)
        self.pages = self.profile / "Seiten"
        self.batches = scratch / "batches"
        self.batches.mkdir()

    def run(self, lines, label):
        """Runs the lines in the pages' folder, in one cmd, as typed one after
        another: each must succeed. Returns what they wrote."""
        batch = self.batches / ("%d.bat" % len(list(self.batches.iterdir())))
        # Only the checks after each line are added; the lines stay as typed.
        steps = ["@echo off"]
        for number, line in enumerate(lines):
            steps += [line, "@if errorlevel 1 exit /b 10%d" % number]
        batch.write_bytes("\r\n".join(steps + [""]).encode())
        run = subprocess.run(["wine", "cmd", "/c", "Z:" + str(batch).replace("/", "\\")], cwd=self.pages,
                             env=self.environment, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        said = CURSOR_ESCAPES.sub(b"", run.stdout)
        if run.returncode != 0:
            failed = lines[run.returncode - 100] if 100 <= run.returncode < 100 + len(lines) else "?"
            fail("%s: %r failed (status %d), said %r" % (label, failed, run.returncode, said))
        return said

    def windows_path(self, path):
        return "C:\\" + str(path.relative_to(self.prefix / "drive_c")).replace("/", "\\")

    def scheduled(self, batch):
        """Runs a batch file as the Task Scheduler does with an empty "Start
        in": by its full path, in the system folder. Returns its exit code."""
        run = subprocess.run(["wine", "cmd", "/c", self.windows_path(batch)],
                             cwd=self.prefix / "drive_c" / "windows" / "system32", env=self.environment,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return run.returncode, CURSOR_ESCAPES.sub(b"", run.stdout)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.environment)


def check_example(session, said, english):
    output = session.program / ("example.htm" if english else "beispiel.htm")
    expected = (HERE / "examples_merged.htm").read_bytes().replace(b"\n", b"\r\n")
    if said != b"Anzahl= 3\r\nFertig\r\n" or not output.exists() or output.read_bytes() != expected:
        return "said %r, wrote %r" % (said, output.read_bytes() if output.exists() else None)


def check_list(session, said, english):
    listed = (session.pages / "liste.txt").read_bytes()
    if listed != crlf("".join(name + "\n" for name in sorted(PAGES))):
        return "the list is %r" % listed


def check_merge(session, said, english):
    output = session.pages / "ausgabe" / "gesamt.htm"
    if said != b"Anzahl= 3\r\nFertig\r\n" or not output.exists() or output.read_bytes() != merged(sorted(PAGES)):
        return "said %r, wrote %r" % (said, output.read_bytes() if output.exists() else None)


def check_charset(session, said, english):
    page = session.pages / "ausgabe" / "seite.htm"
    first, _, rest = page.read_bytes().partition(b"\n") if page.exists() else (b"", b"", b"")
    # The line end is echo's own; a blank before it would be one the guide left.
    if first != b'<meta charset="utf-8">\r' or rest != merged(sorted(PAGES)):
        return "the page with its charset line is %r" % (page.read_bytes() if page.exists() else None)


def check_fixed_folder(session, said, english):
    copied = session.prefix / "drive_c" / "Tools" / "bodyweld" / "bodyweld.exe"
    if not copied.exists() or copied.read_bytes() != (session.program / "bodyweld.exe").read_bytes():
        return "C:\\Tools\\bodyweld holds no copy of the program"


def spaced_list(session, english):
    """The list the wrong call's fix names, as its reader has it: the list
    of section 4 under a name with a space."""
    listed = session.pages / ("my list.txt" if english else "meine liste.txt")
    listed.write_bytes((session.pages / "liste.txt").read_bytes())


def check_batch_call(session, said, english):
    # The batch file's own messages go to its log; what is left is the echo.
    if said != b"0\r\n":
        return "said %r" % said


def check_scheduled(session, name, lines):
    """The batch file for the Task Scheduler, saved as the guide says, runs
    as the scheduler starts it: it merges the pages, appends the messages
    and its exit code to its log, and ends with the tool's exit code, for a
    merge and for a failure."""
    batch = session.pages / name
    batch.write_bytes(crlf("\n".join(lines) + "\n"))
    logs = [re.search(r">>? (\S+) 2>&1", line) for line in lines]
    log = session.pages / next(match.group(1) for match in logs if match)
    output = session.pages / "ausgabe" / "gesamt.htm"
    output.unlink()
    ended = rb"[^\r\n]* (?i:exit.code) %d\r\n"
    status, said = session.scheduled(batch)
    written = log.read_bytes() if log.exists() else b""
    if status != 0 or said or not re.fullmatch(rb"Anzahl= 3\r\nFertig\r\n" + ended % 0, written) \
            or not output.exists() or output.read_bytes() != merged(sorted(PAGES)):
        return "status %d, said %r, logged %r" % (status, said, written)
    # Without its output's folder the run fails, and the log says so.
    output.unlink()
    (session.pages / "ausgabe").rename(session.pages / "weg")
    try:
        status, said = session.scheduled(batch)
    finally:
        (session.pages / "weg").rename(session.pages / "ausgabe")
    # Each run starts its log anew, so that it does not grow for ever.
    failed = log.read_bytes()
    if status != 1 or not re.fullmatch(rb"Anzahl= 3\r\nKonnte die Output-Datei nicht anlegen!\r\n" + ended % 1, failed):
        return "a failing run: status %d, logged %r" % (status, failed)
    log.unlink()


def check_usage_row(session, guide_text):
    """The table's row for a wrong call shows the lines the program prints
    after its count line, the empty one among them."""
    row = re.search(r"<tr><td>(<code>Falsche .*?)</td>", guide_text)
    if not row:
        return "no row for the wrong call"
    shown = html.unescape(re.sub(r"<[^>]+>", "", row.group(1).replace("<br>", "\n")))
    run = subprocess.run(["wine", str(session.program / "bodyweld.exe"), "liste.txt"], cwd=session.pages,
                         env=session.environment, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    said = CURSOR_ESCAPES.sub(b"", run.stdout).decode("cp1252").replace("\r\n", "\n")
    count, _, message = said.partition("\n")
    if run.returncode != 1 or count != "Anzahl= 2" or message != shown + "\n":
        return "the row shows %r, the program said %r" % (shown, said)


# Each known cmd example, by its first line, and what it must leave behind;
# in the order a user of the guide meets them; the guides they stand in.
BOTH = tuple(GUIDES)
CHECKS = [
    ('cd /d "%USERPROFILE%\\bodyweld-{version}-win32"', check_example, BOTH),
    ("if not exist C:\\Tools\\bodyweld mkdir C:\\Tools\\bodyweld", check_fixed_folder, BOTH),
    ("dir /b *.htm > liste.txt", check_list, BOTH),
    ("mkdir ausgabe", check_merge, BOTH),
    ('>ausgabe\\seite.htm echo ^<meta charset="utf-8"^>', check_charset, BOTH),
    ('C:\\Tools\\bodyweld\\bodyweld.exe "meine liste.txt" ausgabe\\gesamt.htm', check_merge, ("Anleitung.html",)),
    ('C:\\Tools\\bodyweld\\bodyweld.exe "my list.txt" ausgabe\\gesamt.htm', check_merge, ("Guide.html",)),
    ('cmd /c "%USERPROFILE%\\Seiten\\zusammenfuegen.bat"', check_batch_call, ("Anleitung.html",)),
    ('cmd /c "%USERPROFILE%\\Seiten\\merge.bat"', check_batch_call, ("Guide.html",)),
]
# What the reader has made by hand before a block, by the block's first line.
PREPARED = {
    'C:\\Tools\\bodyweld\\bodyweld.exe "meine liste.txt" ausgabe\\gesamt.htm': spaced_list,
    'C:\\Tools\\bodyweld\\bodyweld.exe "my list.txt" ausgabe\\gesamt.htm': spaced_list,
}


def main():
    package, version = Path(sys.argv[1]), sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="bodyweld-guides-") as scratch:
        session = Session(Path(scratch), version)
        try:
            with zipfile.ZipFile(package) as archive:
                archive.extractall(session.profile)
            for guide in GUIDES:
                text = (session.program / guide).read_text(encoding="utf-8")
                blocks = cmd_blocks(text)
                known = {first.format(version=version): check for first, check, guides in CHECKS if guide in guides}
                unknown = [block for block in blocks if block[0] not in known]
                if unknown:
                    fail("%s: no check for the cmd examples %r" % (guide, unknown))
                lost = sorted(set(known) - {block[0] for block in blocks})
                if lost:
                    fail("%s: the cmd examples starting %r are gone" % (guide, lost))
                # A fresh folder of pages for each guide, as its reader has.
                subprocess.run(["rm", "-rf", str(session.pages)], check=True)
                session.pages.mkdir()
                for name, content in PAGES.items():
                    (session.pages / name).write_text(content, encoding="utf-8")
                # Each batch file is saved, and run as the Task Scheduler runs it,
                # where the guide shows it: after the cmd examples before it.
                batches = batch_files(text)
                if len(batches) != 1:
                    fail("%s: %d batch files for the Task Scheduler, not one" % (guide, len(batches)))
                saved_before = text.index('<pre class="bat"')
                blocks_before = len(cmd_blocks(text[:saved_before]))
                for number, block in enumerate(blocks):
                    if number == blocks_before:
                        problem = check_scheduled(session, *batches[0])
                        if problem:
                            fail("%s: the batch file %s: %s" % (guide, batches[0][0], problem))
                    if block[0] in PREPARED:
                        PREPARED[block[0]](session, guide == "Guide.html")
                    said = session.run(block, "%s: %s" % (guide, block[0]))
                    problem = known[block[0]](session, said, guide == "Guide.html")
                    if problem:
                        fail("%s: after %r: %s" % (guide, block, problem))
                problem = check_usage_row(session, text)
                if problem:
                    fail("%s: %s" % (guide, problem))
                print("ok: %s, %d cmd examples, %s and the wrong call's row" % (guide, len(blocks), batches[0][0]))
        finally:
            session.stop()


if __name__ == "__main__":
    main()
