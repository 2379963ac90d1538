"""The result array: an exact float64 ndarray over the engine's buffer, with
a BufferHolder base that keeps the buffer alive as long as any view of it."""

import os
import sys

import pytest

import _native
from common import IS_PYPY, capi, collect, cpython_only, np, run_python

if np is None:
    pytest.skip("NumPy is not importable here", allow_module_level=True)
f = _native.merge_points_removing_overlap

# AddressSanitizer keeps freed memory resident in its quarantine.
QUARANTINE_OFF = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}


class Subclass(np.ndarray):
    pass


@pytest.fixture
def result(field):
    kept = f(*field, 0.05, 1)
    assert kept.shape[0] > 0, "the field keeps points"
    return kept


def test_result_facts(result, field):
    assert type(result) is np.ndarray
    assert result.dtype == np.float64
    assert result.ndim == 2 and result.shape[1] == field[1].shape[1]
    assert result.strides == (8 * result.shape[1], 8)
    assert result.flags.c_contiguous and result.flags.writeable
    assert not result.flags.owndata
    assert type(result.base).__name__ == "BufferHolder"


def test_subclass_inputs_give_a_plain_array(field):
    kept = f(*(a.view(Subclass) for a in field), 0.05, 1)
    assert type(kept) is np.ndarray


def test_kept_rows_are_whole_rows_of_the_points(result, field):
    points = {tuple(row) for row in field[1]}
    assert all(tuple(row) in points for row in result)


def test_empty_result_shape_and_strides(field):
    connected, points, records = field
    kept = f(connected[:0], points, records, 0.05, 1)
    assert kept.shape == (0, points.shape[1])
    assert kept.strides == (0, 0)
    assert type(kept.base).__name__ == "BufferHolder"
    assert kept.tolist() == []


def test_holder_type_is_shared_and_closed(result, field):
    other = f(*field, 0.05, 1)
    holder = type(result.base)
    assert type(other.base) is holder
    assert holder.__name__ == "BufferHolder"
    assert "buffer" in holder.__doc__
    with pytest.raises(TypeError):
        holder()
    with pytest.raises(TypeError):
        type("Sub", (holder,), {})


def test_writing_changes_only_the_result(result, field):
    before = [a.copy() for a in field]
    result[...] = -1.0
    for a, b in zip(field, before):
        assert np.array_equal(a, b, equal_nan=True)
    assert (result == -1.0).all()


def test_a_view_keeps_the_buffer_alive(result):
    expected = result.copy()
    view = result[1:, ::2]
    del result
    collect()
    np.ones((1000, 1000))  # reuse freed memory, were the buffer freed
    assert np.array_equal(view, expected[1:, ::2])


def test_holder_type_layout_and_flags(result):
    holder = type(result.base)
    basic_size, item_size, flags = capi.type_layout(holder)
    # The object header, then release function, buffer, length, capacity.
    assert basic_size == capi.type_layout(object)[0] + 4 * 8
    assert item_size == 0
    disallow_instantiation, basetype, gc = 1 << 7, 1 << 10, 1 << 14
    if not IS_PYPY:  # PyPy 3.9 has no such flag; a refusing constructor stands in
        assert flags & disallow_instantiation
    assert not flags & (basetype | gc)
    assert holder.__bases__ == (object,)
    assert holder.__doc__ == (
        "A utility type that keeps a native buffer safely on the Python heap."
    )


@cpython_only
def test_reference_counts_of_result_holder_and_holder_type(field):
    kept = f(*field, 0.05, 1)
    assert sys.getrefcount(kept) == 2
    holder = kept.base
    assert sys.getrefcount(holder) == 3  # the array, `holder`, the argument
    holder_type = type(holder)
    del holder
    before = sys.getrefcount(holder_type)
    for _ in range(100):
        del kept
        kept = f(*field, 0.05, 1)[::2]
    del kept
    assert sys.getrefcount(holder_type) == before - 1


def test_results_dropped_in_a_loop_stay_within_a_few_results():
    # Without knowing each buffer's size, PyPy's collector sees no reason to
    # run, and every dropped result stays resident until some later collection.
    result = run_python(
        """
import resource
import numpy as np, _native
rows, columns = 400_000, 8
connected = np.full((1, 4), np.nan)
connected[0, :3] = 0.0
records = np.zeros((1, 11))
points = np.zeros((rows, columns))  # one crop row without connections: all kept
def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()
kept = _native.merge_points_removing_overlap(connected, points, records, 0.0, 1)
assert kept.shape == (rows, columns)
del kept
start = highest = resident()
for _ in range(30):
    kept = _native.merge_points_removing_overlap(connected, points, records, 0.0, 1)
    del kept
    highest = max(highest, resident())
print(rows * columns * 8, highest - start)
""",
        env=QUARANTINE_OFF,
    )
    assert result.returncode == 0, result.stderr
    size, growth = map(int, result.stdout.split())
    assert growth < 4 * size, f"grew by {growth / size:.1f} results"


@pytest.mark.skipif(IS_PYPY, reason="PyPy has no tracemalloc; there the same call is "
                                    "the collector's memory pressure (the loop test)")
def test_buffer_is_traced_as_array_data_while_a_result_lives(field):
    import tracemalloc

    # NumPy 2 moved it to numpy.lib.
    numpy_domain = getattr(np.lib, "tracemalloc_domain", None) or np.tracemalloc_domain

    def traced():
        domain = tracemalloc.DomainFilter(True, numpy_domain)
        traces = tracemalloc.take_snapshot().filter_traces([domain]).traces
        return len(traces), sum(trace.size for trace in traces)

    tracemalloc.start()
    try:
        before = traced()
        kept = f(*field, 0.05, 1)
        # One trace, of the buffer's whole capacity: at least the array's bytes.
        count, size = traced()
        assert count == before[0] + 1 and size - before[1] >= kept.nbytes
        view = kept[1:]
        del kept
        assert traced() == (count, size)  # the view keeps the buffer
        del view
        assert traced() == before
        empty = f(field[0][:0], *field[1:], 0.05, 1)
        assert traced() == before  # nothing allocated, nothing traced
        del empty
    finally:
        tracemalloc.stop()
