"""open_log and the Log it gives."""

import json
import math
import os
import warnings

import numpy as np

from . import _record, _scans
from ._record import COUNTS_AT_FULL_SCALE, FULL_SCALE_VOLTS, LogError, Marker

#: The logger's DMA buffer size unless the board reports another (0x7800).
DEFAULT_BUFFER_SIZE = 0x7800

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
# The first lines of the text logs (Windows-1252, CR LF).
_TEXT_HEADERS = {
    b'"Ch OK", "Raw","Channel","Gain","Top Byte","Counts"': "Single Sample",
    b'"Row#","Ch0","Ch1","Ch2","Ch3","Ch4","Ch5","Ch6","Ch7"': "All Channels",
    b"Sample#\t 0000 1111 2222 3333 4444 5555 6666 7777": "Clear All",
}


class CutLogWarning(UserWarning):
    """A Raw log that ends inside a buffer, read as logconvert converts it."""


class Block:
    """Scans first_scan onwards of a log: counts (int16, 0 in an empty cell),
    empty (bool), and their volts and times."""

    def __init__(self, log, first_scan, counts, empty):
        self.first_scan = first_scan
        self.counts = counts
        self.empty = empty
        self._log = log

    @property
    def volts(self):
        return self._log._volts_of(self.counts, self.empty)

    @property
    def time_s(self):
        return self._log._times_of(self.first_scan, self.counts.shape[0])


class Log:
    """A log opened by open_log. Scans are rows, the log's channels columns.

    Attributes: path, kind ("raw", "volts", "all" or "hdf5"), record (the
    run's record as a dict, or None), channels (the channel of each column),
    run_channels, rate_hz (all channels), rate_per_channel_hz,
    range_index, full_scale_volts, volts_per_count, buffer_size (Raw),
    cut_bytes (Raw: bytes of a last buffer that is not whole), first_scan
    (the scan index of row 0). Arrays, read on first use: counts, empty,
    volts, time_s; markers; words (Raw: the sample words, memory-mapped).
    Close it (or use it in a with block) to let go of the file.
    """

    kind = None

    def __init__(self, path, record, layout):
        self.path = path
        self.record = record
        self.run_channels = layout["channels"]
        self.channels = tuple(layout.get("columns", range(self.run_channels)))
        self.rate_hz = layout.get("rate_hz")
        self.range_index = layout.get("range_index")
        self.full_scale_volts = layout.get("full_scale_volts")
        self.first_scan = layout.get("first_scan", 0)
        self.buffer_size = layout.get("buffer_size")
        self.cut_bytes = 0
        self._arrays = None

    # -- the layout
    @property
    def rate_per_channel_hz(self):
        return self.rate_hz / self.run_channels if self.rate_hz else None

    @property
    def volts_per_count(self):
        return self.full_scale_volts / COUNTS_AT_FULL_SCALE if self.full_scale_volts else None

    @property
    def markers(self):
        return _record.markers_of(self.record)

    # -- the arrays
    def _read(self):
        """(counts, empty) of the whole log."""
        raise NotImplementedError

    def _whole(self):
        if self._arrays is None:
            self._arrays = self._read()
        return self._arrays

    @property
    def counts(self):
        return self._whole()[0]

    @property
    def empty(self):
        return self._whole()[1]

    @property
    def scans(self):
        return self.counts.shape[0]

    @property
    def volts(self):
        return self._volts_of(*self._whole())

    @property
    def time_s(self):
        return self._times_of(self.first_scan, self.scans)

    def blocks(self):
        """The log's scans a block at a time (Block), for a log whose arrays
        would not fit in memory at once."""
        counts, empty = self._whole()
        yield Block(self, self.first_scan, counts, empty)

    def _volts_of(self, counts, empty):
        if not self.volts_per_count:
            raise LogError(f'"{self.path}": volts need the run\'s range: there is no record, so give range_code')
        # The same double as logconvert's: counts * (full scale / 32767).
        volts = counts * self.volts_per_count
        volts[empty] = np.nan
        return volts

    def _times_of(self, first_scan, n):
        if not self.rate_hz:
            raise LogError(f'"{self.path}": times need the run\'s rate: there is no record, so give rate_hz')
        return np.arange(first_scan, first_scan + n, dtype=np.float64) / self.rate_per_channel_hz

    def close(self):
        self._arrays = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<logger_logs.Log {self.kind} {self.path!r}: {self.run_channels} channels>"


