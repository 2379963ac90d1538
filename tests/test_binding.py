"""Binding of the five arguments: every TypeError that binding raises, and
that binding comes before any conversion."""

import pytest

import _native
from common import PARAMETERS, needs_numpy

f = _native.merge_points_removing_overlap
NAME = "merge_points_removing_overlap()"
X = object()  # never reaches a conversion in these cases


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, f"{NAME} missing 5 required positional arguments: 'connected_crop_rows', "
                 "'points_in_rows', 'row_information', 'tolerance', and 'num_threads'"),
        ((X,) * 3, {}, f"{NAME} missing 2 required positional arguments: "
                       "'tolerance' and 'num_threads'"),
        ((X,) * 4, {}, f"{NAME} missing 1 required positional argument: 'num_threads'"),
        ((X,), {"row_information": X}, f"{NAME} missing 3 required positional arguments: "
                                       "'points_in_rows', 'tolerance', and 'num_threads'"),
        ((X,) * 6, {}, f"{NAME} takes 5 positional arguments but 6 were given"),
        ((X,) * 6, {"tol": X}, f"{NAME} takes 5 positional arguments but 6 were given"),
        ((X,), {"tol": X}, f"{NAME} got an unexpected keyword argument 'tol'"),
        ((X,) * 5, {"Tolerance": X}, f"{NAME} got an unexpected keyword argument 'Tolerance'"),
        ((X,) * 5, {"tolerance": X}, f"{NAME} got multiple values for argument 'tolerance'"),
        ((X,), {"connected_crop_rows": X},
         f"{NAME} got multiple values for argument 'connected_crop_rows'"),
        ((), {"\udcff": X}, f"{NAME} got an unexpected keyword argument '\ufffd'"),
        ((), {"tolérance": X}, f"{NAME} got an unexpected keyword argument 'tolérance'"),
    ],
    ids=[
        "none", "three", "four", "gaps", "six", "six-and-unknown-keyword", "unknown-keyword",
        "case-differs", "position-and-keyword", "first-twice", "lone-surrogate", "non-ascii",
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        f(*args, **kwargs)
    assert str(raised.value) == message
    assert not getattr(raised.value, "__notes__", None)


def test_binding_comes_before_conversion():
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        f([1], None, "x", "tol")


@needs_numpy
def test_keywords_in_any_order_give_the_positional_result(field):
    from common import sorted_rows

    by_position = f(*field, 0.05, 1)
    values = dict(zip(PARAMETERS, (*field, 0.05, 1)))
    for order in (PARAMETERS, PARAMETERS[::-1], PARAMETERS[2:] + PARAMETERS[:2]):
        result = f(**{name: values[name] for name in order})
        assert (sorted_rows(result) == sorted_rows(by_position)).all()
    result = f(field[0], field[1], num_threads=1, row_information=field[2], tolerance=0.05)
    assert (sorted_rows(result) == sorted_rows(by_position)).all()
