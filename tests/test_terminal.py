"""What a terminal shows: the progress bar and the failure report, read from
a real pseudo-terminal on the child's standard error."""

import os
import pty
import re
import subprocess
import sys

import pytest

from common import interpreter, needs_numpy

pytestmark = needs_numpy

TABLES = f"""
import sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from common import make_field, writable_borrow
import _native
tables = make_field(lines=3, segments=4)
"""


def run_on_terminal(code, **env):
    """Runs `code` with standard error on a pseudo-terminal; returns what the
    terminal received and the child's standard output."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TERM")}
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full_env.update({k: v for k, v in env.items() if v is not None})
    master, slave = pty.openpty()
    child = subprocess.Popen(
        interpreter() + ["-c", TABLES + code],
        stdout=subprocess.PIPE,
        stderr=slave,
        env=full_env,
    )
    os.close(slave)
    received = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the child closed the terminal
            break
        if not chunk:
            break
        received += chunk
    os.close(master)
    out, _ = child.communicate(timeout=60)
    assert child.returncode == 0, received.decode(errors="replace")
    return received.decode(errors="replace"), out.decode()


CALL = "print(_native.merge_points_removing_overlap(*tables, 0.05, 2).shape[0])"


def test_progress_bar_counts_every_crop_row():
    terminal, out = run_on_terminal(CALL, TERM="xterm-256color")
    assert int(out) >= 0
    assert "12/12" in terminal
    assert "\x1b[" in terminal  # drawn in place with control sequences
    assert not terminal.endswith("\n")


@pytest.mark.parametrize("env", [{"NO_COLOR": ""}, {"TERM": "dumb"}, {"TERM": None}])
def test_progress_bar_hidden(env):
    terminal, out = run_on_terminal(CALL, **{"TERM": "xterm", **env})
    assert int(out) >= 0
    assert "12/12" not in terminal


def test_failure_report_on_the_terminal():
    terminal, out = run_on_terminal(
        """
_native.merge_points_removing_overlap(*tables, 0.05, 1)  # publishes the registry
with writable_borrow(tables[1]):
    try:
        _native.merge_points_removing_overlap(*tables, 0.05, 1)
    except BaseException as error:
        print(type(error).__name__)
""",
        TERM="xterm",
    )
    assert out.strip() == "FailureException"
    # The report starts with a line feed, which also ends the first call's bar.
    report = re.search(
        r"\nthread '<unnamed>' \(\d+\) panicked at src/borrow_registry\.cpp:\d+:\d+:\n"
        r"([^\n]*)\n",
        terminal.replace("\r\n", "\n"),
    )
    assert report is not None, terminal
    assert report.group(1).startswith(
        "an error result turned up where none was expected: BorrowError"
    )
