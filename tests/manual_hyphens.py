#!/usr/bin/env python3
"""A manual page reads as it should when man shows it:

- no literal is hyphenated, and no word is split into a piece of one or
  two letters ("ig-" + "nored") or split at all if it holds a digit
  ("Win-" + "dows-1252");
- no literal that ends in a full stop or a question mark is followed by a
  sentence's double blank;
- the count line has one blank after "Anzahl=", and the usage text
  "bodyweld Inputfile Outputfile" stands whole on one line, as the tool
  prints them;
- a tag that is shorter than its list's indent ("Fertig") does not run into
  its description with a single blank;
- no line, an example's included, runs past the terminal's width.

    manual_hyphens.py [--unhyphenated] PAGE...

With --unhyphenated, no word of the pages may be hyphenated at all: groff
has no usable patterns for their language (it would split German words by
English rules), so they turn hyphenation off; and they must be set ragged,
since justified lines without hyphenation open wide gaps between words.

Each page is set as man-db sets it (groff -man -Tutf8, the line length two
less than the terminal's width), on a narrow, a middle and a normal
terminal; what only a line of 60 columns or more can hold (the usage text,
an example) is checked at 60 and 80. A literal is what the page sets in
bold or italic: names, messages, commands. A line that ends in a hyphen
groff added inside a literal ("In-" + "putfile", "/usr/lo-" + "cal") fails
the check; a hyphen that the literal itself holds ("Input-Datei") is the
literal's own. To tell the two apart, the page is set a second time with
groff's hyphenation character changed to a mark of the same width, which
changes no line break.
"""

import re
import subprocess
import sys

LINE_LENGTHS = (38, 58, 78)  # terminals of 40, 60 and 80 columns
WIDE_LINE_LENGTHS = (58, 78)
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


def short_pieces(page, line_length):
    """(line, word) for each word that groff split into a piece of fewer
    than three letters, or split at all though it holds a digit (a code
    page's name)."""
    marked = set_page(page, line_length, mark=True)
    texts = ["".join(c for c, _ in line).rstrip() for line in marked]
    found = []
    for number, text in enumerate(texts):
        if not text.endswith(MARK) or number + 1 == len(texts):
            continue
        before = re.search(r"[^\W\d_]*$", text[:-1]).group()
        after = re.match(r"\s*([^\W\d_]*)", texts[number + 1]).group(1)
        word = text.split()[-1][:-1] + (texts[number + 1].split() or [""])[0]
        if len(before) < 3 or len(after) < 3 or re.search(r"\d", word):
            found.append((number + 1, text.split()[-1].replace(MARK, "-") + " " + texts[number + 1].split()[0]))
    return found


def tool_lines_broken(page, line_length):
    """(line, text) for each count line without exactly one blank after
    "Anzahl=", and each usage text not whole on one line with single
    blanks: justification stretches a plain blank, and a line may break at
    one."""
    texts = ["".join(c for c, _ in line) for line in set_page(page, line_length)]
    found = []
    for number, text in enumerate(texts):
        for match in re.finditer(r"Anzahl=(?! \d)\s*\S*", text):
            found.append((number + 1, match.group()))
    whole = "\n".join(texts)
    for match in re.finditer(r"bodyweld\s+Inputfile\s+Outputfile", whole):
        if match.group() != "bodyweld Inputfile Outputfile":
            found.append((whole.count("\n", 0, match.start()) + 1, repr(match.group())))
    return found


def tags_run_in(page, line_length):
    """(line, tag) for each bold or italic tag of a list that is followed on
    its line by its description after a single blank, as "Fertig Das
    Zusammenf\u00fcgen": a tag shorter than the indent leaves too little
    room to be seen as one. The description starts where the next line
    does, further right than the tag."""
    lines = set_page(page, line_length)
    found = []
    for number, line in enumerate(lines[:-1]):
        text = "".join(c for c, _ in line)
        start = len(text) - len(text.lstrip())
        following = "".join(c for c, _ in lines[number + 1])
        indent = len(following) - len(following.lstrip())
        if not following.strip() or not start + 2 <= indent < len(line):
            continue
        tag_end, blank, description = line[indent - 2], line[indent - 1], line[indent]
        if tag_end[1] != "r" and tag_end[0] != " " and blank[0] == " " and description[1] == "r" \
                and description[0] != " ":
            found.append((number + 1, text[start:indent - 1]))
    return found


def lines_too_wide(page, line_length):
    """(line, text) for each line wider than the terminal (the line length
    and man's margin of two): an example man cannot wrap."""
    return [(number + 1, "".join(c for c, _ in line).strip())
            for number, line in enumerate(set_page(page, line_length)) if len(line) > line_length + 2]


