"""The run's record (the JSON file beside a log): found, read and checked."""

import json
import math
import os
from collections import namedtuple

#: Full scale in volts of the range codes 0 to 6.
FULL_SCALE_VOLTS = (12.0, 5.0, 2.5, 1.25, 0.625, 0.3125, 10.0)
#: Counts at full scale: volts = counts * full_scale_volts / 32767.
COUNTS_AT_FULL_SCALE = 32767
#: The largest buffer a reader takes (16 MiB), as logconvert's.
MAX_BUFFER_SIZE = 0x1000000
#: A record larger than this is not one.
MAX_RECORD_BYTES = 16 << 20

#: An event marker of the run: the run's index of the sample word it was put
#: at, seconds since the run's start, and its text.
Marker = namedtuple("Marker", "sample_word time_s text")


class LogError(ValueError):
    """A log or record that cannot be read as one; the message is one line."""


# The endings of the files made from a Raw log "<stem> Raw.bin"; their
# record is the Raw log's.
_MADE_FROM_RAW = (" Volts.csv", " All.csv", " Single.csv", " Clear All.txt", ".h5")


def record_paths(path):
    """Where the record of the log at path may be, in the order looked at."""
    paths = [path + ".json"]
    for ending in _MADE_FROM_RAW:
        if path.endswith(ending):
            paths.append(path[: -len(ending)] + " Raw.bin.json")
    return paths


def read_record_file(path):
    """The record at path as a dict; LogError for one that cannot be used."""
    try:
        if not os.path.isfile(path):
            raise LogError(f'cannot use the run\'s record "{path}": it is not a regular file')
        if os.path.getsize(path) > MAX_RECORD_BYTES:
            raise LogError(f'cannot use the run\'s record "{path}": it holds more bytes than a record does')
        with open(path, "rb") as f:
            text = f.read()
    except OSError as e:
        raise LogError(f'cannot use the run\'s record "{path}": {e.strerror}') from None
    return parse_record(text, path)


def parse_record(text, shown):
    try:
        record = json.loads(text)
    except (ValueError, UnicodeDecodeError):
        record = None
    if not isinstance(record, dict):
        raise LogError(f'cannot use the run\'s record "{shown}": not JSON')
    check_record(record, shown)
    return record


def find_record(path):
    """(record, its path) for the log at path, or (None, None)."""
    for candidate in record_paths(path):
        if os.path.lexists(candidate):
            return read_record_file(candidate), candidate
    return None, None


def _integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def check_record(record, shown):
    """Checks the fields a reader uses, as logconvert does: LogError naming
    the field that is missing, of the wrong type or out of range."""

    def refuse(field, value, must):
        got = "missing" if value is _MISSING else json.dumps(value)[:40]
        raise LogError(f'cannot use the run\'s record "{shown}": "{field}" is {got}; it must be {must}')

    size = record.get("dma_data_size", _MISSING)
    if not _integer(size) or not 4 <= size <= MAX_BUFFER_SIZE or size % 4:
        refuse("dma_data_size", size, f"a multiple of 4 from 4 to {MAX_BUFFER_SIZE} (bytes per buffer)")
    channels = record.get("channels", _MISSING)
    if not _integer(channels) or not 1 <= channels <= 8:
        refuse("channels", channels, "a whole number from 1 to 8")
    range_ = record.get("range", _MISSING)
    if not isinstance(range_, dict):
        refuse("range", range_, 'an object with "index" and "full_scale_volts"')
    index = range_.get("index", _MISSING)
    if not _integer(index) or not 0 <= index <= 6:
        refuse("range.index", index, "a range code from 0 to 6")
    full_scale = range_.get("full_scale_volts", _MISSING)
    if full_scale is not None and (not _number(full_scale) or not full_scale > 0 or not math.isfinite(full_scale)):
        refuse("range.full_scale_volts", full_scale, "a number of volts above 0")
    rate = record.get("rate_hz", _MISSING)
    if not _number(rate) or not rate > 0 or not math.isfinite(rate):
        refuse("rate_hz", rate, "a number of conversions per second above 0")
    markers = record.get("markers", [])
    ok = isinstance(markers, list) and all(
        isinstance(m, dict) and _integer(m.get("sample_word")) and m["sample_word"] >= 0
        and _number(m.get("time_s")) and isinstance(m.get("text"), str)
        for m in markers)
    if not ok:
        refuse("markers", markers, 'a list of {"sample_word": whole number, "time_s": number, "text": text}')


_MISSING = object()


def full_scale_of(record):
    volts = record["range"].get("full_scale_volts")
    return float(volts) if volts is not None else FULL_SCALE_VOLTS[record["range"]["index"]]


def markers_of(record):
    if not record:
        return []
    return [Marker(int(m["sample_word"]), float(m["time_s"]), m["text"]) for m in record.get("markers", [])]
