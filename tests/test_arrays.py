"""Array arguments: what the type check refuses, the layouts that it accepts
(each giving the result of a C-ordered copy), and that calls leave the
arrays, their reference counts and the borrow registry as they found them."""

import pytest

import _native
from common import (
    PARAMETERS,
    assert_not_borrowed,
    collect,
    capi,
    notes,
    np,
    parameter_notes,
    sorted_rows,
    writable_borrow,
)

if np is None:
    pytest.skip("NumPy is not importable here", allow_module_level=True)
f = _native.merge_points_removing_overlap


def refused_arrays():
    return {
        "list": ([[1.0] * 11], "list"),
        "tuple": (((1.0,) * 11,), "tuple"),
        "float": (1.5, "float"),
        "1d": (np.zeros(11), "ndarray"),
        "3d": (np.zeros((2, 2, 11)), "ndarray"),
        "float32": (np.zeros((2, 11), np.float32), "ndarray"),
        "int64": (np.zeros((2, 11), np.int64), "ndarray"),
        "bool": (np.zeros((2, 11), bool), "ndarray"),
        "complex": (np.zeros((2, 11), complex), "ndarray"),
        "object": (np.zeros((2, 11), object), "ndarray"),
        "big-endian": (np.zeros((2, 11), ">f8"), "ndarray"),
    }


@pytest.mark.parametrize("position", range(3), ids=PARAMETERS[:3])
@pytest.mark.parametrize("case", list(refused_arrays()))
def test_type_check_refusals(field, position, case):
    value, type_name = refused_arrays()[case]
    args = list(field) + [0.05, 1]
    args[position] = value
    with pytest.raises(TypeError) as raised:
        f(*args)
    assert str(raised.value) == f"'{type_name}' object is not an instance of 'ndarray'"
    assert notes(raised.value) == parameter_notes(PARAMETERS[position])
    assert_not_borrowed(*field)


def test_none_has_its_own_wording(field):
    with pytest.raises(TypeError) as raised:
        f(field[0], None, field[2], 0.05, 1)
    assert str(raised.value) == "'None' is not an instance of 'ndarray'"
    assert notes(raised.value) == parameter_notes("points_in_rows")
    assert_not_borrowed(*field)


def test_type_name_that_is_no_valid_utf8_is_replaced(field):
    odd = type("odd", (), {})
    odd.__qualname__ = "row\udcffs"
    with pytest.raises(TypeError) as raised:
        f(field[0], field[1], odd(), 0.05, 1)
    assert str(raised.value) == "'row\ufffds' object is not an instance of 'ndarray'"


def test_first_array_is_checked_whatever_the_others_are():
    with pytest.raises(TypeError) as raised:
        f([1.0], "no array", None, "no float", -1)
    assert notes(raised.value) == parameter_notes("connected_crop_rows")


class Subclass(np.ndarray):
    pass


def column_sliced(a):
    wide = np.full((a.shape[0], a.shape[1] + 3), -7.0)
    wide[:, 1:-2] = a
    return wide[:, 1:-2]


def row_stepped(a):
    tall = np.full((2 * a.shape[0], a.shape[1]), -7.0)
    tall[::2] = a
    return tall[::2]


def read_only(a):
    b = a.copy()
    b.setflags(write=False)
    return b


def odd_byte_strides(a):
    """Unaligned data, and byte strides that are no multiple of 8."""
    rows, cols = a.shape
    row_bytes, col_bytes = cols * 12 + 4, 12
    raw = np.zeros(1 + rows * row_bytes + 16, np.uint8)
    view = np.ndarray(a.shape, np.float64, raw, offset=1, strides=(row_bytes, col_bytes))
    view[...] = a
    return view


LAYOUTS = {
    "c-order": np.ascontiguousarray,
    "fortran": np.asfortranarray,
    "transposed": lambda a: np.ascontiguousarray(a.T).T,
    "rows-reversed": lambda a: a[::-1].copy()[::-1],
    "columns-reversed": lambda a: a[:, ::-1].copy()[:, ::-1],
    "both-reversed": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
    "fortran-reversed": lambda a: np.asfortranarray(a[::-1])[::-1],
    "column-sliced": column_sliced,
    "row-stepped": row_stepped,
    "read-only": read_only,
    "subclass": lambda a: a.copy().view(Subclass),
    "odd-byte-strides": odd_byte_strides,
}


@pytest.mark.parametrize("position", range(3), ids=PARAMETERS[:3])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_accepted_layouts_give_the_c_ordered_result(field, position, layout):
    expected = f(*field, 0.05, 1)
    args = list(field) + [0.05, 1]
    args[position] = LAYOUTS[layout](field[position])
    assert (args[position] == field[position])[~np.isnan(field[position])].all()
    result = f(*args)
    assert result.shape == expected.shape
    assert np.array_equal(sorted_rows(result), sorted_rows(expected), equal_nan=True)