def gaps_of_justification(page, line_length):
    """Line numbers where the page, as set, differs from the page set
    ragged: adjustment off, and no request of the page can turn it on."""
    as_set = set_page(page, line_length)
    ragged = set_page(".na\n.rn ad an-ad-off\n" + page, line_length)
    return [number + 1 for number, (line, other) in enumerate(zip(as_set, ragged)) if line != other]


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
    """Each fault must be caught in a small page that has it, and not once
    it is mended: else this check could not fail."""
    page = ".TH T 1\n.SH N\nsome words before \\fIextraordinarilylongfilename\\fP and after\n"
    if not added_hyphens(page, 24):
        sys.exit("self-check: a hyphenated literal went unseen")
    if added_hyphens(page.replace("\\fI", "\\fI\\%"), 24):
        sys.exit("self-check: a literal behind \\% was taken as hyphenated")
    ended = ".TH T 1\n.SH N\nPress\n.B Enter.\nand go on.\n"
    if not sentence_blanks_after_literals(ended) or sentence_blanks_after_literals(ended.replace(".\n", ".\\&\n", 1)):
        sys.exit("self-check: a double blank after a literal went unseen, or one was seen behind \\&")
    pieces = ".TH T 1\n.SH N\nanything appended to a page while it is being read is ignored later\n"
    if not short_pieces(pieces, 38) or short_pieces(pieces.replace("is ignored", "is \\%ignored"), 38):
        sys.exit("self-check: a two-letter piece went unseen, or one was seen behind \\%")
    count = ".TH T 1\n.SH N\nits own name included, so a correct call shows\n.B \\%Anzahl=\\~3\n" \
        "whatever the number of pages, and the words go on.\n"
    if not tool_lines_broken(count, 38) or tool_lines_broken(count.replace("\\~", "\\ "), 38):
        sys.exit("self-check: a stretched blank after Anzahl= went unseen, or one was seen behind \\(space)")
    usage = ".TH T 1\n.SH N\nFollowed by an empty line and\n.B \"bodyweld Inputfile Outputfile\"\nand more.\n"
    if not tool_lines_broken(usage, 58) or tool_lines_broken(usage.replace(" I", "\\ I").replace(" O", "\\ O"), 58):
        sys.exit("self-check: a usage text split over two lines went unseen, or one was seen kept whole")
    tag = ".TH T 1\n.SH N\n.TP\n.B Fertig\nThe merge is complete, and the output is written in full.\n"
    if not tags_run_in(tag, 40) or tags_run_in(tag.replace("Fertig\n", "Fertig\n.br\n"), 40):
        sys.exit("self-check: a tag that runs into its description went unseen, or one was seen on its own line")
    wide = ".TH T 1\n.SH N\n.EX\n" + "x" * 80 + "\n.EE\n"
    if not lines_too_wide(wide, 78) or lines_too_wide(wide.replace("x" * 80, "x" * 60), 78):
        sys.exit("self-check: an example past the terminal's width went unseen, or one was seen within it")
    justified = ".TH T 1\n.SH N\n" + "a few words of unequal length, " * 8 + "\n"
    if not gaps_of_justification(justified, 38) or gaps_of_justification(justified.replace(".SH N\n", ".SH N\n.ad l\n"), 38):
        sys.exit("self-check: a justified page went unseen, or a ragged one was taken as justified")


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
            for line, word in short_pieces(page, line_length):
                failures.append("%s, %d columns, line %d: hyphenated %s (put \\%% before it)"
                                % (path, line_length + 2, line, word))
        for line_length in WIDE_LINE_LENGTHS:
            columns = line_length + 2
            for line, text in tool_lines_broken(page, line_length):
                failures.append("%s, %d columns, line %d: %s is not as the tool prints it (blanks as \\(space))"
                                % (path, columns, line, text))
            for line, tag in tags_run_in(page, line_length):
                failures.append("%s, %d columns, line %d: the tag %s runs into its text (.br after it)"
                                % (path, columns, line, tag))
            for line, text in lines_too_wide(page, line_length):
                failures.append("%s, %d columns, line %d: wider than the terminal: %s" % (path, columns, line, text))
            if unhyphenated:
                for line in gaps_of_justification(page, line_length):
                    failures.append("%s, %d columns, line %d: justified without hyphenation (.ad l)"
                                    % (path, columns, line))
        for line, word in sentence_blanks_after_literals(page):
            failures.append("%s, line %d: a double blank after %s (put \\& after it)" % (path, line, word))
    if failures:
        sys.exit("manual pages as man shows them:\n  " + "\n  ".join(failures))


if __name__ == "__main__":
    main()
