"""Argument handling under any mix of objects: a TypeError, an OverflowError,
a FailureException from the engine for arrays that pass the type check, or a
result; never a crash, and never a borrow left behind."""

import pytest

import _native
from common import PARAMETERS, assert_not_borrowed, make_field, np

if np is None:
    pytest.skip("NumPy is not importable here", allow_module_level=True)
hypothesis = pytest.importorskip("hypothesis")
st = hypothesis.strategies
given, settings = hypothesis.given, hypothesis.settings

f = _native.merge_points_removing_overlap
FIELD = make_field(lines=2, segments=2, points_per_row=8)


def arrays():
    shapes = st.tuples(st.integers(0, 4), st.integers(0, 12))
    dtypes = st.sampled_from([np.float64, np.float32, np.int64, bool, ">f8", object])
    made = st.builds(lambda shape, dtype: np.zeros(shape, dtype), shapes, dtypes)
    views = st.sampled_from(
        [FIELD[0], FIELD[1], FIELD[2], FIELD[1][::-1], FIELD[1][:, 1:], FIELD[2].T,
         np.broadcast_to(FIELD[2][0], (3, 11)), FIELD[0].ravel()]
    )
    return st.one_of(made, views)


anything = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=True),
    st.text(max_size=3),
    st.lists(st.floats(), max_size=3),
    arrays(),
)


def is_float64_table(value):
    return isinstance(value, np.ndarray) and value.ndim == 2 and value.dtype == np.float64


@settings(max_examples=300, deadline=None)
@given(
    values=st.lists(anything, min_size=0, max_size=6),
    keywords=st.lists(st.sampled_from(PARAMETERS + ("tol",)), max_size=3),
)
def test_any_mix_of_objects(values, keywords):
    positional = values[: len(values) - len(keywords)] if keywords else values
    named = dict(zip(keywords, values[len(positional):]))
    try:
        result = f(*positional, **named)
    except (TypeError, OverflowError):
        pass
    except BaseException as error:
        if type(error).__name__ != "FailureException":
            raise
        tables = [*positional, *named.values()]
        assert sum(map(is_float64_table, tables)) >= 3
    else:
        assert type(result) is np.ndarray and result.dtype == np.float64
    assert_not_borrowed(*(v for v in values if isinstance(v, np.ndarray)))
