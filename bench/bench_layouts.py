"""Cost of the input copies by layout, side by side in one run: a call with
each table in another layout, as a ratio to the same call on C-ordered tables.

    PYTHONPATH=build/native/src /usr/bin/python3 bench/bench_layouts.py
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import _native  # noqa: E402
from common import make_field  # noqa: E402

f = _native.merge_points_removing_overlap


def best_of(repeats, call):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    tables = make_field(lines=60, segments=4, points_per_row=400, extra_columns=8)
    points = tables[1]
    layouts = {
        "C order": points,
        "Fortran order": np.asfortranarray(points),
        "rows reversed": points[::-1].copy()[::-1],
        "column slice": np.pad(points, ((0, 0), (1, 1)))[:, 1:-1],
        "every second row": np.repeat(points, 2, axis=0)[::2],
    }
    f(*tables, 0.05, 0)
    base = best_of(7, lambda: f(*tables, 0.05, 0))
    print(f"points_in_rows {points.shape}, {len(tables[0])} crop rows")
    print(f"{'layout':<18} {'ms':>8} {'ratio':>7}")
    for name, layout in layouts.items():
        t = best_of(7, lambda: f(tables[0], layout, tables[2], 0.05, 0))
        print(f"{name:<18} {t * 1000:8.2f} {t / base:7.2f}")


if __name__ == "__main__":
    main()
