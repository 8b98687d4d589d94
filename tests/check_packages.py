#!/usr/bin/env python3
"""Tries each package as a user would: unpacks it into a scratch folder,
checks what it holds, and runs the bodyweld in it on its own examples.

    check_packages.py PACKAGE_FOLDER VERSION

The folder holds bodyweld_VERSION_amd64.deb, bodyweld-VERSION-Linux.tar.gz
and bodyweld-VERSION-win32.zip; the last one's bodyweld.exe runs under wine.
"""

import gzip
import os
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
EXPECTED = (HERE / "examples_merged.htm").read_bytes()
EXAMPLES = ["examples/contact.htm", "examples/list.txt", "examples/news.htm", "examples/welcome.htm"]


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
    expect_files(package.name, files, ["usr/bin/bodyweld", "usr/share/man/man1/bodyweld.1.gz",
                                       "usr/share/doc/bodyweld/README.md.gz"]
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
    manual = gzip.decompress((root / "usr/share/man/man1/bodyweld.1.gz").read_bytes())
    if not manual.startswith(b".TH BODYWELD 1 ") or version.encode() not in manual.splitlines()[0]:
        fail("%s: the manual page starts %r" % (package.name, manual[:60]))
    merge_examples([str(root / "usr/bin/bodyweld")], root / "usr/share/doc/bodyweld", EXPECTED)


def check_tgz(package, version, scratch):
    top = "bodyweld-%s-Linux/" % version
    with tarfile.open(package) as archive:
        files = [member.name for member in archive.getmembers() if member.isfile()]
        expect_files(package.name, files, [top + "bin/bodyweld", top + "share/man/man1/bodyweld.1",
                                           top + "share/doc/bodyweld/README.md"]
                     + [top + "share/doc/bodyweld/" + e for e in EXAMPLES])
        archive.extractall(scratch / "tgz", filter="tar")
    root = scratch / "tgz" / top
    merge_examples([str(root / "bin/bodyweld")], root / "share/doc/bodyweld", EXPECTED)


def check_zip(package, version, scratch):
    top = "bodyweld-%s-win32/" % version
    with zipfile.ZipFile(package) as archive:
        files = [name for name in archive.namelist() if not name.endswith("/")]
        expect_files(package.name, files, [top + "bodyweld.exe", top + "README.md", top + "bodyweld.html"]
                     + [top + e for e in EXAMPLES])
        archive.extractall(scratch / "zip")
    root = scratch / "zip" / top
    if b"bodyweld" not in (root / "bodyweld.html").read_bytes():
        fail("%s: bodyweld.html holds no manual" % package.name)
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
