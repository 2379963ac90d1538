"""FailureException: its facts, the failure report, and a FailureException
raised by Python code that a conversion runs."""

import re

import pytest

import _native
from common import (
    assert_not_borrowed,
    needs_numpy,
    notes,
    parameter_notes,
    run_python,
    writable_borrow,
)

pytestmark = needs_numpy
f = _native.merge_points_removing_overlap


def fail_once(field):
    with writable_borrow(field[2]):
        try:
            f(*field, 0.05, 1)
        except BaseException as error:  # noqa: B036 - the class is what we test
            return error
    raise AssertionError("no failure")


def test_failure_exception_facts(field):
    error = fail_once(field)
    cls = type(error)
    assert cls.__name__ == "FailureException"
    assert cls.__module__ == "_native_runtime"
    assert cls.__qualname__ == "FailureException"
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert "native code" in cls.__doc__ and "BaseException" in cls.__doc__
    assert len(error.args) == 1 and error.args[0] == str(error)
    assert fail_once(field).__class__ is cls


def test_except_exception_does_not_catch_it(field):
    with pytest.raises(BaseException) as raised:
        try:
            with writable_borrow(field[0]):
                f(*field, 0.05, 1)
        except Exception:
            pytest.fail("caught as Exception")
    assert type(raised.value).__name__ == "FailureException"


def test_failure_report_is_written_once_where_it_starts(field, capfd):
    capfd.readouterr()
    error = fail_once(field)
    err = capfd.readouterr().err
    assert err.count("panicked at") == 1
    header, text = err.strip("\n").split("\n")[:2]
    assert header.startswith("thread '<unnamed>' (")
    # The source position is named from the project's root, whatever folder
    # the module was built in.
    assert re.fullmatch(r".* panicked at src/borrow_registry\.cpp:\d+:\d+:", header), header
    assert text == str(error)
    assert "FailureException" not in err


@pytest.mark.parametrize("where", ["__float__", "__index__"])
def test_failure_exception_from_python_code_is_resumed(field, where, capfd):
    cls = type(fail_once(field))
    capfd.readouterr()

    class Raising:
        def __float__(self):
            raise cls("raised by Python code")

        def __index__(self):
            raise cls("raised by Python code")

    args = [*field, 0.05, 1]
    args[3 if where == "__float__" else 4] = Raising()
    with pytest.raises(cls) as raised:
        f(*args)
    assert str(raised.value) == "raised by Python code"
    assert not getattr(raised.value, "__notes__", None)
    err = capfd.readouterr().err
    lines = err.splitlines()
    assert lines[0].startswith("---") and lines[0].endswith("---")
    assert lines[1] == "Python stack trace below:"
    assert "Traceback" in err and "raised by Python code" in err
    assert "panicked at" not in err
    assert_not_borrowed(*field)


def test_failure_exception_with_unprintable_text_is_resumed(field, capfd):
    cls = type(fail_once(field))

    class Unprintable(cls):
        pass

    class NoText:
        def __str__(self):
            raise ValueError

    class Odd:
        def __index__(self):
            raise cls(NoText())

    with pytest.raises(cls) as raised:
        f(*field, 0.05, Odd())
    assert str(raised.value) == "Unwrapped panic from Python code"
    # A subclass is an ordinary error: it keeps its type and gains the note.
    class Raising:
        def __index__(self):
            raise Unprintable("sub")

    with pytest.raises(Unprintable) as raised:
        f(*field, 0.05, Raising())
    assert notes(raised.value) == parameter_notes("num_threads")


def test_failure_exception_is_created_at_the_first_import():
    # Its direct base lists it: gc.get_objects() shows no types on PyPy.
    result = run_python(
        """
def failure_classes():
    return [c.__module__ for c in BaseException.__subclasses__()
            if c.__name__ == "FailureException"]
print(failure_classes())
import _native
print(failure_classes())
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[]", "['_native_runtime']"]


@pytest.mark.parametrize(
    "break_tables, text",
    [
        (lambda c, p, r: (c, p[:, :3], r), "array index out of bounds"),
        (lambda c, p, r: (c, p, r[1:]), "expected a value, but found none"),
        (lambda c, p, r: (c, p, r[:, :10]),
         "an error result turned up where none was expected: "),
    ],
    ids=["points-too-narrow", "record-missing", "records-too-narrow"],
)
def test_engine_failures_reach_python_with_their_text(field, break_tables, text, capfd):
    tables = break_tables(*field)
    with pytest.raises(BaseException) as raised:
        f(*tables, 0.05, 1)
    assert type(raised.value).__name__ == "FailureException"
    assert str(raised.value).startswith(text)
    assert str(raised.value) in capfd.readouterr().err
    assert_not_borrowed(*field)


def test_failed_allocation_raises_failure_exception():
    # In a child: under AddressSanitizer the allocator must be allowed to
    # answer null, as the C library's does.
    import os

    options = os.environ.get("ASAN_OPTIONS", "")
    result = run_python(
        f"""
import sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from common import make_field
import numpy as np, _native
connected, points, records = make_field(lines=1, segments=2)
huge = np.broadcast_to(points[0], (2**40, points.shape[1]))
try:
    _native.merge_points_removing_overlap(connected, huge, records, 0.05, 1)
except BaseException as error:
    print(type(error).__name__, error)
print(_native.merge_points_removing_overlap(connected, points, records, 0.05, 1).dtype)
""",
        env={"ASAN_OPTIONS": options + ":allocator_may_return_null=1"},
    )
    assert result.returncode == 0, result.stderr
    size = 2**40 * 6 * 8
    assert result.stdout.splitlines() == [
        f"FailureException memory allocation of {size} bytes failed",
        "float64",
    ]
    assert f"memory allocation of {size} bytes failed" in result.stderr
