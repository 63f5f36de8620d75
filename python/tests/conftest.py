"""Logs made by this build for the reader's tests: make_test_log logs a run on
the simulated board (the worker, the writer, the run's record), and the
build's logconvert converts it. LOGGER_BIN_DIR names the build's bin folder
(ctest sets it)."""

import os
import shutil
import subprocess
import sys
from types import SimpleNamespace

import pytest

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, PYTHON_DIR)  # the package as it stands in the checkout


def bin_dir():
    path = os.environ.get("LOGGER_BIN_DIR")
    if not path:
        pytest.fail("LOGGER_BIN_DIR is not set: run these tests through ctest, or set it to the build's bin folder")
    for program in ("make_test_log", "logconvert"):
        if not os.access(os.path.join(path, program), os.X_OK):
            pytest.fail(f"{program} is not built in {path}")
    return path


def logconvert(*args):
    """Runs the build's logconvert; its completed process (stderr as text)."""
    return subprocess.run([os.path.join(bin_dir(), "logconvert"), *map(str, args)], capture_output=True, text=True,
                          timeout=60)


def convert(*args):
    done = logconvert(*args)
    assert done.returncode == 0, done.stderr
    return done


def make_log(folder, channels, rate, range_code, size, buffers, sim=""):
    """A Raw log of a run and its record in folder; the log's path."""
    os.makedirs(folder, exist_ok=True)
    done = subprocess.run([os.path.join(bin_dir(), "make_test_log"), folder, str(channels), str(rate),
                           str(range_code), str(size), str(buffers), sim],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def copy_log(raw, folder, name):
    """raw and its record under a new name in folder."""
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, name)
    shutil.copyfile(raw, copy)
    shutil.copyfile(raw + ".json", copy + ".json")
    return copy


# The runs the tests read: (channels, rate, range code, buffer size,
# buffers, simulated board). Invalid words, a short transfer (channels
# missing from a scan, a scan cut across buffers) and whole scans only.
RUNS = {
    "3ch-invalid-short": (3, 30000, 1, 0x800, 24, "invalid_every=997;short_after=5;short_words=101"),
    "8ch-clean": (8, 100000, 0, 0x7800, 6, ""),
    "1ch-invalid": (1, 50000, 6, 0x400, 10, "invalid_every=250"),
}


@pytest.fixture(scope="session", params=sorted(RUNS))
def run(request, tmp_path_factory):
    """A run's Raw log and logconvert's volts CSV, All Channels and HDF5
    (plain and compressed) of it, beside it."""
    folder = str(tmp_path_factory.mktemp(request.param))
    channels, rate, range_code, size, buffers, sim = RUNS[request.param]
    raw = make_log(folder, channels, rate, range_code, size, buffers, sim)
    stem = raw[: -len(" Raw.bin")]
    convert("--format", "volts", raw)
    convert("--format", "all", raw)
    convert("--format", "hdf5", raw)
    convert("--format", "hdf5", "--compress", "-o", stem + " compressed.h5", raw)
    return SimpleNamespace(name=request.param, channels=channels, rate=rate, range_code=range_code, size=size,
                           buffers=buffers, raw=raw, volts=stem + " Volts.csv", all=stem + " All.csv",
                           hdf5=stem + ".h5", hdf5_compressed=stem + " compressed.h5", folder=folder)
