import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from common import make_field, np  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def worker_pool():
    """The first call of the process builds the worker pool: give it a small
    one before any test passes an unusual num_threads."""
    if np is not None:
        import _native

        _native.merge_points_removing_overlap(*make_field(lines=1, segments=2), 0.05, 2)


@pytest.fixture
def field():
    return make_field()

