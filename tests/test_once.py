"""Once-per-process behaviour, each case in a fresh interpreter: set-ups at
first need, their retry after a failure, the worker pool of the first call,
and the borrow registry found on or published to NumPy's multiarray module."""

import pytest

from common import HIDE_NUMPY, needs_numpy, run_python

FIELD = """
import sys
sys.path.insert(0, {tests!r})
from common import make_field
tables = make_field(lines=2, segments=3)
"""


def field_code():
    import os

    return FIELD.format(tests=os.path.dirname(__file__))


def test_first_call_without_numpy_fails_and_retries():
    result = run_python(
        HIDE_NUMPY
        + """
import _native
for argument in ([1.0], None):
    try:
        _native.merge_points_removing_overlap(argument, 1, 2, 3, 4)
    except BaseException as error:
        print(type(error).__name__, str(error).split(":")[0])
try:
    _native.merge_points_removing_overlap(1, 2, 3)
except TypeError as error:
    print("TypeError", error)
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "FailureException Failed to access NumPy array API capsule",
        "FailureException Failed to access NumPy array API capsule",
        "TypeError merge_points_removing_overlap() missing 2 required positional "
        "arguments: 'tolerance' and 'num_threads'",
    ]
    assert result.stderr.count("panicked at") == 2
    assert "numpy is hidden in this process" in result.stderr


@needs_numpy
def test_set_up_is_retried_once_numpy_is_there():
    result = run_python(
        field_code()
        + """
import _native
numpy, sys.modules["numpy"] = sys.modules["numpy"], None
try:
    _native.merge_points_removing_overlap(*tables, 0.05, 2)
except BaseException as error:
    print(type(error).__name__)
sys.modules["numpy"] = numpy
print(_native.merge_points_removing_overlap(*tables, 0.05, 2).dtype)
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["FailureException", "float64"]


@needs_numpy
def test_later_calls_use_the_pool_of_the_first():
    result = run_python(
        field_code()
        + """
import _native
first = _native.merge_points_removing_overlap(*tables, 0.05, 3)
for threads in (3, 1, 0, 8):
    again = _native.merge_points_removing_overlap(*tables, 0.05, threads)
    print(sorted(map(tuple, again.tolist())) == sorted(map(tuple, first.tolist())))
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"] * 4


@needs_numpy
def test_registry_is_published_on_the_multiarray_module():
    result = run_python(
        field_code()
        + """
import numpy.core.multiarray as multiarray
import _native
print(hasattr(multiarray, "_NATIVE_BORROW_CHECKING_API"))
_native.merge_points_removing_overlap(*tables, 0.05, 1)
capsule = multiarray._NATIVE_BORROW_CHECKING_API
print(type(capsule).__name__, capsule)
"""
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "False"
    assert lines[1].startswith('PyCapsule <capsule object "_NATIVE_BORROW_CHECKING_API"')


FOREIGN_REGISTRY = """
import ctypes
import numpy.core.multiarray as multiarray
from common import BORROW, RELEASE, BorrowRecord, CAPSULE_NAME

calls = []
def acquire(state, array):
    calls.append(("acquire", state, array.shape))
    return ANSWER
def release(state, array):
    calls.append(("release", state, array.shape))
callbacks = [BORROW(acquire), BORROW(acquire), RELEASE(release), RELEASE(release)]
record = BorrowRecord(VERSION, 1234, *[ctypes.cast(c, ctypes.c_void_p) for c in callbacks])
new = ctypes.pythonapi.PyCapsule_New
new.restype = ctypes.py_object
new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
multiarray._NATIVE_BORROW_CHECKING_API = new(ctypes.addressof(record), CAPSULE_NAME, None)
import _native
"""


@needs_numpy
def test_a_registry_found_there_is_used():
    result = run_python(
        field_code()
        + FOREIGN_REGISTRY.replace("ANSWER", "0").replace("VERSION", "1")
        + """
_native.merge_points_removing_overlap(*tables, 0.05, 1)
for call in calls:
    print(*call)
"""
    )
    assert result.returncode == 0, result.stderr
    shapes = ["(6, 11)", "(240, 6)", "(6, 11)"]
    expected = [f"acquire 1234 {s}" for s in shapes] + [
        f"release 1234 {s}" for s in reversed(shapes)
    ]
    assert result.stdout.splitlines() == expected


@pytest.mark.parametrize(
    "answer, version, text",
    [
        ("7", "1", "Unexpected return code 7 from borrow checking API"),
        ("-2", "1", "Unexpected return code -2 from borrow checking API"),
        ("-1", "1", "an error result turned up where none was expected: BorrowError"),
        ("0", "0", "Internal borrow checking API error: PyErr { type: <class 'TypeError'>"),
    ],
)
@needs_numpy
def test_a_foreign_registry_that_refuses(answer, version, text):
    result = run_python(
        field_code()
        + FOREIGN_REGISTRY.replace("ANSWER", answer).replace("VERSION", version)
        + """
for _ in range(2):
    try:
        _native.merge_points_removing_overlap(*tables, 0.05, 1)
    except BaseException as error:
        print(str(error))
print(len([c for c in calls if c[0] == "release"]))
"""
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3
    assert lines[0].startswith(text) and lines[1].startswith(text)
    assert lines[2] == "0"


@pytest.mark.parametrize("value", ["'not a capsule'", "42"])
@needs_numpy
def test_an_attribute_that_is_no_capsule(value):
    result = run_python(
        field_code()
        + f"""
import numpy.core.multiarray as multiarray
multiarray._NATIVE_BORROW_CHECKING_API = {value}
import _native
for _ in range(2):
    try:
        _native.merge_points_removing_overlap(*tables, 0.05, 1)
    except BaseException as error:
        print(str(error).split(":")[0])
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["Internal borrow checking API error"] * 2
