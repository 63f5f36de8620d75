"""pip install ./python works: into a fresh virtual environment (with the
system's numpy and h5py, as pip here cannot download), and the installed
package reads a log from there, not from the checkout."""

import os
import shutil
import subprocess
import sys

from conftest import PYTHON_DIR, make_log

# What a build of ./python leaves in the folder (python/.gitignore). The
# checkout's folder is shared: a `pip install ./python` there, earlier or at
# the same time, must neither be installed in place of the sources nor break
# the copy with files that come and go.
BUILD_OUTPUTS = shutil.ignore_patterns("build", "*.egg-info", "__pycache__")


def test_pip_installs_the_package_into_a_fresh_environment(tmp_path):
    raw = make_log(str(tmp_path / "log"), 2, 20000, 1, 0x800, 3)
    env_dir = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)], check=True, timeout=120)
    python = str(env_dir / "bin" / "python")
    # A copy of the source folder, so the build leaves nothing in the checkout.
    source = tmp_path / "source"
    shutil.copytree(PYTHON_DIR, source, ignore=BUILD_OUTPUTS)
    done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index", "-q",
                           str(source)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    script = ("import logger_logs, sys; log = logger_logs.open_log(sys.argv[1]); "
              "print(logger_logs.__file__); print(log.scans, log.volts.shape[1])")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    shown = subprocess.run([python, "-c", script, raw], capture_output=True, text=True, cwd=str(tmp_path),
                           env=env, timeout=120)
    assert shown.returncode == 0, shown.stderr
    where, sizes = shown.stdout.splitlines()
    assert where.startswith(str(env_dir)), where
    # What it installed is the checkout's package, file for file.
    package = os.path.join(PYTHON_DIR, "logger_logs")
    for name in sorted(n for n in os.listdir(package) if n.endswith(".py")):
        with open(os.path.join(package, name), "rb") as mine, \
             open(os.path.join(os.path.dirname(where), name), "rb") as installed:
            assert installed.read() == mine.read(), f"the installed {name} is not the checkout's"
    scans, columns = map(int, sizes.split())
    assert (scans, columns) == (3 * 0x800 // 4 // 2, 2)
