"""End to end: the module against the NumPy merge and against plain copies.

Every field runs in a fresh interpreter, since the worker pool is built once
per process with the first call's num_threads. It makes the field, then times
side by side the module's first call (which also builds the worker pool), the
best of later calls, the NumPy merge and one copy of the three inputs and the
result, and checks that the module and the NumPy merge keep the same rows.
Then more interpreters time the module on the large field at 1 and 4
workers and at all cores, in turns, each count keeping its best (not with
--no-scaling).

    PYTHONPATH=build/native/src /usr/bin/python3 bench/bench_end_to_end.py
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# name: (crop rows, points)
FIELDS = {
    "small": (60, 2_400),
    "medium": (1_000, 100_000),
    "large": (5_000, 1_000_000),
    "xlarge": (20_000, 10_000_000),
}
# Short runs repeat until they have taken this long, for a steadier best.
MIN_SECONDS = 0.25


def best_of(repeats, run):
    """Best time of at least `repeats` runs (more while they take under
    MIN_SECONDS in all, up to 1000) and the last run's value."""
    best, value, spent, runs = float("inf"), None, 0.0, 0
    while runs < repeats or (spent < MIN_SECONDS and runs < 1000):
        start = time.perf_counter()
        value = run()
        elapsed = time.perf_counter() - start
        best, spent, runs = min(best, elapsed), spent + elapsed, runs + 1
    return best, value


def same_rows(result, expected, exact_order):
    """Bit for bit the same rows. Without exact_order the crop rows may come
    in any order: both sides are stably sorted by key pair first, which keeps
    each crop row's own order."""
    import numpy as np

    if result.shape != expected.shape:
        return False
    if not exact_order:
        result = result[np.lexsort((result[:, 1], result[:, 0]))]
        expected = expected[np.lexsort((expected[:, 1], expected[:, 0]))]
    return np.array_equal(result.view(np.uint64), expected.view(np.uint64))


def measure(field, threads, repeats, tolerance, shuffle, with_numpy):
    """One field in this process: the figures as a dict."""
    sys.path.insert(0, HERE)
    import _native
    from fields import make_field
    from numpy_merge import merge_points_removing_overlap_numpy

    crop, table, info = make_field(*FIELDS[field], shuffle=shuffle)

    def call():
        return _native.merge_points_removing_overlap(crop, table, info, tolerance, threads)

    start = time.perf_counter()
    call()
    first = time.perf_counter() - start
    module, result = best_of(repeats, call)
    figures = {"field": field, "threads": threads, "kept": len(result),
               "first": first, "module": module}
    if with_numpy:
        figures["copy"], _ = best_of(
            repeats, lambda: [a.copy() for a in (crop, table, info, result)])
        figures["numpy"], expected = best_of(
            repeats, lambda: merge_points_removing_overlap_numpy(crop, table, info, tolerance))
        figures["same"] = same_rows(result, expected, exact_order=threads == 1)
    return figures


def child(field, threads, repeats, tolerance, shuffle, with_numpy):
    command = [sys.executable, __file__, "--child", field, "--threads", str(threads),
               "--repeats", str(repeats), "--tolerance", str(tolerance)]
    if shuffle:
        command.append("--shuffle")
    if with_numpy:
        command.append("--numpy")
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def ms(seconds):
    return f"{seconds * 1e3:9.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fields", nargs="+", choices=FIELDS, default=list(FIELDS))
    parser.add_argument("--threads", type=int, default=0, help="workers, 0: all cores")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tolerance", type=float, default=0.25)
    parser.add_argument("--shuffle", action="store_true",
                        help="points_in_rows in random order instead of grouped")
    parser.add_argument("--scaling", action=argparse.BooleanOptionalAction, default=True,
                        help="the module on the large field at 1, 4 and all workers "
                             "(when the large field is run)")
    parser.add_argument("--rounds", type=int, default=3,
                        help="fresh interpreters per worker count in the scaling table; "
                             "each count keeps its best (threads land on other cores "
                             "in every process)")
    parser.add_argument("--child", choices=FIELDS, help=argparse.SUPPRESS)
    parser.add_argument("--numpy", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        print(json.dumps(measure(args.child, args.threads, args.repeats, args.tolerance,
                                 args.shuffle, args.numpy)))
        return

    print(f"times in ms, best of {args.repeats} or more; workers: "
          f"{args.threads or 'all cores'}")
    print(f"{'field':>7} {'crop':>6} {'points':>10} {'kept':>10} {'1st call':>9} "
          f"{'module':>9} {'numpy':>9} {'copy':>9} {'numpy/mod':>10} {'mod/copy':>9}")
    failed = False
    for field in args.fields:
        f = child(field, args.threads, args.repeats, args.tolerance, args.shuffle, True)
        rows, points = FIELDS[field]
        print(f"{field:>7} {rows:>6} {points:>10} {f['kept']:>10} {ms(f['first'])} "
              f"{ms(f['module'])} {ms(f['numpy'])} {ms(f['copy'])} "
              f"{f['numpy'] / f['module']:9.1f}x {f['module'] / f['copy']:8.2f}x  "
              f"{'same rows' if f['same'] else 'ROWS DIFFER'}", flush=True)
        failed |= not f["same"]
    if args.scaling and "large" in args.fields:
        print(f"\nlarge field, module by worker count (best of {args.rounds} fresh "
              "interpreters each, taken in turns)")
        print(f"{'workers':>7} {'1st call':>9} {'module':>9} {'speed-up':>9}")
        counts = (1, 4, 0)
        best = {}
        for turn in range(args.rounds):
            for workers in counts:
                # The first interpreter at one worker also checks the rows.
                f = child("large", workers, args.repeats, args.tolerance, args.shuffle,
                          workers == 1 and turn == 0)
                if "same" in f:
                    failed |= not f["same"]
                    f["note"] = ("  same rows, same order as NumPy" if f["same"]
                                 else "  ROWS DIFFER")
                kept = best.setdefault(workers, f)
                kept["first"] = min(kept["first"], f["first"])
                kept["module"] = min(kept["module"], f["module"])
        for workers in counts:
            f = best[workers]
            print(f"{workers or 'all':>7} {ms(f['first'])} {ms(f['module'])} "
                  f"{best[1]['module'] / f['module']:8.2f}x{f.get('note', '')}",
                  flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
