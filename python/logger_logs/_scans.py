"""Sample words into scans, by the rule of logconvert's volts and HDF5.

A scan is one conversion of each channel, 0 to channels - 1. A scan ends at
a word whose channel is not above the last cell placed; a valid word lands
in the cell of its own channel (a missing channel leaves its cell empty); an
invalid word (bit 31) takes the cell after the last one placed and leaves it
empty; a valid word whose channel is outside the run's ends the scan and is
left out. The same rule as logging/volts.h's ScanAssembler, worked on whole
arrays of words at a time, so a long log is read at numpy's speed.
"""

import numpy as np

#: Words worked on at once: bounds the memory a block takes (about 60 bytes
#: a word while it is worked on).
BLOCK_WORDS = 1 << 21


def _cells(words, channels):
    """The words that take a cell, their cells and where their scans start.

    words must begin a scan. Returns (placed, cells, starts): the indexes of
    the words that take a cell (all but those of a channel outside the
    run's), the cell of each and, for each, whether a new scan begins there.
    """
    w = np.asarray(words, dtype=np.uint32)
    n = w.size
    invalid = (w >> np.uint32(31)).astype(bool)
    channel = ((w >> np.uint32(20)) & np.uint32(7)).astype(np.int64)
    outside = ~invalid & (channel >= channels)
    index = np.arange(n, dtype=np.int64)
    # An invalid word's cell follows from the last word before it that was
    # not invalid: its channel (none after a word outside the run's) plus
    # the invalid words since, wrapping into the next scan.
    before = np.maximum.accumulate(np.where(invalid, -1, index)) if n else index
    at = np.clip(before, 0, None)
    base = np.where((before < 0) | outside[at], -1, channel[at])
    cell = np.where(invalid, (base + (index - before)) % channels, channel)
    placed = np.flatnonzero(~outside)
    cells = cell[placed]
    starts = np.ones(placed.size, dtype=bool)
    if placed.size > 1:
        # A word outside the run's channels between two placed words ends
        # the scan as well.
        outside_so_far = np.cumsum(outside)
        starts[1:] = (cells[1:] <= cells[:-1]) | (outside_so_far[placed[1:]] != outside_so_far[placed[:-1]])
    return placed, cells, starts


def _fill(words, placed, cells, scan, nscans, channels):
    """counts (int16) and empty (bool) arrays of nscans scans."""
    counts = np.zeros((nscans, channels), dtype=np.int16)
    empty = np.ones((nscans, channels), dtype=bool)
    w = np.asarray(words, dtype=np.uint32)[placed]
    keep = (scan < nscans) & ((w >> np.uint32(31)) == 0)
    rows, cols = scan[keep], cells[keep]
    counts[rows, cols] = (w[keep] & np.uint32(0xFFFF)).astype(np.uint16).view(np.int16)
    empty[rows, cols] = False
    return counts, empty


def iter_scans(word_blocks, channels):
    """Scans from an iterable of word arrays, in order, carried across them.

    Yields (counts, empty) per block of complete scans: int16 counts, 0 in
    an empty cell, and the empty cells as True.
    """
    carry = np.zeros(0, dtype=np.uint32)
    for block in word_blocks:
        words = np.concatenate([carry, np.asarray(block, dtype=np.uint32)]) if carry.size else np.asarray(block, dtype=np.uint32)
        if words.size == 0:
            continue
        placed, cells, starts = _cells(words, channels)
        if placed.size == 0:
            carry = np.zeros(0, dtype=np.uint32)
            continue
        scan = np.cumsum(starts) - 1
        nscans = int(scan[-1]) + 1
        # The last scan may go on in the next block, unless a word outside
        # the run's channels after it ended it: its words go round again.
        last_start = int(placed[np.flatnonzero(starts)[-1]])
        ended = placed[-1] != words.size - 1
        if ended:
            carry = np.zeros(0, dtype=np.uint32)
        else:
            carry = words[last_start:].copy()
            nscans -= 1
        if nscans:
            yield _fill(words, placed, cells, scan, nscans, channels)
    if carry.size:
        placed, cells, starts = _cells(carry, channels)
        scan = np.cumsum(starts) - 1
        yield _fill(carry, placed, cells, scan, int(scan[-1]) + 1, channels)


def blocks_of(words, size=BLOCK_WORDS):
    """A long word array (a memory map) in slices of size words."""
    for at in range(0, len(words), size):
        yield words[at:at + size]


def assemble(words, channels):
    """All scans of words at once: (counts, empty)."""
    parts = list(iter_scans(blocks_of(words), channels))
    if not parts:
        return np.zeros((0, channels), dtype=np.int16), np.zeros((0, channels), dtype=bool)
    if len(parts) == 1:
        return parts[0]
    return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])
