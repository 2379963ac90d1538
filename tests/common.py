"""Helpers shared by the module tests: interpreter facts, subprocesses,
synthetic tables and a writable borrow published through the registry."""

import contextlib
import ctypes
import gc
import os
import platform
import shlex
import subprocess
import sys
import textwrap

import pytest

import native_testing as capi  # built beside the module

IS_PYPY = platform.python_implementation() == "PyPy"

try:
    import numpy as np
except ImportError:  # PyPy here has no NumPy
    np = None

# PyPy 3.9's exceptions have no add_note: conversion errors come without note.
HAS_NOTES = hasattr(BaseException, "add_note")

needs_numpy = pytest.mark.skipif(np is None, reason="NumPy is not importable here")
cpython_only = pytest.mark.skipif(
    IS_PYPY, reason="absolute reference counts: PyPy adds its own link to an object"
)

PARAMETERS = (
    "connected_crop_rows",
    "points_in_rows",
    "row_information",
    "tolerance",
    "num_threads",
)


def notes(error):
    return getattr(error, "__notes__", None)


def parameter_notes(parameter):
    """The notes a conversion error of `parameter` carries here."""
    return [f"while processing '{parameter}'"] if HAS_NOTES else None


def collect():
    """Runs the garbage collector until objects freed late (PyPy) are gone."""
    for _ in range(3 if IS_PYPY else 1):
        gc.collect()


def interpreter():
    """The command that runs a test interpreter: NATIVE_TEST_PYTHON (split as a
    shell word list, so an emulator wrapper can come first), else this one."""
    setting = os.environ.get("NATIVE_TEST_PYTHON")
    return shlex.split(setting) if setting else [sys.executable]


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter that finds the same `_native`."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full_env.update(env or {})
    return subprocess.run(
        interpreter() + ["-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )


# A finder that makes NumPy unimportable, for the subprocesses that need a
# process without it; sys.meta_path works the same on CPython and PyPy.
HIDE_NUMPY = """
import sys
class _HideNumpy:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ImportError("numpy is hidden in this process")
        return None
_hider = _HideNumpy()
sys.meta_path.insert(0, _hider)
"""


def make_field(lines=4, segments=3, points_per_row=40, extra_columns=2, seed=0):
    """A small synthetic field: each line of crops is split into segments
    (crop rows) that overlap their neighbours on the same line a little; each
    crop row is connected to the segments before and after it."""
    rng = np.random.default_rng(seed)
    length, overlap, spacing = 10.0, 1.0, 0.75
    connected, points, records = [], [], []
    for line in range(lines):
        y = line * spacing
        for segment in range(segments):
            start = segment * (length - overlap)
            end = start + length
            links = [
                (line, other) for other in (segment - 1, segment + 1) if 0 <= other < segments
            ]
            row = [0.0, line, segment]
            for key in links:
                row.extend(key)
            row.extend([np.nan] * (11 - len(row)))
            connected.append(row)
            records.append(
                [line, 0.0, 0.0, 0.0, segment, start, y, end, y, (start + end) / 2, y]
            )
            xs = np.sort(rng.uniform(start, end, points_per_row))
            for x in xs:
                extra = list(rng.normal(size=extra_columns))
                points.append([line, segment, x, y + rng.normal(scale=0.02)] + extra)
    return (
        np.array(connected, dtype=np.float64),
        np.array(points, dtype=np.float64),
        np.array(records, dtype=np.float64),
    )


def sorted_rows(table):
    """The rows of a result in one canonical order: with several workers the
    row order depends on timing."""
    table = np.asarray(table)
    if table.shape[0] == 0:
        return table
    return table[np.lexsort(table.T[::-1])]


class BorrowRecord(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("state", ctypes.c_void_p),
        ("acquire", ctypes.c_void_p),
        ("acquire_mut", ctypes.c_void_p),
        ("release", ctypes.c_void_p),
        ("release_mut", ctypes.c_void_p),
    ]


CAPSULE_NAME = b"_NATIVE_BORROW_CHECKING_API"


def multiarray_module():
    major = int(np.__version__.split(".")[0])
    if major >= 2:
        import numpy._core.multiarray as multiarray
    else:
        import numpy.core.multiarray as multiarray
    return multiarray


def borrow_record():
    """The registry record in the capsule on NumPy's multiarray module."""
    capsule = getattr(multiarray_module(), "_NATIVE_BORROW_CHECKING_API")
    return BorrowRecord.from_address(capi.capsule_pointer(capsule, CAPSULE_NAME))


def acquire(array):
    record = borrow_record()
    return capi.borrow(record.acquire, record.state, array)


def release(array):
    record = borrow_record()
    capi.release(record.release, record.state, array)


def acquire_mut(array):
    record = borrow_record()
    return capi.borrow(record.acquire_mut, record.state, array)


def release_mut(array):
    record = borrow_record()
    capi.release(record.release_mut, record.state, array)


@contextlib.contextmanager
def writable_borrow(array):
    """Holds a writable borrow of `array`, as another native module would."""
    assert acquire_mut(array) == 0
    try:
        yield array
    finally:
        release_mut(array)


def assert_not_borrowed(*arrays):
    """No borrow of any kind is left: a writable borrow is granted."""
    for array in arrays:
        if array.flags.writeable:
            assert acquire_mut(array) == 0, "a borrow was left behind"
            release_mut(array)