class RawLog(Log):
    kind = "raw"

    def __init__(self, path, record, layout, trusted_size):
        super().__init__(path, record, layout)
        size = os.path.getsize(path)
        self.cut_bytes = size % self.buffer_size
        if self.cut_bytes:
            if not trusted_size:
                raise LogError(
                    f'"{path}" holds {size} bytes, not a whole number of {self.buffer_size}-byte buffers, as a Raw log '
                    "does (give the run's DMADataSize as buffer_size)")
            warnings.warn(
                f'"{path}" was cut: its last {self.cut_bytes} bytes are not a whole {self.buffer_size}-byte buffer; '
                "their whole words are read as a shorter last buffer", CutLogWarning, stacklevel=3)
        # Every whole word, through a memory map: nothing is read until used.
        words = size // 4
        self.words = np.memmap(path, dtype="<u4", mode="r", shape=(words,)) if words else np.zeros(0, "<u4")

    def _read(self):
        return _scans.assemble(self.words, self.run_channels)

    def blocks(self, words_per_block=_scans.BLOCK_WORDS):
        if self._arrays is not None:
            yield from super().blocks()
            return
        first = self.first_scan
        for counts, empty in _scans.iter_scans(_scans.blocks_of(self.words, words_per_block), self.run_channels):
            yield Block(self, first, counts, empty)
            first += counts.shape[0]

    def close(self):
        super().close()
        self.words = np.zeros(0, "<u4")


class AllChannelsLog(Log):
    """All Channels (" All.csv"): the words rebuilt from the rows, then the
    same scans as a Raw log's.

    A row holds a value per channel but not the order its words came in, and
    a row begins where a channel repeats, at a buffer's end or after an
    invalid word, so a row may begin in the middle of a scan. The order is
    restored from the run's own: channels 0, 1, ..., channels - 1 in turn.
    Between two invalid words the rows are one stretch of that turn; where it
    begins shows in any row shorter than a scan (the one before an invalid
    word, or at a buffer's end), and where every row is a whole scan the
    stretch goes on from the one before it, each invalid word in its place.
    Rows that are no such stretch (words no run makes) keep their cells in
    channel order.
    """

    kind = "all"

    def _read(self):
        with open(self.path, "rb") as f:
            lines = f.read().split(b"\n")
        n = self.run_channels
        words = []
        stretch = []       # the rows since the last invalid word: (channels, {channel: counts})
        after = [None]     # the turn's next channel, once known

        def flush():
            if not stretch:
                return
            sizes = [len(cells) for cells in stretch]
            phase = None
            at = 0
            for cells, size in zip(stretch, sizes):
                if 0 < size < n and all(c < n for c in cells):
                    first = [c for c in cells if (c - 1) % n not in cells]
                    if len(first) == 1:
                        phase = (first[0] - at) % n
                at += size
            if phase is None:
                phase = after[0] if after[0] is not None else 0
            at = 0
            turn = True
            for cells, size in zip(stretch, sizes):
                if set(cells) != {(phase + at + j) % n for j in range(size)}:
                    turn = False
                at += size
            at = 0
            for cells, size in zip(stretch, sizes):
                order = [(phase + at + j) % n for j in range(size)] if turn else sorted(cells)
                for ch in order:
                    words.append(ch << 20 | (cells[ch] & 0xFFFF))
                at += size
            after[0] = (phase + at) % n if turn else None
            stretch.clear()

        for line in lines[1:]:
            cells = line.rstrip(b"\r").split(b",")
            if len(cells) < 2:
                continue
            if cells[1] == b"INVALID":
                flush()
                if after[0] is not None:
                    after[0] = (after[0] + 1) % n
                words.append(0x80000000 | (int(cells[2], 16) & 0x7FFFFFFF))
                continue
            stretch.append({ch: int(cell) for ch, cell in enumerate(cells[1:9]) if cell})
        flush()
        return _scans.assemble(np.array(words, dtype=np.uint32), self.run_channels)


