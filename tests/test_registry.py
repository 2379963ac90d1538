"""The borrow registry that this module publishes, driven through its
capsule record as another native module would drive it."""

import pytest

from common import (
    acquire,
    acquire_mut,
    assert_not_borrowed,
    np,
    release,
    release_mut,
)

if np is None:
    pytest.skip("NumPy is not importable here", allow_module_level=True)


@pytest.fixture
def base():
    return np.arange(48, dtype=np.float64).reshape(6, 8)


def test_read_only_borrows_never_refuse_each_other(base):
    assert acquire(base) == 0
    assert acquire(base) == 0
    assert acquire(base[::2]) == 0
    assert acquire_mut(base) == -1
    release(base[::2])
    release(base)
    assert acquire_mut(base) == -1
    release(base)
    assert_not_borrowed(base)


def test_writable_borrow_refuses_overlapping_borrows(base):
    assert acquire_mut(base[1:3]) == 0
    assert acquire(base[1:3]) == -1
    assert acquire(base[2:4]) == -1  # overlapping rows
    assert acquire(base[3:5]) == 0  # disjoint rows
    assert acquire_mut(base[1:3]) == -1
    release(base[3:5])
    release_mut(base[1:3])
    assert_not_borrowed(base)


@pytest.mark.parametrize(
    "mine, theirs, conflict",
    [
        (lambda b: b[:, ::2], lambda b: b[:, 1::2], False),  # interleaved columns
        (lambda b: b[:, ::2], lambda b: b[:, 2::2], True),
        # Interleaved rows share no element, but the stride gcd (8) divides
        # their distance: the test errs on the side of a conflict.
        (lambda b: b[::2], lambda b: b[1::2], True),
        (lambda b: b.T, lambda b: b[2:3], True),
        (lambda b: b[:0], lambda b: b, False),  # an empty view holds no element
        (lambda b: b[::-1], lambda b: b[5:], True),
    ],
    ids=["odd-even-columns", "even-columns", "interleaved-rows", "transposed", "empty",
         "reversed"],
)
def test_conflict_follows_shared_elements(base, mine, theirs, conflict):
    assert acquire_mut(mine(base)) == 0
    assert acquire(theirs(base)) == (-1 if conflict else 0)
    if not conflict:
        release(theirs(base))
    release_mut(mine(base))
    assert_not_borrowed(base)


def test_writable_borrow_of_a_read_only_array_is_refused(base):
    base.setflags(write=False)
    assert acquire_mut(base) == -2
    assert acquire(base) == 0
    release(base)


def test_release_without_a_matching_borrow_changes_nothing(base):
    release(base)  # never borrowed
    release(base[1:])
    assert_not_borrowed(base)
    assert acquire_mut(base) == 0
    release(base)  # a read-only release of a writable borrow
    assert acquire(base) == -1
    release_mut(base)
    assert_not_borrowed(base)


def test_separate_arrays_do_not_interact():
    one, two = np.zeros((3, 3)), np.zeros((3, 3))
    assert acquire_mut(one) == 0
    assert acquire_mut(two) == 0
    release_mut(one)
    release_mut(two)
    assert_not_borrowed(one, two)
