"""logger_logs against logs this build made: the same numbers through every
path (Raw through its memory map, the volts CSV, All Channels, HDF5), cut
logs, records and markers, and what it refuses."""

import csv
import json
import os
import shutil
import warnings

import numpy as np
import pytest

import logger_logs
from conftest import convert, copy_log, logconvert, make_log


def csv_cells(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def test_every_path_gives_the_same_numbers(run):
    raw = logger_logs.open_log(run.raw)
    assert raw.kind == "raw"
    assert raw.channels == tuple(range(run.channels))
    assert raw.rate_hz == run.rate and raw.range_index == run.range_code
    assert raw.full_scale_volts == logger_logs.FULL_SCALE_VOLTS[run.range_code]
    # Every whole word of the log is in a scan: the words' own counts and
    # their number of valid ones.
    words = np.fromfile(run.raw, dtype="<u4")
    valid = words[words >> 31 == 0]
    assert (~raw.empty).sum() == valid.size
    assert sorted((raw.counts[~raw.empty]).tolist()) == sorted((valid & 0xFFFF).astype(np.uint16).view(np.int16).tolist())
    if run.name != "8ch-clean":
        assert raw.empty.any(), "the run was meant to hold invalid words"
    else:
        assert not raw.empty.any()
        np.testing.assert_array_equal(raw.counts.ravel(), (words & 0xFFFF).astype(np.uint16).view(np.int16))

    for path, kind in ((run.all, "all"), (run.hdf5, "hdf5"), (run.hdf5_compressed, "hdf5"), (run.volts, "volts")):
        other = logger_logs.open_log(path)
        assert other.kind == kind, path
        assert other.record == raw.record, path
        assert other.channels == raw.channels
        np.testing.assert_array_equal(other.empty, raw.empty, err_msg=path)
        np.testing.assert_array_equal(other.counts, raw.counts, err_msg=path)
        np.testing.assert_array_equal(other.time_s, raw.time_s, err_msg=path)
        if kind == "volts":
            # The CSV holds seven significant digits of the same doubles.
            rounded = np.array([[float("%.7g" % v) for v in row] for row in raw.volts])
            np.testing.assert_array_equal(other.volts, rounded, err_msg=path)
        else:
            np.testing.assert_array_equal(other.volts, raw.volts, err_msg=path)
        other.close()

    # The CSV's own text: raw's volts printed as logconvert prints them.
    header, rows = csv_cells(run.volts)
    assert header == ["time_s"] + [f"ch{c}_V" for c in range(run.channels)]
    assert len(rows) == raw.scans
    for row, volts, t in zip(rows, raw.volts, raw.time_s):
        assert float(row[0]) == t
        assert row[1:] == ["" if np.isnan(v) else "%.7g" % v for v in volts]
    raw.close()


def test_a_selection_gives_the_raw_logs_rows_and_columns(tmp_path, run):
    raw = logger_logs.open_log(run.raw)
    columns = [run.channels - 1, 0] if run.channels > 1 else [0]
    first, end = 3, raw.scans - 2
    sel = copy_log(run.raw, str(tmp_path), "sel Raw.bin")
    only = ",".join(map(str, columns))
    convert("--format", "volts", "--only-channels", only, "--from", first, "--to", end, sel)
    convert("--format", "hdf5", "--only-channels", only, "--from", first, "--to", end, sel)
    for path in (str(tmp_path / "sel Volts.csv"), str(tmp_path / "sel.h5")):
        part = logger_logs.open_log(path)
        assert part.channels == tuple(columns), path
        assert part.run_channels == run.channels
        assert part.first_scan == first, path
        assert part.scans == end - first
        np.testing.assert_array_equal(part.counts, raw.counts[first:end][:, columns], err_msg=path)
        np.testing.assert_array_equal(part.empty, raw.empty[first:end][:, columns], err_msg=path)
        np.testing.assert_array_equal(part.time_s, raw.time_s[first:end], err_msg=path)
        want = raw.volts[first:end][:, columns]
        if part.kind == "volts":
            want = np.array([[float("%.7g" % v) for v in row] for row in want]).reshape(want.shape)
        np.testing.assert_array_equal(part.volts, want, err_msg=path)
        assert [b.first_scan for b in part.blocks()][0] == first
        part.close()


def test_volts_are_counts_times_the_scale_and_time_the_scan_over_the_rate(run):
    log = logger_logs.open_log(run.raw)
    scale = logger_logs.FULL_SCALE_VOLTS[run.range_code] / 32767
    expect = np.where(log.empty, np.nan, log.counts * scale)
    np.testing.assert_array_equal(log.volts, expect)
    np.testing.assert_array_equal(log.time_s, np.arange(log.scans) / (run.rate / run.channels))
    assert log.markers == []


def test_blocks_carry_scans_across_their_ends(run):
    log = logger_logs.open_log(run.raw)
    counts, empty = log.counts, log.empty
    for words_per_block in (5, 7, 512, 1000):
        fresh = logger_logs.open_log(run.raw)
        blocks = list(fresh.blocks(words_per_block))
        assert [b.first_scan for b in blocks] == list(np.cumsum([0] + [b.counts.shape[0] for b in blocks[:-1]]))
        np.testing.assert_array_equal(np.concatenate([b.counts for b in blocks]), counts)
        np.testing.assert_array_equal(np.concatenate([b.empty for b in blocks]), empty)
        np.testing.assert_array_equal(np.concatenate([b.volts for b in blocks]), log.volts)
        np.testing.assert_array_equal(np.concatenate([b.time_s for b in blocks]), log.time_s)
    h5 = logger_logs.open_log(run.hdf5)
    blocks = list(h5.blocks(rows_per_block=100))
    np.testing.assert_array_equal(np.concatenate([b.empty for b in blocks]), empty)
    np.testing.assert_array_equal(np.concatenate([b.counts for b in blocks]), counts)


def test_raw_is_read_through_a_memory_map(run):
    log = logger_logs.open_log(run.raw)
    assert isinstance(log.words, np.memmap)
    assert log.words.filename == os.path.abspath(run.raw)
    assert log.words.size == os.path.getsize(run.raw) // 4


def test_a_cut_raw_log_is_read_up_to_its_last_whole_buffer_and_its_tail_as_logconvert_does(tmp_path, run):
    whole = logger_logs.open_log(run.raw)
    buffers = os.path.getsize(run.raw) // run.size
    for tail in (0, 4, 6, run.size - 4):
        cut = copy_log(run.raw, str(tmp_path), f"cut {tail} Raw.bin")
        with open(cut, "r+b") as f:
            f.truncate((buffers - 2) * run.size + tail)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            log = logger_logs.open_log(cut)
        assert log.cut_bytes == tail
        assert [str(w.message) for w in caught] == (
            [f'"{cut}" was cut: its last {tail} bytes are not a whole {run.size}-byte buffer; their whole words are '
             "read as a shorter last buffer"] if tail else [])
        assert all(issubclass(w.category, logger_logs.CutLogWarning) for w in caught)
        # The whole buffers' scans are the whole log's; the last scan may be
        # cut short by the end.
        whole_words = (buffers - 2) * run.size // 4
        assert log.words.size == whole_words + tail // 4
        up_to = log.scans - 1
        assert up_to >= whole_words // run.channels - 1
        np.testing.assert_array_equal(log.counts[:up_to], whole.counts[:up_to])
        np.testing.assert_array_equal(log.empty[:up_to], whole.empty[:up_to])
        # ... and the numbers are logconvert's for the same cut log.
        done = convert("--format", "volts", "-o", cut + ".csv", cut)
        assert ("was cut" in done.stderr) == bool(tail)
        shutil.move(cut + ".csv", cut[: -len(" Raw.bin")] + " Volts.csv")
        from_csv = logger_logs.open_log(cut[: -len(" Raw.bin")] + " Volts.csv")
        np.testing.assert_array_equal(from_csv.counts, log.counts)
        np.testing.assert_array_equal(from_csv.empty, log.empty)
        convert("--format", "hdf5", cut)
        from_h5 = logger_logs.open_log(cut[: -len(" Raw.bin")] + ".h5")
        np.testing.assert_array_equal(from_h5.counts, log.counts)
        np.testing.assert_array_equal(from_h5.empty, log.empty)


def test_a_cut_log_whose_buffer_size_is_a_guess_is_refused(tmp_path, run):
    cut = copy_log(run.raw, str(tmp_path), "guess Raw.bin")
    os.remove(cut + ".json")
    with open(cut, "r+b") as f:
        f.truncate(0x7800 + 8)
    with pytest.raises(logger_logs.LogError, match="not a whole number of 30720-byte buffers"):
        logger_logs.open_log(cut, channels=run.channels)
    # Given, the size is trusted.
    with pytest.warns(logger_logs.CutLogWarning):
        log = logger_logs.open_log(cut, channels=run.channels, buffer_size=0x7800)
    assert log.cut_bytes == 8


def test_a_log_without_its_record_takes_the_layout_given(tmp_path, run):
    bare = copy_log(run.raw, str(tmp_path), "bare Raw.bin")
    os.remove(bare + ".json")
    with pytest.raises(logger_logs.LogError, match='has no record beside it, so give channels$'):
        logger_logs.open_log(bare)
    log = logger_logs.open_log(bare, channels=run.channels, buffer_size=run.size)
    assert log.record is None
    with pytest.raises(logger_logs.LogError, match="volts need the run's range"):
        log.volts
    with pytest.raises(logger_logs.LogError, match="times need the run's rate"):
        log.time_s
    given = logger_logs.open_log(bare, channels=run.channels, range_code=run.range_code, rate_hz=run.rate,
                                 buffer_size=run.size)
    with_record = logger_logs.open_log(run.raw)
    np.testing.assert_array_equal(given.volts, with_record.volts)
    np.testing.assert_array_equal(given.time_s, with_record.time_s)
    # Arguments win over a record.
    other = logger_logs.open_log(run.raw, range_code=(run.range_code + 1) % 7)
    assert other.full_scale_volts == logger_logs.FULL_SCALE_VOLTS[(run.range_code + 1) % 7]


def test_the_record_is_the_one_beside_the_log(run):
    log = logger_logs.open_log(run.raw)
    with open(run.raw + ".json", encoding="utf-8") as f:
        assert log.record == json.load(f)
    assert log.record["complete"] is True and log.record["channels"] == run.channels


def test_markers_from_the_record(tmp_path, run):
    marked = copy_log(run.raw, str(tmp_path), "marked Raw.bin")
    with open(marked + ".json", encoding="utf-8") as f:
        record = json.load(f)
    record["markers"] = [{"sample_word": 0, "time_s": 0.0, "text": "start"},
                         {"sample_word": 300, "time_s": 0.01, "text": "Ventil auf, Jürgen"}]
    with open(marked + ".json", "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False)
    want = [logger_logs.Marker(0, 0.0, "start"), logger_logs.Marker(300, 0.01, "Ventil auf, Jürgen")]
    assert logger_logs.open_log(marked).markers == want
    convert("--format", "hdf5", marked)
    convert("--format", "volts", marked)
    stem = marked[: -len(" Raw.bin")]
    assert logger_logs.open_log(stem + ".h5").markers == want
    assert logger_logs.open_log(stem + " Volts.csv").markers == want
    # A record without the field has none.
    del record["markers"]
    with open(marked + ".json", "w", encoding="utf-8") as f:
        json.dump(record, f)
    assert logger_logs.open_log(marked).markers == []


@pytest.mark.parametrize("field,value,message", [
    ("channels", 9, '"channels" is 9; it must be a whole number from 1 to 8'),
    ("channels", "3", '"channels" is "3"; it must be a whole number from 1 to 8'),
    ("dma_data_size", 6, '"dma_data_size" is 6; it must be a multiple of 4'),
    ("rate_hz", 0, '"rate_hz" is 0; it must be a number of conversions per second above 0'),
    ("range", {"index": 7}, '"range.index" is 7; it must be a range code from 0 to 6'),
    ("markers", [{"time_s": 1}], '"markers" is'),
])
def test_a_record_that_cannot_be_used_is_refused_naming_the_field(tmp_path, run, field, value, message):
    bad = copy_log(run.raw, str(tmp_path), "bad Raw.bin")
    with open(bad + ".json", encoding="utf-8") as f:
        record = json.load(f)
    record[field] = value
    with open(bad + ".json", "w", encoding="utf-8") as f:
        json.dump(record, f)
    with pytest.raises(logger_logs.LogError, match="cannot use the run's record") as e:
        logger_logs.open_log(bad)
    assert message in str(e.value)


def test_text_logs_other_than_all_channels_are_refused_as_what_they_are(run):
    stem = run.raw[: -len(" Raw.bin")]
    for fmt, ending, name in (("single", " Single.csv", "Single Sample"), ("clear", " Clear All.txt", "Clear All")):
        convert("--format", fmt, run.raw)
        with pytest.raises(logger_logs.LogError, match=f"is a text log \\({name}\\)"):
            logger_logs.open_log(stem + ending)


def test_words_outside_the_runs_channels_and_runs_of_invalid_words_read_as_logconvert_reads_them(tmp_path):
    # Words no run of the simulated board makes, with a record of 3 channels:
    # every channel number, invalid words in runs, repeats.
    rng = np.random.default_rng(7)
    words = (rng.integers(0, 8, 6000, dtype=np.uint32) << 20) | rng.integers(0, 1 << 16, 6000, dtype=np.uint32)
    words[rng.random(6000) < 0.15] |= np.uint32(0x80000000)
    words[1000:1040] = 0x80000000  # a run of invalid words
    folder = str(tmp_path)
    raw = make_log(folder, 3, 3000, 2, 0x400, 2)
    os.replace(raw, os.path.join(folder, "odd Raw.bin"))
    os.replace(raw + ".json", os.path.join(folder, "odd Raw.bin.json"))
    raw = os.path.join(folder, "odd Raw.bin")
    words.astype("<u4").tofile(raw)
    with open(raw + ".json", encoding="utf-8") as f:
        record = json.load(f)
    record["dma_data_size"] = 6000 * 4
    with open(raw + ".json", "w", encoding="utf-8") as f:
        json.dump(record, f)
    convert("--format", "volts", raw)
    convert("--format", "hdf5", raw)
    mine = logger_logs.open_log(raw)
    for path in (os.path.join(folder, "odd Volts.csv"), os.path.join(folder, "odd.h5")):
        theirs = logger_logs.open_log(path)
        np.testing.assert_array_equal(theirs.empty, mine.empty, err_msg=path)
        np.testing.assert_array_equal(theirs.counts, mine.counts, err_msg=path)


def test_an_empty_log_has_no_scan_on_every_path(tmp_path, run):
    empty = copy_log(run.raw, str(tmp_path), "e Raw.bin")
    open(empty, "wb").close()
    for fmt in ("volts", "all", "hdf5"):
        assert "holds no buffer" in convert("--format", fmt, empty).stderr
    stem = empty[: -len(" Raw.bin")]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for path in (empty, stem + " Volts.csv", stem + " All.csv", stem + ".h5"):
            log = logger_logs.open_log(path)
            assert log.counts.shape == log.volts.shape == log.empty.shape == (0, run.channels), path
            assert log.time_s.shape == (0,)
