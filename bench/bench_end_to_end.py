"""End-to-end: the module against the NumPy merge and against plain copies.

Every field size runs in a fresh interpreter that makes the field, times the
module's first call (which also builds the worker pool), the best of later
calls, the NumPy merge and the copies side by side, and checks that the
module and the NumPy merge keep the same rows.

    PYTHONPATH=build/native/src /usr/bin/python3 bench/bench_end_to_end.py
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def best_of(repeats, run):
    best, value = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        value = run()
        best = min(best, time.perf_counter() - start)
    return best, value


def sorted_rows(table):
    import numpy as np

    return table[np.lexsort(table.T[::-1])]


def measure(crop_rows, points, tolerance, threads, repeats, shuffle):
    import numpy as np

    sys.path.insert(0, HERE)
    import _native
    from fields import make_field
    from numpy_merge import merge_points_removing_overlap_numpy

    crop, table, info = make_field(crop_rows, points, shuffle=shuffle)

    def call():
        return _native.merge_points_removing_overlap(crop, table, info, tolerance, threads)

    first, result = best_of(1, call)
    try:
        module, result = best_of(repeats, call)
    except BaseException:  # a process that allows one call only
        module = first

    copy, _ = best_of(repeats, lambda: [a.copy() for a in (crop, table, info, result)])
    numpy_time, expected = best_of(
        repeats, lambda: merge_points_removing_overlap_numpy(crop, table, info, tolerance))
    same = (result.shape == expected.shape
            and np.array_equal(sorted_rows(result), sorted_rows(expected)))
    print(f"{crop_rows:>7} {points:>10} {result.shape[0]:>10} {first:9.3f} {module:9.3f} "
          f"{numpy_time:9.3f} {copy:9.3f} {numpy_time / module:9.1f}x "
          f"{module / copy:9.2f}x  {'same rows' if same else 'ROWS DIFFER'}",
          flush=True)
    return same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+",
                        default=[100, 1000, 2000, 5000, 20000])
    parser.add_argument("--points", type=int, default=10_000_000)
    parser.add_argument("--tolerance", type=float, default=0.25)
    parser.add_argument("--threads", type=int, default=0, help="0: all cores")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--shuffle", action="store_true",
                        help="points_in_rows in random order instead of grouped")
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.one is not None:
        ok = measure(args.one, args.points, args.tolerance, args.threads, args.repeats,
                     args.shuffle)
        sys.exit(0 if ok else 1)

    print(f"{'crop':>7} {'points':>10} {'kept':>10} {'1st call':>9} {'module s':>9} "
          f"{'numpy s':>9} "
          f"{'copy s':>9} {'numpy/mod':>10} {'mod/copy':>10}")
    failed = False
    for rows in args.rows:
        command = [sys.executable, __file__, "--one", str(rows), "--points",
                   str(args.points), "--tolerance", str(args.tolerance), "--threads",
                   str(args.threads), "--repeats", str(args.repeats)]
        if args.shuffle:
            command.append("--shuffle")
        failed |= subprocess.run(command).returncode != 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
