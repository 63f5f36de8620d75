#!/usr/bin/python3
"""Checks that each program's man page names exactly the options its --help
names, so that a page never documents an option the program lacks and never
misses one it has.

usage: check_man_pages.py BIN_DIR MAN_DIR

BIN_DIR holds the built programs, MAN_DIR the pages (NAME.1.in). A program
of the table that BIN_DIR lacks is a failure unless the table marks it
optional (logger-cli, where the tree has no such target); a page of a
program that is not built is a failure too.
"""
import os
import re
import subprocess
import sys

# program, the argument lists whose output together is its help, optional.
PROGRAMS = [
    ("Logger", [], False),  # takes no options: its page must name none
    ("logconvert", [["--help"]], False),
    ("logview", [["--help"]], False),
    ("logger-cli", [["--help"]], True),
]

# An option: - or -- and a letter, not inside a word ("single-ended").
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")


def options(text):
    return set(OPTION.findall(text))


def page_text(path):
    with open(path, encoding="utf-8") as f:
        roff = f.read()
    # roff's escaped minus is the text's hyphen; font changes are no text.
    roff = roff.replace("\\-", "-")
    roff = re.sub(r"\\f[BIRP]", "", roff)
    # Request names (.TH, .TP, .BR, ...) at a line's start are no options.
    return "\n".join(re.sub(r"^\.[A-Za-z]+\s?", "", line) for line in roff.splitlines())


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    bin_dir, man_dir = sys.argv[1], sys.argv[2]
    failures = []
    for program, help_args, optional in PROGRAMS:
        exe = os.path.join(bin_dir, program)
        page = os.path.join(man_dir, program + ".1.in")
        if not os.path.exists(exe):
            if optional:
                if os.path.exists(page):
                    failures.append(f"{program}: a page {page} for a program this build does not make")
                continue
            failures.append(f"{program}: not built in {bin_dir}")
            continue
        if not os.path.exists(page):
            failures.append(f"{program}: no man page {page}")
            continue
        help_text = ""
        for args in help_args:
            run = subprocess.run([exe, *args], capture_output=True, text=True, timeout=60)
            if run.returncode != 0:
                failures.append(f"{program} {' '.join(args)}: exit status {run.returncode}: {run.stderr.strip()}")
            help_text += run.stdout
        documented = options(page_text(page))
        offered = options(help_text)
        for option in sorted(offered - documented):
            failures.append(f"{program}: --help names {option}, its man page does not")
        for option in sorted(documented - offered):
            failures.append(f"{program}: the man page names {option}, --help does not")
    for failure in failures:
        print("check_man_pages:", failure, file=sys.stderr)
    if not failures:
        print("check_man_pages: every page names the options of its program's --help")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
