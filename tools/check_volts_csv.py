#!/usr/bin/env python3
"""Reads a volts CSV of logconvert with Python's standard csv module, as an
analysis script would, and checks it: the header, every row's width, every
cell's type (a float, or empty for an invalid word or a missing channel) and
every row's time (its index over the per-channel rate).

usage: check_volts_csv.py FILE CHANNELS RATE_PER_CHANNEL_HZ [MIN_ROWS]
Exit status 0 when the file passes, 1 with one line on stderr when not."""
import csv
import math
import sys


def main():
    path, channels, rate = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    min_rows = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    with open(path, newline="", encoding="utf-8") as f:
        data = f.read()
    if "\r" in data:
        return "CR in the file: lines must end in LF alone"
    rows = list(csv.reader(data.splitlines()))
    want = ["time_s"] + ["ch%d_V" % k for k in range(channels)]
    if not rows or rows[0] != want:
        return "header %r, expected %r" % (rows[0] if rows else None, want)
    for i, row in enumerate(rows[1:]):
        if len(row) != channels + 1:
            return "row %d has %d cells, expected %d" % (i, len(row), channels + 1)
        t = float(row[0])
        if not math.isclose(t, i / rate, rel_tol=1e-12, abs_tol=1e-15):
            return "row %d at time %r, expected %r" % (i, t, i / rate)
        for cell in row[1:]:
            if cell != "":
                v = float(cell)
                if not math.isfinite(v):
                    return "row %d holds %r" % (i, cell)
    if len(rows) - 1 < min_rows:
        return "%d rows, expected at least %d" % (len(rows) - 1, min_rows)
    return None


if __name__ == "__main__":
    problem = main()
    if problem:
        sys.stderr.write("check_volts_csv: %s\n" % problem)
        sys.exit(1)
