"""Reads the logs of Logger, the data-acquisition logger, and their records.

    import logger_logs
    log = logger_logs.open_log("20261216_101500 100000 Hz @ 1 Raw.bin")
    log.record        # the run's record (dict), or None
    log.counts        # int16, scans x channels (0 in an empty cell)
    log.volts         # float64, scans x channels, NaN for an invalid word or a missing channel
    log.time_s        # the time of each scan, seconds from the run's start
    log.markers       # [Marker(sample_word, time_s, text), ...]

It reads Raw logs (with the run's record beside them, through a memory map),
logconvert's volts CSV, All Channels logs and logconvert's HDF5 (with h5py).
numpy is its only requirement; h5py only for HDF5.
"""

from ._log import Block, CutLogWarning, Log, open_log
from ._record import COUNTS_AT_FULL_SCALE, FULL_SCALE_VOLTS, LogError, Marker

__version__ = "1.2.0"
__all__ = ["open_log", "Log", "Block", "Marker", "LogError", "CutLogWarning", "FULL_SCALE_VOLTS",
           "COUNTS_AT_FULL_SCALE"]