class VoltsLog(Log):
    """The volts CSV (" Volts.csv"): its times and values as written (seven
    significant digits); counts from them where the range is known."""

    kind = "volts"

    def __init__(self, path, record, layout, header):
        names = header.decode("utf-8").strip().split(",")
        columns = []
        for name in names[1:]:
            if not (name.startswith("ch") and name.endswith("_V") and name[2:-2].isdigit()):
                raise LogError(f'"{path}" is not a volts CSV: its header has "{name}"')
            columns.append(int(name[2:-2]))
        layout = dict(layout, columns=columns)
        layout.setdefault("channels", max(columns) + 1 if columns else 1)
        super().__init__(path, record, layout)
        with warnings.catch_warnings():
            # A log without a scan is a header alone, which numpy warns of.
            warnings.filterwarnings("ignore", message="genfromtxt: Empty input file")
            data = np.genfromtxt(path, delimiter=",", skip_header=1, dtype=np.float64, ndmin=2,
                                 missing_values="", filling_values=np.nan)
        if data.size == 0:
            data = np.zeros((0, len(names)))
        self._times = data[:, 0].copy()
        self._values = data[:, 1:].copy()
        # A part of a log (logconvert --from) starts at the scan of its first
        # time.
        if self._times.size and self.rate_hz:
            self.first_scan = int(np.rint(self._times[0] * self.rate_per_channel_hz))

    def _read(self):
        empty = np.isnan(self._values)
        if not self.volts_per_count:
            raise LogError(f'"{self.path}": counts need the run\'s range: there is no record, so give range_code')
        # Seven digits keep every count apart: the nearest count is the one.
        counts = np.rint(np.where(empty, 0, self._values) / self.volts_per_count).astype(np.int16)
        return counts, empty

    @property
    def volts(self):
        return self._values.copy()

    @property
    def scans(self):
        return self._values.shape[0]

    @property
    def time_s(self):
        return self._times.copy()

    @property
    def empty(self):
        return np.isnan(self._values)


class Hdf5Log(Log):
    """logconvert's HDF5 (".h5"), read through h5py."""

    kind = "hdf5"

    def __init__(self, path, layout):
        try:
            import h5py
        except ImportError:
            raise LogError(f'"{path}" is HDF5: reading it needs h5py (Debian: python3-h5py)') from None
        self._file = h5py.File(path, "r")
        f = self._file
        if "counts" not in f or "empty_cells" not in f:
            f.close()
            raise LogError(f'"{path}" is not an HDF5 log of logconvert: it has no "counts" or "empty_cells"')
        c = f["counts"].attrs
        record = None
        if "run_record" in f.attrs:
            record = _record.parse_record(_text_of(f.attrs["run_record"]).encode("utf-8"), path + ":run_record")
        own = {
            "channels": int(c["run_channels"]),
            "columns": [int(x) for x in c["channels"]],
            "rate_hz": float(c["rate_hz"]),
            "range_index": int(c["range_index"]),
            "full_scale_volts": float(c["full_scale_volts"]),
            "first_scan": int(c["first_scan"]),
        }
        own.update({k: v for k, v in layout.items() if v is not None and k != "buffer_size"})
        super().__init__(path, record, own)

    @property
    def markers(self):
        if "markers" in self._file:
            return [Marker(int(m["sample_word"]), float(m["time_s"]), _text_of(m["text"]))
                    for m in self._file["markers"][()]]
        return super().markers

    def _empty_between(self, first_row, rows):
        """The empty cells of rows first_row to first_row + rows - 1."""
        n = len(self.channels)
        empty = np.zeros(rows * n, dtype=bool)
        runs = self._file["empty_cells"][()]
        if runs.size:
            lo, hi = first_row * n, (first_row + rows) * n
            start = runs[:, 0].astype(np.int64)
            end = start + runs[:, 1].astype(np.int64)
            inside = (end > lo) & (start < hi)
            for s, e in zip(np.clip(start[inside], lo, hi) - lo, np.clip(end[inside], lo, hi) - lo):
                empty[s:e] = True
        return empty.reshape(rows, n)

    def _read(self):
        counts = self._file["counts"][()]
        return counts, self._empty_between(0, counts.shape[0])

    @property
    def scans(self):
        return self._file["counts"].shape[0]

    def blocks(self, rows_per_block=1 << 20):
        if self._arrays is not None:
            yield from super().blocks()
            return
        dataset = self._file["counts"]
        for at in range(0, dataset.shape[0], rows_per_block):
            counts = dataset[at:at + rows_per_block]
            yield Block(self, self.first_scan + at, counts, self._empty_between(at, counts.shape[0]))

    def close(self):
        super().close()
        self._file.close()


