"""Calls while other threads run Python code, as they do at every moment on
a free-threaded interpreter.

Calls racing a writer: eight threads call at once, on arrays that nobody
writes and on one array that another thread keeps rewriting with NumPy's own
assignment, which copies without the interpreter lock (and on a free-threaded
interpreter there is no lock at all).  The process must not crash; results on
the arrays nobody writes must be exact; and every element that a call reads
from the rewritten array must be a value that element had meanwhile.

A same-size `cubic_resize` returns its input's elements unchanged (every
weight is 1 or 0), so its result shows element by element what the call read.

VORELKAN_RACE_SECONDS sets how long the race runs (default 2 s)."""
import os
import sys
import sysconfig

import pytest

from conftest import SANITIZED, run_fresh

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

RACE = r"""
import sys, threading, time
import numpy as np
import vorelkan

seconds, callers = float(sys.argv[1]), 8
whole_elements = sys.argv[2] == "1"
# Above the size at which a call makes its copy's memory ready beforehand,
# and large enough that NumPy releases the lock for the assignment.
rows, cols = 300, 300
rng = np.random.default_rng(5)
state_a = rng.random((rows, cols, 3), dtype=np.float32)
state_b = state_a + np.float32(1000)      # differs from state_a everywhere
shared = state_a.copy()
assert np.array_equal(vorelkan.cubic_resize(state_a, rows, cols), state_a)

own = [rng.random((rows, cols, 3), dtype=np.float32) for _ in range(callers)]
expected = [(vorelkan.dpid_resize(a, 100, 100, 0.5), vorelkan.cubic_resize(a, 150, 150))
            for a in own]

stop = threading.Event()
start = threading.Barrier(callers + 1, timeout=60)
lock = threading.Lock()
totals = {"calls": 0, "mixed": 0, "writes": 0}
faults = []

def writer():
    start.wait()
    writes = 0
    while not stop.is_set():
        shared[...] = state_b
        shared[...] = state_a
        writes += 2
    totals["writes"] = writes

def caller(index):
    start.wait()
    calls = mixed = 0
    mine, (dpid_want, cubic_want) = own[index], expected[index]
    try:
        while not stop.is_set():
            read = vorelkan.cubic_resize(shared, rows, cols)
            from_a, from_b = read == state_a, read == state_b
            if whole_elements and not (from_a | from_b).all():
                faults.append(f"thread {index}: an element read was never in the array")
            mixed += not (from_a.all() or from_b.all())
            if not np.isfinite(vorelkan.dpid_resize(shared, 100, 100, 0.5)).all():
                faults.append(f"thread {index}: a result from finite values is not finite")
            if not (np.array_equal(vorelkan.dpid_resize(mine, 100, 100, 0.5), dpid_want)
                    and np.array_equal(vorelkan.cubic_resize(mine, 150, 150), cubic_want)):
                faults.append(f"thread {index}: a result on an unwritten input changed")
            calls += 4
    except BaseException as error:
        faults.append(f"thread {index}: {type(error).__name__}: {error}")
    with lock:
        totals["calls"] += calls
        totals["mixed"] += mixed

threads = [threading.Thread(target=caller, args=(i,)) for i in range(callers)]
threads.append(threading.Thread(target=writer))
for thread in threads:
    thread.start()
time.sleep(seconds)
stop.set()
for thread in threads:
    thread.join(120)
assert not any(thread.is_alive() for thread in threads), "a thread is stuck"
print(totals["calls"], totals["mixed"], totals["writes"])
for fault in faults[:20]:
    print(fault)
"""


def test_calls_racing_a_writer():
    seconds = float(os.environ.get("VORELKAN_RACE_SECONDS", "2"))
    # With the sanitizers' runtimes loaded, a read can meet an element half
    # written (elements whose bytes come partly from each state were seen
    # there, never without them), so there only the other checks are made.
    whole_elements = "0" if SANITIZED else "1"
    counts, *faults = run_fresh(RACE, str(seconds), whole_elements, timeout=seconds + 300).splitlines()
    calls, mixed, writes = counts.split()
    print(f"race: {calls} calls, {mixed} read a mix of both states, {writes} writes")
    assert not faults, faults
    assert int(calls) >= 8 * 4 and int(writes) > 0


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded interpreter runs without the lock")
def test_import_leaves_the_interpreter_without_its_lock():
    # A module that does not declare itself safe turns the lock back on, with
    # a RuntimeWarning.  The environment could force the lock on, too.
    code = """
        import sys, warnings
        warnings.simplefilter("error")
        import vorelkan, numpy as np
        vorelkan.cubic_resize(np.ones((8, 8), np.float32), 4, 4)
        print(sys._is_gil_enabled())
    """
    env_gil = os.environ.get("PYTHON_GIL")
    if env_gil not in (None, "0"):
        pytest.skip(f"PYTHON_GIL={env_gil} forces the lock on")
    assert run_fresh(code).strip() == "False"
    assert sys._is_gil_enabled() is False
