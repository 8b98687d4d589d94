#!/usr/bin/env python3
"""Tries each package as a user would: unpacks it into a scratch folder,
checks what it holds, and runs the bodyweld in it on its own examples.

    check_packages.py PACKAGE_FOLDER VERSION

The folder holds bodyweld_VERSION_amd64.deb, bodyweld-VERSION-Linux.tar.gz
and bodyweld-VERSION-win32.zip; the last one's bodyweld.exe runs under wine.
"""

import gzip
import os
import re
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
EXPECTED = (HERE / "examples_merged.htm").read_bytes()
EXAMPLES = ["examples/contact.htm", "examples/list.txt", "examples/news.htm", "examples/welcome.htm"]
MANUALS = ["man/man1/bodyweld.1", "man/de/man1/bodyweld.1"]
GUIDES = ["Anleitung.html", "Guide.html"]


def message_texts():
    """The lines of every message a run says, from the message table (its
    namespace message), as the documents quote them: ü for the byte 0xFC,
    NAME for a page's name, and without the count line. The line that keeps
    a Windows console window open stands outside it."""
    table = (HERE.parent / "src/messages.h").read_text()
    table = table[table.index("namespace message {"):table.index("}  // namespace message\n")]
    texts = []
    for declaration in table.splitlines():
        literals = re.findall(r'"((?:[^"\\]|\\.)*)"', declaration)
        if not literals or "%" in declaration:
            continue
        text = ("NAME" if "page_message" in declaration else "").join(literals)
        text = text.replace("\\xFC", "\u00fc").replace("\\n", "\n")
        texts += [line.strip() for line in text.split("\n") if line.strip()]
    return texts


def expect_messages(label, document):
    """A document for users names every message."""
    words = " ".join(document.split())
    missing = [text for text in message_texts() if text not in words]
    if missing:
        fail("%s does not name the messages %s" % (label, missing))


def manual_text(page):
    """What a reader of a manual page sees, on lines long enough that no
    message is broken."""
    shown = subprocess.run(["mandoc", "-T", "utf8", "-O", "width=1000"], input=page, capture_output=True,
                           check=True).stdout.decode()
    return re.sub(".\b", "", shown)


