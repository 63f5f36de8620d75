#!/usr/bin/python3
"""The CPU share of logger-cli against the window's for the designed default
run (board 0, +-5V, single-ended, 8 channels, 100000 Hz, All Channels),
both running side by side over the same seconds, each on its own simulated
board library instance: utime + stime from /proc/PID/stat, read once both
runs have started and again `seconds` later.

    /usr/bin/python3 tools/cli/measure_cpu.py [BIN_DIR [SECONDS [PLUGIN_DIR]]]

BIN_DIR holds Logger and logger-cli (build/bin); PLUGIN_DIR the test Go
plugin (build/testrun/app-plugins), which clicks the window's Go as a user
does. The window runs under Xvfb (xvfb-run -a).
"""
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

bin_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/bin").resolve()
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 25.0
plugins = pathlib.Path(sys.argv[3] if len(sys.argv) > 3 else bin_dir.parent / "testrun" / "app-plugins").resolve()
tick = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat):
    fields = pathlib.Path(stat).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime, stime


def threads(pid):
    """CPU seconds of the process and of each of its threads, by name."""
    by_name = {"process": cpu_seconds(f"/proc/{pid}/stat")}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        name = (task / "comm").read_text().strip()
        name = "main" if task.name == str(pid) else name
        by_name[name] = by_name.get(name, 0) + cpu_seconds(task / "stat")
    return by_name


def wait_for(predicate, what, limit=60):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            sys.exit(f"{what} did not happen within {limit} s")
        time.sleep(0.05)


with tempfile.TemporaryDirectory() as work:
    work = pathlib.Path(work)
    (work / "window").mkdir()
    (work / "cli").mkdir()
    env = dict(os.environ, ZENVAR_SIM="", QT_PLUGIN_PATH=str(plugins), QT_QPA_GENERIC_PLUGINS="loggergo:3")
    pid_file = work / "window.pid"
    window_err = open(work / "window.err", "w")
    xvfb = subprocess.Popen(["xvfb-run", "-a", "sh", "-c", f'echo $$ > "{pid_file}"; exec "{bin_dir}/Logger"'],
                            cwd=work / "window", env=env, stdout=window_err, stderr=subprocess.STDOUT)
    cli = subprocess.Popen([bin_dir / "logger-cli", "run"], cwd=work / "cli", env=dict(os.environ, ZENVAR_SIM=""),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), "the window's start")
    window = int(pid_file.read_text())
    wait_for(lambda: "Go clicked" in (work / "window.err").read_text(), "the window's Go")
    wait_for(lambda: any((work / "cli").glob("*.json")), "logger-cli's start")
    time.sleep(1)  # both runs past their starts
    t0 = time.monotonic()
    c0, w0 = threads(cli.pid), threads(window)
    time.sleep(seconds)
    c1, w1 = threads(cli.pid), threads(window)
    t1 = time.monotonic()
    cli.send_signal(signal.SIGINT)
    os.kill(window, signal.SIGTERM)
    cli_status, _ = cli.wait(60), xvfb.wait(60)
    span = t1 - t0
    print(f"over {span:.1f} s, % of one core (CPU seconds); logger-cli's exit status {cli_status}")
    for name, before, after in (("logger-cli", c0, c1), ("Logger", w0, w1)):
        parts = ", ".join(f"{thread} {100 * (after[thread] - before.get(thread, 0)) / span:.2f}"
                          for thread in after if thread != "process")
        total = after["process"] - before["process"]
        print(f"  {name:10} {100 * total / span:.2f} % ({total:.2f} s); threads: {parts}")
