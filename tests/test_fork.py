"""A process made by fork after the worker pool was built: the child builds
its own pool at its first call, and neither process waits for threads that
only the other has. Each case runs in a fresh interpreter; every wait for a
child is bounded, and a child that overruns it is killed."""

import os

import pytest

from common import needs_numpy, run_python

PREAMBLE = """
import os, signal, sys, threading, time
sys.path.insert(0, {tests!r})
from common import make_field, sorted_rows
import numpy as np
import _native

def tasks():
    return len(os.listdir("/proc/self/task"))

def wait_bounded(pid, bound=60):
    deadline = time.monotonic() + bound
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.01)

def child_starts_threads():
    # qemu-user aborts a child forked from a multi-threaded process as soon
    # as it starts a thread; Linux itself does not.
    pid = os.fork()
    if pid == 0:
        thread = threading.Thread(target=lambda: None)
        thread.start()
        thread.join()
        os._exit(0)
    return wait_bounded(pid) == 0

def merge(tables, threads):
    return sorted_rows(_native.merge_points_removing_overlap(*tables, 0.05, threads))

field = make_field(lines=10, segments=10)  # 100 crop rows: the workers run them
"""


NO_THREADS = "a child forked from a multi-threaded process cannot start threads here"


def preamble():
    return PREAMBLE.format(tests=os.path.dirname(__file__))


def run_forking(code, env=None):
    result = run_python(preamble() + code.replace("NO_THREADS", repr(NO_THREADS)), env)
    # qemu's own complaint may come before the line.
    if result.stdout.splitlines()[-1:] == [NO_THREADS]:
        pytest.skip(NO_THREADS + " (qemu-user)")
    return result


CHILD = """
before = merge(field, 4)
if CALLS and not child_starts_threads():
    print(NO_THREADS)
    sys.exit(0)
parent_tasks = tasks()
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    facts = []
    if CALLS:
        start = tasks()
        facts += [np.array_equal(merge(field, 2), before), tasks() - start]
        facts += [np.array_equal(merge(field, 5), before), tasks() - start]
    print("child", *facts, flush=True)
    EXIT(0)
during = merge(field, 3)
status = wait_bounded(pid)
after = merge(field, 0)
print("exit", status)
print("parent", np.array_equal(during, before), np.array_equal(after, before),
      tasks() - parent_tasks)
"""


@pytest.mark.parametrize(
    "calls, exit_call, child_line",
    [
        # The first call starts 2 workers (its num_threads), the second reuses them.
        (True, "os._exit", "child True 2 True 2"),
        (True, "sys.exit", "child True 2 True 2"),
        (False, "os._exit", "child"),
        (False, "sys.exit", "child"),
    ],
)
@needs_numpy
def test_forked_child(calls, exit_call, child_line):
    code = CHILD.replace("CALLS", str(calls)).replace("EXIT", exit_call)
    result = run_forking(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [child_line, "exit 0", "parent True True 0"]


EXECUTORS = """
import concurrent.futures, multiprocessing

def merge_seed(seed):
    start = tasks()
    rows = merge(make_field(lines=6, segments=5, seed=seed), 0)
    return os.getpid(), tasks() - start, rows

seeds = list(range(6))
serial = {seed: merge(make_field(lines=6, segments=5, seed=seed), 1) for seed in seeds}
if not child_starts_threads():
    print(NO_THREADS)
    sys.exit(0)
context = multiprocessing.get_context("fork")
if KIND == "Pool":
    executor = context.Pool(2)
    pending = executor.map_async(merge_seed, seeds)
    collect = lambda: pending.get(timeout=60)
else:
    executor = concurrent.futures.ProcessPoolExecutor(2, mp_context=context)
    futures = [executor.submit(merge_seed, seed) for seed in seeds]
    def collect():
        done, _ = concurrent.futures.wait(futures, timeout=60)
        if len(done) < len(futures):
            raise concurrent.futures.TimeoutError()
        return [future.result() for future in futures]
try:
    results = collect()
except (multiprocessing.TimeoutError, concurrent.futures.TimeoutError):
    for child in multiprocessing.active_children():
        child.kill()
    print("hung", flush=True)
    os._exit(1)
print(all(np.array_equal(rows, serial[seed]) for seed, (_, _, rows) in zip(seeds, results)))
started = {}
for pid, count, _ in results:
    started[pid] = started.get(pid, 0) + count
print(len(started) <= 2, set(started.values()))
if KIND == "Pool":
    executor.close()
    executor.join()
else:
    executor.shutdown()
print(np.array_equal(merge(make_field(lines=6, segments=5, seed=0), 1), serial[0]))
"""


@pytest.mark.parametrize("kind", ["Pool", "ProcessPoolExecutor"])
@needs_numpy
def test_fork_context_executor_maps_fields(kind):
    # The parent's pool has one worker; each child's first call sizes the
    # child's pool by NATIVE_NUM_THREADS.
    result = run_forking(EXECUTORS.replace("KIND", repr(kind)), {"NATIVE_NUM_THREADS": "3"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["True", "True {3}", "True"]


LARGE = """
large = make_field(lines=8, segments=5, points_per_row=2500)
assert large[1].nbytes > 4 * 2**20  # later calls copy it in parts on the pool
before = merge(large, 4)
before = merge(large, 4)  # its blocks now wait in the block cache
if not child_starts_threads():
    print(NO_THREADS)
    sys.exit(0)
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    same = [np.array_equal(merge(large, 2), before) for _ in range(3)]
    print("child", *same, flush=True)
    os._exit(0)
status = wait_bounded(pid)
print("exit", status)
print("parent", np.array_equal(merge(large, 0), before))
"""


@needs_numpy
def test_forked_child_copies_large_tables_without_the_parents_workers():
    result = run_forking(LARGE)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["child True True True", "exit 0", "parent True"]