def version_resource(exe):
    """The version resource of a Windows program: its fixed file and product
    versions, and its strings by name."""
    key = "VS_VERSION_INFO".encode("utf-16-le")
    start = exe.find(key) - 6
    if start < 0:
        fail("the exe has no version resource")

    def block(at):
        length, value_length, kind = struct.unpack_from("<HHH", exe, at)
        key_end = exe.index(b"\0\0", at + 6)
        while (key_end - at - 6) % 2:
            key_end = exe.index(b"\0\0", key_end + 1)
        name = exe[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = exe[value_at:value_at + value_size]
        children, child = [], (value_at + value_size + 3) & ~3
        while child < at + length:
            children.append(block(child))
            child = (child + children[-1][3] + 3) & ~3
        return name, value, children, length

    name, fixed, children, _ = block(start)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        fail("the exe's version resource has no fixed file information")
    versions = {"fixed FileVersion": (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF),
                "fixed ProductVersion": (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF)}
    strings = {}
    for file_info, _, tables, _ in children:
        if file_info == "StringFileInfo":
            for _, _, values, _ in tables:
                for value_name, value, _, _ in [table for table in values]:
                    strings[value_name] = value.decode("utf-16-le").rstrip("\0")
    return versions, strings


def check_version_resource(exe, version):
    versions, strings = version_resource(exe)
    numbers = tuple(int(part) for part in version.split(".")) + (0,)
    for field, value in versions.items():
        if value != numbers:
            fail("the exe's %s is %s, not %s" % (field, value, version))
    for field in ("FileVersion", "ProductVersion"):
        if strings.get(field) != version:
            fail("the exe's %s is %r, not %r" % (field, strings.get(field), version))
    if strings.get("OriginalFilename") != "bodyweld.exe" or strings.get("ProductName") != "bodyweld":
        fail("the exe's names are %r" % strings)
    for field in ("FileDescription", "LegalCopyright"):
        if not strings.get(field):
            fail("the exe has no %s" % field)


def fail(message):
    sys.exit("package check failed: " + message)


def merge_examples(command, folder, expected, environment=None):
    """Runs the packaged tool in `folder` on its examples, as the README says."""
    output = folder / "merged.htm"
    run = subprocess.run(command + ["examples/list.txt", "merged.htm"], cwd=folder, capture_output=True,
                         env=environment, timeout=120)
    if run.returncode != 0 or not output.exists() or output.read_bytes() != expected:
        fail("%s in %s: status %d, said %r" % (command[-1], folder, run.returncode, run.stdout))
    output.unlink()


def expect_files(label, found, expected):
    missing = sorted(set(expected) - set(found))
    extra = sorted(set(found) - set(expected))
    if missing or extra:
        fail("%s: missing %s, unexpected %s" % (label, missing, extra))


def check_deb(package, version, scratch):
    listing = subprocess.run(["dpkg-deb", "-c", package], capture_output=True, text=True, check=True).stdout
    files = [line.split()[-1].removeprefix("./") for line in listing.splitlines() if not line.startswith("d")]
    expect_files(package.name, files, ["usr/bin/bodyweld", "usr/share/doc/bodyweld/README.md.gz",
                                       "usr/share/doc/bodyweld/copyright", "usr/share/doc/bodyweld/changelog.gz"]
                 + ["usr/share/" + m + ".gz" for m in MANUALS]
                 + ["usr/share/doc/bodyweld/" + e for e in EXAMPLES])
    fields = {}
    for field in ("Package", "Version", "Section", "Architecture", "Depends", "Maintainer", "Description"):
        fields[field] = subprocess.run(["dpkg-deb", "-f", package, field], capture_output=True, text=True,
                                       check=True).stdout.strip()
    wanted = {"Package": "bodyweld", "Version": version, "Section": "utils", "Architecture": "amd64"}
    for field, value in wanted.items():
        if fields[field] != value:
            fail("%s: %s is %r, not %r" % (package.name, field, fields[field], value))
    if "libc6" not in fields["Depends"] or not fields["Maintainer"] or not fields["Description"]:
        fail("%s: control fields %r" % (package.name, fields))
    root = scratch / "deb"
    subprocess.run(["dpkg-deb", "-x", package, root], check=True)
    for manual_page in MANUALS:
        manual = gzip.decompress((root / "usr/share" / (manual_page + ".gz")).read_bytes())
        if not manual.startswith(b".TH BODYWELD 1 ") or version.encode() not in manual.splitlines()[0]:
            fail("%s: the manual page %s starts %r" % (package.name, manual_page, manual[:60]))
        expect_messages(manual_page, manual_text(manual))
    doc = root / "usr/share/doc/bodyweld"
    copyright_file = (doc / "copyright").read_text()
    licence = (HERE.parent / "LICENSE").read_text()
    permission = licence[licence.index("Permission"):].split()
    if not copyright_file.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n") \
            or "License: Expat" not in copyright_file \
            or permission != [word for word in copyright_file.split() if word != "."][-len(permission):]:
        fail("%s: the copyright file does not hold the licence" % package.name)
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
    if not changelog.startswith("bodyweld (%s) " % version):
        fail("%s: the changelog starts %r" % (package.name, changelog[:40]))
    merge_examples([str(root / "usr/bin/bodyweld")], root / "usr/share/doc/bodyweld", EXPECTED)


def check_tgz(package, version, scratch):
    top = "bodyweld-%s-Linux/" % version
    with tarfile.open(package) as archive:
        files = [member.name for member in archive.getmembers() if member.isfile()]
        expect_files(package.name, files, [top + "bin/bodyweld"]
                     + [top + "share/" + m for m in MANUALS]
                     + [top + "share/doc/bodyweld/" + d for d in ["README.md", "LICENSE", "CHANGELOG.md"] + EXAMPLES])
        archive.extractall(scratch / "tgz", filter="tar")
    root = scratch / "tgz" / top
    merge_examples([str(root / "bin/bodyweld")], root / "share/doc/bodyweld", EXPECTED)


def project_files():
    """The repository's own files, by their paths from its top folder (so
    README.md and doc/design.md, but not the user's own list.txt)."""
    return set(subprocess.run(["git", "-C", str(HERE.parent), "ls-files"], capture_output=True, text=True,
                              check=True).stdout.split())


def check_windows_documents(label, root, files):
    """The zip's documents are for a Windows user: none tells how to install
    with apt or sudo, and none leads to a file the zip does not hold, by a
    link or by naming one of the project's files (its developers' README,
    say). Names the user makes (liste.txt, gesamt.htm) are no project's
    files, and pass."""
    project = project_files()
    for document in files:
        if not re.search(r"\.(txt|md|html)$", document) or document.startswith("examples/"):
            continue
        text = (root / document).read_text(encoding="utf-8-sig")
        for number, line in enumerate(text.splitlines(), 1):
            if re.search(r"\b(apt|apt-get|sudo|dpkg)\b", line):
                fail("%s: %s:%d tells a Windows user to run %r" % (label, document, number, line.strip()))
        links = re.findall(r'(?:href|src)="([^"#]+)', text) + re.findall(r"\]\(([^)#]+)", text)
        named = [name.replace("\\", "/") for name in re.findall(r"[\w./\\-]+\.(?:md|txt|html?|cmake|json|py)\b", text)]
        for name in links + [name for name in named if name in project]:
            if re.match(r"[a-z]+:", name):
                continue
            target = (Path(document).parent / name).as_posix().removeprefix("./")
            if target not in files and name not in files:
                fail("%s: %s leads to %s, which the zip does not hold" % (label, document, name))


def check_windows_texts(label, root):
    """The zip's texts are Windows texts, as Notepad of any Windows shows
    them: every line ends in CR LF, none is Markdown, each title is
    underlined exactly, README.txt wraps at 75 characters, and the examples'
    list names its pages with Windows' \\."""
    for name in ["README.txt", "LICENSE.txt", "CHANGELOG.txt", "examples/list.txt"]:
        data = (root / name).read_bytes()
        if not data.endswith(b"\r\n") or b"\n" in data.replace(b"\r\n", b"") or b"\r" in data.replace(b"\r\n", b""):
            fail("%s: %s has lines that do not end in CR LF" % (label, name))
        lines = data.decode("utf-8-sig").split("\r\n")[:-1]
        for number, line in enumerate(lines, 1):
            if re.match(r"#+ ", line) or re.search(r"`|\*\*|\]\(", line):
                fail("%s: %s:%d is Markdown: %r" % (label, name, number, line))
            if number > 1 and re.fullmatch(r"=+|-+", line) and len(line) != len(lines[number - 2]):
                fail("%s: %s:%d underlines %r with %d characters" % (label, name, number, lines[number - 2], len(line)))
            if name == "README.txt" and len(line) > 75:
                fail("%s: README.txt:%d is %d characters long" % (label, number, len(line)))
    listed = (root / "examples/list.txt").read_bytes().decode().split("\r\n")[:-1]
    if not listed or not all(line.startswith("examples\\") and "/" not in line for line in listed):
        fail("%s: examples/list.txt names its pages as %r" % (label, listed))


def check_zip(package, version, scratch):
    top = "bodyweld-%s-win32/" % version
    with zipfile.ZipFile(package) as archive:
        files = [name for name in archive.namelist() if not name.endswith("/")]
        expect_files(package.name, files, [top + f for f in ["bodyweld.exe", "README.txt", "LICENSE.txt",
                                                             "CHANGELOG.txt"] + GUIDES + EXAMPLES])
        archive.extractall(scratch / "zip")
    root = scratch / "zip" / top
    check_windows_documents(package.name, root, [name.removeprefix(top) for name in files])
    check_windows_texts(package.name, root)
    readme = (root / "README.txt").read_bytes()
    if not all(guide.encode() in readme for guide in GUIDES):
        fail("%s: README.txt does not lead to the guides" % package.name)
    for guide in GUIDES:
        text = (root / guide).read_text(encoding="utf-8")
        if "<script" in text or "bodyweld %s" % version not in text:
            fail("%s: %s is not the guide to this version, or runs a script" % (package.name, guide))
        expect_messages(guide, re.sub(r"</?span[^>]*>", "", text.replace("<i>NAME</i>", "NAME")))
    check_version_resource((root / "bodyweld.exe").read_bytes(), version)
    environment = dict(os.environ, WINEPREFIX=str(scratch / "wineprefix"), WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    (scratch / "wineprefix").mkdir()
    subprocess.run(["wineboot", "--init"], env=environment, capture_output=True, timeout=300)
    try:
        merge_examples(["wine", str(root / "bodyweld.exe")], root, EXPECTED.replace(b"\n", b"\r\n"), environment)
    finally:
        subprocess.run(["wineserver", "-k"], env=environment)


def main():
    folder, version = Path(sys.argv[1]), sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="bodyweld-packages-") as scratch:
        for check, name in ((check_deb, "bodyweld_%s_amd64.deb"), (check_tgz, "bodyweld-%s-Linux.tar.gz"),
                            (check_zip, "bodyweld-%s-win32.zip")):
            package = folder / (name % version)
            if not package.exists():
                fail("%s was not built" % package)
            check(package, version, Path(scratch))
            print("ok: %s" % package.name)


if __name__ == "__main__":
    main()
