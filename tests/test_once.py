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
from common import multiarray_module
multiarray = multiarray_module()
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
import native_testing
from common import multiarray_module

calls = []
def acquire(state, array):
    calls.append(("acquire", state, array.shape, id(array)))
    return ANSWER
def release(state, array):
    calls.append(("release", state, array.shape, id(array)))
multiarray_module()._NATIVE_BORROW_CHECKING_API = native_testing.foreign_registry(
    VERSION, 1234, acquire, release)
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
    print(*call[:3])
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
from common import multiarray_module
multiarray_module()._NATIVE_BORROW_CHECKING_API = {value}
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


def fake_numpy(root, version="2.1.0", core="_core", abi=0x2000000, feature=0x12,
               endian=1, array_api="table"):
    """A stand-in NumPy package under `root`: a version, NumpyVersion and a
    multiarray module whose `_ARRAY_API` table answers only the three slots
    that the set-up tests."""
    package = root / "numpy"
    (package / "lib").mkdir(parents=True)
    (package / core).mkdir()
    (package / "__init__.py").write_text(f"__version__ = {version!r}\n")
    (package / "lib" / "__init__.py").write_text(
        "class NumpyVersion:\n"
        "    def __init__(self, text):\n"
        "        self.major = int(text.split('.')[0])\n"
    )
    (package / core / "__init__.py").write_text("")
    table = (
        "import native_testing\n"
        f"_ARRAY_API = native_testing.fake_array_api({abi}, {feature}, {endian})\n"
    )
    if array_api != "table":
        table = f"_ARRAY_API = {array_api}\n"
    (package / core / "multiarray.py").write_text(table)


@pytest.mark.parametrize(
    "settings, text",
    [
        ({"abi": 0x2000001}, "RuntimeError('module compiled against ABI version 0x2000000 "
                             "but this version of numpy is 0x2000001')"),
        ({"feature": 0xB}, "RuntimeError('module was compiled against NumPy C-API version "
                           "0xc (NumPy 1.15) but the running NumPy has C-API version 0xb')"),
        ({"endian": 2}, "RuntimeError('module compiled as little endian, but detected "
                        "different endianness at runtime')"),
        ({"array_api": "42"}, "TypeError(\"'int' object is not an instance of 'PyCapsule'\")"),
        ({"version": "256.0"}, "type: <class 'OverflowError'>"),
        ({"version": "1.26.4"}, "No module named 'numpy.core'"),
        ({"version": "1.26.4", "core": "core", "endian": 0}, "different endianness"),
    ],
    ids=["abi-too-new", "feature-too-old", "big-endian", "no-capsule", "major-too-large",
         "numpy-1-package", "numpy-1-multiarray"],
)
def test_array_api_set_up_refusals(tmp_path, settings, text):
    fake_numpy(tmp_path, **settings)
    result = run_python(
        f"""
import sys
sys.path.insert(0, {str(tmp_path)!r})
import _native
for _ in range(2):
    try:
        _native.merge_points_removing_overlap(None, 1, 2, 3, 4)
    except BaseException as error:
        print(type(error).__name__, str(error))
"""
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2, result.stdout
    for line in lines:
        assert line.startswith(
            "FailureException Failed to access NumPy array API capsule: PyErr { type: "
        )
        assert text in line


def test_waiting_for_a_set_up_releases_the_interpreter_lock():
    # The first call's set-up stalls inside NumPy's import; a second thread
    # then waits for that set-up. Were it to wait holding the interpreter
    # lock, the main thread could never open the gate.
    result = run_python(
        """
import sys, threading, time
import _native
gate, inside = threading.Event(), threading.Event()
class Stall:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" and not gate.is_set():
            inside.set()
            gate.wait()
        return None
sys.meta_path.insert(0, Stall())
outcomes = []
def call():
    try:
        _native.merge_points_removing_overlap(None, 1, 2, 3, 4)
    except BaseException as error:
        outcomes.append(type(error).__name__)
first = threading.Thread(target=call)
first.start()
inside.wait()
second = threading.Thread(target=call)
second.start()
time.sleep(0.5)
gate.set()
first.join()
second.join()
print(len(outcomes))
""",
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["2"]


@needs_numpy
@pytest.mark.parametrize(
    "change, answers, granted",
    [
        ("p = p[:, :3]", [], "c p r"),
        ("t = 'wide'", [], "c p r"),
        ("n = -1", [], "c p r"),
        ("r = r.astype('f4')", [], "c p"),
        ("", [0, 0, -1], "c p"),
        ("", [0, 7], "c"),
    ],
    ids=["engine", "tolerance", "num_threads", "type-check", "conflict", "odd-answer"],
)
def test_failures_release_the_granted_borrows_last_first(change, answers, granted):
    result = run_python(
        field_code()
        + FOREIGN_REGISTRY.replace("ANSWER", "answers.pop(0) if answers else 0").replace(
            "VERSION", "1"
        )
        + f"""
answers = {answers!r}
c, p, r = tables
t, n = 0.05, 1
{change}
names = {{id(c): "c", id(p): "p", id(r): "r"}}
try:
    _native.merge_points_removing_overlap(c, p, r, t, n)
except BaseException as error:
    print(type(error).__name__)
print(" ".join(names[call[3]] for call in calls if call[0] == "release"))
"""
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2, result.stdout
    assert lines[1] == " ".join(reversed(granted.split()))
