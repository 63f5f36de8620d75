#!/usr/bin/python3
"""A 5-second run of logger-cli driven by a script: started with --json and
--control, a marker put at the start and one before the end, stopped through
the control input, and its Raw log loaded with numpy.

    /usr/bin/python3 cli_example.py [LOGGER_CLI [FOLDER]]

Standard library and numpy only. Exits non-zero when the run or its files
are not as they should be.
"""
import json
import pathlib
import subprocess
import sys
import threading

import numpy as np

cli = sys.argv[1] if len(sys.argv) > 1 else "logger-cli"
folder = sys.argv[2] if len(sys.argv) > 2 else "."

run = subprocess.Popen([cli, "run", "--format", "raw", "--json", "--control", "--dir", folder],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")


def send(command):
    run.stdin.write(command + "\n")
    run.stdin.flush()


def finish():
    send("mark sample out")
    send("stop")


end = None
for line in run.stdout:                      # one JSON object per line
    event = json.loads(line)
    if event["event"] == "start":
        print("logging to", event["log_file"])
        send("mark sample in")
        threading.Timer(5.0, finish).start()  # 5 s from now
    elif event["event"] == "end":
        end = event
status = run.wait()
if status != 0 or end is None or end["ended_by"] != "stop":
    sys.exit(f"the run did not end as asked: status {status}, {end}")

record = json.loads(pathlib.Path(end["record"]).read_text(encoding="utf-8"))
words = np.fromfile(pathlib.Path(end["record"]).with_suffix(""), dtype="<u4")   # the log beside its record
counts = (words & 0xFFFF).astype(np.uint16).view(np.int16)
channel = (words >> 20) & 7
volts = counts * record["range"]["full_scale_volts"] / record["range"]["counts_at_full_scale"]
seconds = words.size / record["rate_hz"]
print(f"{words.size} sample words ({seconds:.2f} s), channel 0 from {volts[channel == 0].min():.3f} "
      f"to {volts[channel == 0].max():.3f} V")
for marker in record["markers"]:
    print(f"marker at word {marker['sample_word']} ({marker['time_s']:.2f} s): {marker['text']}")

if words.size != record["sample_words_logged"] or not 4.5 <= seconds <= 6:
    sys.exit(f"the log holds {words.size} words, the record says {record['sample_words_logged']}")
if [m["text"] for m in record["markers"]] != ["sample in", "sample out"]:
    sys.exit(f"the record's markers are {record['markers']}")
