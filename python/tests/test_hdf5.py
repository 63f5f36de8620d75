"""logconvert's HDF5 as h5py sees it, without logger_logs: the datasets, the
attributes a reader needs, the record, and volts equal to the volts CSV's."""

import csv
import json

import h5py
import numpy as np


def test_the_layout_in_h5py(run):
    with open(run.raw + ".json", encoding="utf-8") as f:
        record = json.load(f)
    with h5py.File(run.hdf5, "r") as f:
        counts = f["counts"]
        assert counts.dtype == np.dtype("<i2")
        assert counts.ndim == 2 and counts.shape[1] == run.channels
        assert counts.chunks is not None and counts.compression is None
        assert counts.maxshape == (None, run.channels)
        a = counts.attrs
        assert list(a["channels"]) == list(range(run.channels))
        assert a["run_channels"] == run.channels
        assert a["rate_hz"] == run.rate
        assert a["rate_per_channel_hz"] == run.rate / run.channels
        assert a["range_index"] == run.range_code
        assert a["full_scale_volts"] == record["range"]["full_scale_volts"]
        assert a["volts_per_count"] == record["range"]["full_scale_volts"] / 32767
        assert a["counts_at_full_scale"] == 32767 and a["first_scan"] == 0
        assert f.attrs["logger_hdf5_layout"] == 1
        assert f.attrs["source_log"] == run.raw.rsplit("/", 1)[1]
        assert json.loads(f.attrs["run_record"]) == record
        # The record, field by field.
        r = f["record"].attrs
        assert r["board.name"] == record["board"]["name"]
        assert r["range.full_scale_volts"] == record["range"]["full_scale_volts"]
        assert r["channels"] == record["channels"] and r["complete"] == np.True_
        assert list(r["messages"]) == record["messages"]
        assert list(r.keys())[:3] == ["record_version", "complete", "program.name"]

        # Volts as a reader makes them from the file alone, against the CSV.
        volts = counts[()] * a["volts_per_count"]
        runs = f["empty_cells"][()]
        flat = volts.reshape(-1)
        for first, cells in runs:
            flat[first:first + cells] = np.nan
        time_s = (a["first_scan"] + np.arange(counts.shape[0])) / a["rate_per_channel_hz"]
    with open(run.volts, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))[1:]
    assert len(rows) == volts.shape[0]
    for row, v, t in zip(rows, volts, time_s):
        assert float(row[0]) == t
        assert row[1:] == ["" if np.isnan(x) else "%.7g" % x for x in v]


def test_compressed_holds_the_same_counts_in_less_room(run):
    with h5py.File(run.hdf5, "r") as plain, h5py.File(run.hdf5_compressed, "r") as packed:
        assert packed["counts"].compression == "gzip" and packed["counts"].shuffle
        assert plain["counts"].compression is None and not plain["counts"].shuffle
        np.testing.assert_array_equal(packed["counts"][()], plain["counts"][()])
        np.testing.assert_array_equal(packed["empty_cells"][()], plain["empty_cells"][()])
        assert packed["counts"].id.get_storage_size() < plain["counts"].id.get_storage_size()
