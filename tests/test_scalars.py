"""Conversions of `tolerance` and `num_threads`: what the interpreter's float
and index conversions accept, and their errors with the parameter's note."""

import pytest

import _native
from common import (
    IS_PYPY,
    assert_not_borrowed,
    capi,
    notes,
    np,
    parameter_notes,
    sorted_rows,
)

if np is None:
    pytest.skip("NumPy is not importable here", allow_module_level=True)
f = _native.merge_points_removing_overlap


class WithFloat:
    def __float__(self):
        return 0.05


class WithIndex:
    def __index__(self):
        return 1


class FloatSubclass(float):
    def __float__(self):  # not called: the stored value is read
        raise AssertionError


class IndexGivesFloat:
    def __index__(self):
        return 1.0


@pytest.mark.parametrize(
    "tolerance, same_as",
    [
        (0.05, 0.05),
        (-1, -1.0),
        (True, 1.0),
        (FloatSubclass(0.05), 0.05),
        (WithFloat(), 0.05),
        (WithIndex(), 1.0),
        (np.float64(0.05), 0.05),
        (np.float32(0.5), 0.5),
        (float("nan"), float("nan")),
        (float("inf"), float("inf")),
        (-float("inf"), -float("inf")),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, float) else repr(v),
)
def test_tolerance_accepted(field, tolerance, same_as):
    # What is accepted is the interpreter's own float conversion: PyPy's calls
    # __float__ on a float subclass and does not take __index__.
    try:
        own = capi.as_double(tolerance)
    except BaseException as error:  # noqa: B036 - raised by Python code
        assert IS_PYPY, f"refused here: {error!r}"
        with pytest.raises(type(error)) as raised:
            f(*field, tolerance, 1)
        assert str(raised.value) == str(error)
        assert notes(raised.value) == parameter_notes("tolerance")
        assert_not_borrowed(*field)
        return
    assert own == same_as or (own != own and same_as != same_as)
    result = f(*field, tolerance, 1)
    expected = f(*field, same_as, 1)
    assert np.array_equal(sorted_rows(result), sorted_rows(expected), equal_nan=True)


@pytest.mark.parametrize(
    "num_threads",
    [0, 1, 3, True, False, 2**64 - 1, np.int64(2), np.uint64(2**64 - 1), WithIndex()],
    ids=repr,
)
def test_num_threads_accepted(field, num_threads):
    # The pool was built by the first call; later calls use it whatever they ask.
    assert f(*field, 0.05, num_threads).dtype == np.float64


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("tolerance", "0.05", TypeError),
        ("tolerance", None, TypeError),
        ("tolerance", 10**400, OverflowError),
        ("num_threads", 2.0, TypeError),
        ("num_threads", "2", TypeError),
        ("num_threads", None, TypeError),
        ("num_threads", -1, OverflowError),
        ("num_threads", 2**64, OverflowError),
        ("num_threads", IndexGivesFloat(), TypeError),
    ],
    ids=lambda v: repr(v)[:20],
)
def test_conversion_errors_carry_the_note(field, name, value, error):
    args = dict(
        connected_crop_rows=field[0],
        points_in_rows=field[1],
        row_information=field[2],
        tolerance=0.05,
        num_threads=1,
    )
    args[name] = value
    with pytest.raises(error) as raised:
        f(**args)
    assert type(raised.value) is error
    assert notes(raised.value) == parameter_notes(name)
    assert raised.value.__cause__ is None
    assert_not_borrowed(*field)


def test_conversion_error_keeps_the_interpreters_message(field):
    with pytest.raises(TypeError) as raised:
        f(*field, "0.05", 1)
    assert "must be real number, not str" in str(raised.value)
    with pytest.raises(OverflowError) as raised:
        f(*field, 0.05, -1)
    assert "negative" in str(raised.value)


def test_later_arguments_are_not_examined(field):
    touched = []

    class Spy:
        def __index__(self):
            touched.append(True)
            return 1

    with pytest.raises(TypeError):
        f(*field, "wide", Spy())
    assert touched == []


def test_scalar_arguments_and_the_index_result_keep_their_counts(field):
    held = int("12345678901234567890")

    class Index:
        def __index__(self):
            return held

    tolerance, num_threads = WithFloat(), Index()
    objects = (held, tolerance, num_threads)
    before = [capi.refcount(o) for o in objects]
    f(*field, tolerance, num_threads)
    f(tolerance=tolerance, num_threads=num_threads,
      connected_crop_rows=field[0], points_in_rows=field[1], row_information=field[2])
    with pytest.raises(TypeError):
        f(*field, "wide", num_threads)
    assert [capi.refcount(o) for o in objects] == before
