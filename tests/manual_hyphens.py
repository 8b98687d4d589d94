#!/usr/bin/env python3
"""No literal of a manual page is hyphenated when man shows it, and no
literal that ends in a full stop or a question mark is followed by a
sentence's double blank.

    manual_hyphens.py [--unhyphenated] PAGE...

With --unhyphenated, no word of the pages may be hyphenated at all: groff
has no usable patterns for their language (it would split German words by
English rules), so they turn hyphenation off.

Each page is set as man-db sets it (groff -man -Tutf8, the line length two
less than the terminal's width), on a narrow and on a normal terminal. A
literal is what the page sets in bold or italic: names, messages, commands.
A line that ends in a hyphen groff added inside a literal ("In-" + "putfile",
"/usr/lo-" + "cal") fails the check; a hyphen that the literal itself holds
("Input-Datei") is the literal's own. To tell the two apart, the page is set
a second time with groff's hyphenation character changed to a mark of the
same width, which changes no line break.
"""

import re
import subprocess
import sys

LINE_LENGTHS = (38, 78)  # terminals of 40 and 80 columns
MARK = "\u00ac"  # the hyphen groff adds, in the second setting


def set_page(page, line_length, mark=False):
    """The page as man shows it, each character with its font: b for bold,
    i for italic, r for roman (grotty's overstrikes, which Debian's groff
    writes in place of colours)."""
    prelude = ".shc \\[u00AC]\n" if mark else ""
    shown = subprocess.run(["groff", "-man", "-Tutf8", "-P-c", "-rLL=%dn" % line_length, "-"],
                           input=(prelude + page).encode(), capture_output=True, check=True).stdout.decode()
    lines = []
    for line in shown.splitlines():
        cells = []
        for match in re.finditer(r"(_\x08)?(.)((?:\x08\2)*)", line):
            italic, char, bold = match.groups()
            cells.append((char, "b" if bold else "i" if italic else "r"))
        lines.append(cells)
    return lines


def added_hyphens(page, line_length):
    """(line, word) for each hyphen that groff added inside a literal."""
    plain = set_page(page, line_length)
    marked = set_page(page, line_length, mark=True)
    as_plain = [[(("\u2010" if c == MARK else c), f) for c, f in line] for line in marked]
    if as_plain != plain:
        sys.exit("the mark for groff's hyphen changed how the page is set (line length %d)" % line_length)
    found = []
    for number, line in enumerate(marked):
        while line and line[-1][0] == " ":
            line = line[:-1]
        if line and line[-1][0] == MARK and line[-1][1] != "r":
            word = "".join(c for c, _ in line).split()[-1]
            following = "".join(c for c, _ in marked[number + 1]).split() if number + 1 < len(marked) else []
            found.append((number + 1, (word + (following[0] if following else "")).replace(MARK, "-")))
    return found


def any_hyphens(page, line_length):
    """(line, word) for each hyphen that groff added, in any font."""
    marked = set_page(page, line_length, mark=True)
    return [(number + 1, "".join(c for c, _ in line).split()[-1])
            for number, line in enumerate(marked) if "".join(c for c, _ in line).rstrip().endswith(MARK)]


def sentence_blanks_after_literals(page):
    """(line, word) for each literal (a message such as "... dr\u00fccken.",
    or "?") after which groff put a sentence's double blank. The page is set
    unadjusted, so that every double blank inside a line is a sentence's."""
    found = []
    for number, line in enumerate(set_page(".na\n" + page, LINE_LENGTHS[-1])):
        text = "".join(c for c, _ in line)
        for match in re.finditer(r"(?<=\S)  (?=\S)", text):
            if line[match.start() - 1][1] != "r":
                found.append((number + 1, text[:match.start()].split()[-1]))
    return found


def self_check():
    """A long literal in a narrow column must be caught, and the same
    literal behind \\% must not: else this check could not fail."""
    page = ".TH T 1\n.SH N\nsome words before \\fIextraordinarilylongfilename\\fP and after\n"
    if not added_hyphens(page, 24):
        sys.exit("self-check: a hyphenated literal went unseen")
    if added_hyphens(page.replace("\\fI", "\\fI\\%"), 24):
        sys.exit("self-check: a literal behind \\% was taken as hyphenated")
    ended = ".TH T 1\n.SH N\nPress\n.B Enter.\nand go on.\n"
    if not sentence_blanks_after_literals(ended) or sentence_blanks_after_literals(ended.replace(".\n", ".\\&\n", 1)):
        sys.exit("self-check: a double blank after a literal went unseen, or one was seen behind \\&")


def main():
    self_check()
    unhyphenated = "--unhyphenated" in sys.argv[1:]
    failures = []
    for path in [argument for argument in sys.argv[1:] if argument != "--unhyphenated"]:
        with open(path, encoding="utf-8") as source:
            page = source.read()
        for line_length in LINE_LENGTHS:
            for line, word in (any_hyphens if unhyphenated else added_hyphens)(page, line_length):
                failures.append("%s, %d columns, line %d: hyphenated %s (%s)"
                                % (path, line_length + 2, line, word, ".nh" if unhyphenated else "put \\% before it"))
        for line, word in sentence_blanks_after_literals(page):
            failures.append("%s, line %d: a double blank after %s (put \\& after it)" % (path, line, word))
    if failures:
        sys.exit("manual pages as man shows them:\n  " + "\n  ".join(failures))


if __name__ == "__main__":
    main()
