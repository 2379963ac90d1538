"""End-to-end scaling: the module at several worker counts, field by field.

The pool is built once per process, so every worker count runs in fresh
interpreters: the counts of one field take turns, --rounds times, and the
table prints each one's best later call over them, its speed-up over the
first count, and the ratio to one copy of the three inputs and of the result.

    PYTHONPATH=build/native/src /usr/bin/python3 bench/bench_workers.py
    PYTHONPATH=build/native/src /usr/bin/python3 bench/bench_workers.py \\
        --fields large --workers 1 4 --repeats 20
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_end_to_end import FIELDS, best_of  # noqa: E402


def measure(field, workers, repeats, tolerance):
    """Prints 'module_seconds copy_seconds' for one worker count."""
    import _native
    from fields import make_field

    crop, table, info = make_field(*FIELDS[field])

    def call():
        return _native.merge_points_removing_overlap(crop, table, info, tolerance, workers)

    result = call()  # builds the pool
    module, _ = best_of(repeats, call)
    copy, _ = best_of(repeats, lambda: [a.copy() for a in (crop, table, info, result)])
    print(f"{module} {copy}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fields", nargs="+", choices=list(FIELDS), default=list(FIELDS))
    parser.add_argument("--workers", type=int, nargs="+",
                        default=[1, 2, 4, 8, os.cpu_count() or 1])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--tolerance", type=float, default=0.25)
    parser.add_argument("--rounds", type=int, default=3,
                        help="fresh interpreters per count, taken in turns; each count "
                             "keeps its best (threads land on other cores in every "
                             "process)")
    parser.add_argument("--one", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.one is not None:
        measure(args.one[0], int(args.one[1]), args.repeats, args.tolerance)
        return

    print(f"{'field':>7} {'workers':>8} {'module ms':>10} {'speed-up':>9} "
          f"{'copy ms':>9} {'mod/copy':>9}")
    for field in args.fields:
        best = {}
        for _ in range(args.rounds):
            for workers in args.workers:
                command = [sys.executable, __file__, "--one", field, str(workers),
                           "--repeats", str(args.repeats),
                           "--tolerance", str(args.tolerance)]
                output = subprocess.run(command, check=True, capture_output=True,
                                        text=True)
                module, copy = (float(v) for v in output.stdout.split())
                kept = best.get(workers, (module, copy))
                best[workers] = (min(kept[0], module), min(kept[1], copy))
        single = best[args.workers[0]][0]
        for workers in args.workers:
            module, copy = best[workers]
            print(f"{field:>7} {workers:>8} {module * 1e3:10.3f} {single / module:8.2f}x "
                  f"{copy * 1e3:9.3f} {module / copy:8.2f}x", flush=True)


if __name__ == "__main__":
    main()