def _text_of(value):
    return value.decode("utf-8") if isinstance(value, bytes) else str(value)


def _layout(path, record, channels, range_code, rate_hz, buffer_size, needed):
    """The run's layout from the record and the arguments (arguments win);
    LogError naming the arguments a log without a record needs."""
    layout = {"channels": None, "rate_hz": None, "range_index": None, "full_scale_volts": None,
              "buffer_size": None}
    if record:
        layout.update(channels=record["channels"], rate_hz=float(record["rate_hz"]),
                      range_index=record["range"]["index"], full_scale_volts=_record.full_scale_of(record),
                      buffer_size=record["dma_data_size"])
    if channels is not None:
        if not isinstance(channels, int) or not 1 <= channels <= 8:
            raise LogError(f"channels must be a whole number from 1 to 8, not {channels!r}")
        layout["channels"] = channels
    if range_code is not None:
        if not isinstance(range_code, int) or not 0 <= range_code <= 6:
            raise LogError(f"range_code must be a range code from 0 to 6, not {range_code!r}")
        layout.update(range_index=range_code, full_scale_volts=FULL_SCALE_VOLTS[range_code])
    if rate_hz is not None:
        if not rate_hz > 0 or not math.isfinite(rate_hz):
            raise LogError(f"rate_hz must be conversions per second above 0, not {rate_hz!r}")
        layout["rate_hz"] = float(rate_hz)
    if buffer_size is not None:
        if not isinstance(buffer_size, int) or not 4 <= buffer_size <= _record.MAX_BUFFER_SIZE or buffer_size % 4:
            raise LogError(f"buffer_size must be a multiple of 4 from 4 to {_record.MAX_BUFFER_SIZE}, not {buffer_size!r}")
        layout["buffer_size"] = buffer_size
    missing = [arg for arg, key in (("channels", "channels"), ("range_code", "range_index"), ("rate_hz", "rate_hz"))
               if key in needed and layout[key] is None]
    if missing:
        raise LogError(f'"{path}" has no record beside it, so give ' + ", ".join(missing))
    return layout


def open_log(path, *, channels=None, range_code=None, rate_hz=None, buffer_size=None):
    """Opens the log at path: a Raw log (with its record beside it, or the
    layout given), a volts CSV or an All Channels log of logconvert or the
    logger, or logconvert's HDF5. Arguments given win over the record.

    Raises LogError (a ValueError) with one line for a file that is not such
    a log or a record that cannot be used; OSError for a file that cannot be
    read.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        raise LogError(f'"{path}" is a folder, not a log')
    with open(path, "rb") as f:
        head = f.read(128)
    if head.startswith(_HDF5_SIGNATURE):
        return Hdf5Log(path, _layout(path, None, channels, range_code, rate_hz, None, needed=()))
    record, _ = _record.find_record(path)
    first_line = head.split(b"\n", 1)[0].rstrip(b"\r") if b"\n" in head else None
    if first_line is not None and first_line.startswith(b"time_s,"):
        with open(path, "rb") as f:
            header = f.readline()
        layout = _layout(path, record, channels, range_code, rate_hz, None, needed=())
        if layout["channels"] is None:
            del layout["channels"]
        return VoltsLog(path, record, layout, header)
    text = _TEXT_HEADERS.get(first_line) if first_line is not None else None
    if text == "All Channels":
        return AllChannelsLog(path, record, _layout(path, record, channels, range_code, rate_hz, None,
                                                     needed=("channels",)))
    if text:
        raise LogError(f'"{path}" is a text log ({text}), which this package does not read: read its Raw log, '
                       "or convert that with logconvert --format volts or hdf5")
    layout = _layout(path, record, channels, range_code, rate_hz, buffer_size, needed=("channels",))
    trusted = layout["buffer_size"] is not None
    if not trusted:
        layout["buffer_size"] = DEFAULT_BUFFER_SIZE
    return RawLog(path, record, layout, trusted)