@pytest.fixture(scope="module")
def large_field():
    """Points of several MiB, which later calls copy in parts over the workers."""
    from common import make_field

    return make_field(lines=8, segments=5, points_per_row=2500)


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_large_points_copied_in_parts_give_the_c_ordered_result(large_field, layout):
    connected, points, records = large_field
    assert points.nbytes > 4 * 2**20
    expected = f(connected, points, records, 0.05, 1)
    result = f(connected, LAYOUTS[layout](points), records, 0.05, 1)
    assert result.shape == expected.shape
    assert np.array_equal(sorted_rows(result), sorted_rows(expected))


def test_large_broadcast_points_give_the_c_ordered_result(large_field):
    connected, points, records = large_field
    broadcast = np.broadcast_to(points[len(points) // 2], (200_000, points.shape[1]))
    expected = f(connected, np.array(broadcast), records, 0.05, 1)
    result = f(connected, broadcast, records, 0.05, 1)
    assert np.array_equal(result, expected)


@pytest.mark.parametrize("shape", [(1, 6), (5, 1), (4, 6)])
def test_broadcast_points_give_the_c_ordered_result(field, shape):
    connected, points, records = field
    row = points[len(points) // 2]
    broadcast = np.broadcast_to(row[: shape[1]] if shape[1] < 4 else row, (shape[0], len(row)))
    expected = f(connected, np.array(broadcast), records, 0.05, 1)
    result = f(connected, broadcast, records, 0.05, 1)
    assert np.array_equal(sorted_rows(result), sorted_rows(expected))


@pytest.mark.parametrize("rows", [0, 1])
def test_tables_with_few_rows_are_accepted(field, rows):
    connected, points, records = field
    result = f(connected[:rows], points, records, 0.05, 1)
    assert result.shape == (0, points.shape[1]) if rows == 0 else result.shape[1] == 6


def test_same_array_for_all_three_parameters():
    table = np.full((3, 11), np.nan)
    result = f(table, table, table, 0.05, 1)
    assert result.dtype == np.float64
    assert_not_borrowed(table)


def test_two_views_of_one_buffer(field):
    connected, points, records = field
    both = np.concatenate([connected, records])
    f(both[: len(connected)], points, both[len(connected):], 0.05, 1)
    assert_not_borrowed(both, points)


def snapshot(arrays):
    return [(a.copy(), a.strides, a.flags.writeable) for a in arrays]


def assert_unchanged(arrays, before):
    for a, (values, strides, writeable) in zip(arrays, before):
        assert np.array_equal(a, values, equal_nan=True)
        assert a.strides == strides and a.flags.writeable == writeable


def test_success_leaves_arrays_and_reference_counts_unchanged(field):
    before = snapshot(field)
    counts = [capi.refcount(a) for a in field]
    result = f(*field, 0.05, 1)
    del result
    assert [capi.refcount(a) for a in field] == counts
    assert_unchanged(field, before)
    assert_not_borrowed(*field)


@pytest.mark.parametrize("failing", ["conflict", "tolerance", "num_threads", "row_information"])
def test_failure_leaves_arrays_and_reference_counts_unchanged(field, failing):
    connected, points, records = field
    args = [connected, points, records, 0.05, 1]
    if failing == "tolerance":
        args[3] = "wide"
    elif failing == "num_threads":
        args[4] = -1
    elif failing == "row_information":
        args[2] = records.astype(np.float32)
    before = snapshot(field)
    collect()  # PyPy settles some counts only at a collection
    counts = [capi.refcount(a) for a in field]
    with pytest.raises(BaseException):
        if failing == "conflict":
            with writable_borrow(records):
                f(*args)
        else:
            f(*args)
    collect()
    assert [capi.refcount(a) for a in field] == counts
    assert_unchanged(field, before)
    assert_not_borrowed(*field)


@pytest.mark.parametrize("position", range(3), ids=PARAMETERS[:3])
def test_a_writable_borrow_elsewhere_is_a_conflict(field, position, capfd):
    with writable_borrow(field[position]):
        with pytest.raises(BaseException) as raised:
            f(*field, 0.05, 1)
    assert type(raised.value).__name__ == "FailureException"
    assert "borrowed writable" in str(raised.value)
    assert "panicked at" in capfd.readouterr().err
    assert_not_borrowed(*field)


def test_a_writable_borrow_of_an_overlapping_view_conflicts(field):
    connected, points, records = field
    with writable_borrow(points[::2]):
        with pytest.raises(BaseException, match="borrowed writable"):
            f(connected, points, records, 0.05, 1)
    # Columns that no element of the borrowed view touches.
    interleaved = np.repeat(points, 2, axis=1)
    with writable_borrow(interleaved[:, 1::2]):
        f(connected, interleaved[:, ::2], records, 0.05, 1)
    assert_not_borrowed(*field, interleaved)


def test_shape_reassigned_during_conversion_is_a_failure(field, capfd):
    connected, points, records = field
    squashed = records.copy()

    class Reshaping:
        def __float__(self):
            squashed.shape = (squashed.size,)
            return 0.05

    with pytest.raises(BaseException) as raised:
        f(connected, points, squashed, Reshaping(), 1)
    assert type(raised.value).__name__ == "FailureException"
    assert "NumPy now reports 1" in str(raised.value)
    assert "please report it" in str(raised.value)
    squashed.shape = records.shape
    assert_not_borrowed(connected, points, squashed)
