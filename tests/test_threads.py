"""Many threads calling at once: every call gives what it gives alone, and the
holds that the calls take are seen by other modules exactly while they run."""
import threading
import time

import numpy as np
import pytest

import vorelkan

THREADS = 8
CALLS = 200
JOIN_TIMEOUT = 120
PROBE_ROUNDS = 5
GRANTED, REFUSED = 0, -1

SHARED = np.random.default_rng(11).random((48, 40, 3), dtype=np.float32)


class HoldProbe:
    """A size whose conversion, which runs while the call holds its input,
    asks the registry for an exclusive hold on that input.  The answer must
    be a refusal every time."""

    answers = []

    def __init__(self, value, registry, array):
        self.value, self.registry, self.array = value, registry, array

    def __index__(self):
        code = self.registry.acquire_exclusive(self.array)
        if code == GRANTED:
            self.registry.release_exclusive(self.array)
        self.answers.append(code)
        return self.value


def outcome(call):
    try:
        return "ok", call().tobytes()
    except BaseException as error:
        return type(error).__name__, str(error)


def plan(seed, registry, with_failures=True):
    """A thread's calls: both functions on the shared array and on arrays of
    its own, with failing calls of every kind mixed in."""
    rng = np.random.default_rng(seed)
    own = rng.random((21, 17), dtype=np.float32)
    own_two_channels = rng.random((9, 8, 2), dtype=np.float32)
    four_axes = np.zeros((2, 2, 2, 2), np.float32)
    no_rows = np.zeros((0, 5), np.float32)
    good = [
        lambda h, w, l: vorelkan.dpid_resize(SHARED, h, w, l),
        lambda h, w, l: vorelkan.cubic_resize(SHARED, h, w),
        lambda h, w, l: vorelkan.dpid_resize(own, h, w, l),
        lambda h, w, l: vorelkan.cubic_resize(own, h, w),
        lambda h, w, l: vorelkan.cubic_resize(SHARED, HoldProbe(h, registry, SHARED), w),
        lambda h, w, l: vorelkan.dpid_resize(own, HoldProbe(h, registry, own), w, l),
    ]
    bad = [
        lambda h, w, l: vorelkan.cubic_resize(own_two_channels, h, w),       # broadcast
        lambda h, w, l: vorelkan.dpid_resize(own_two_channels, h, w, l),     # index out of bounds
        lambda h, w, l: vorelkan.cubic_resize(four_axes, h, w),              # incompatible shapes
        lambda h, w, l: vorelkan.cubic_resize(no_rows, h, w),                # remainder by zero
        lambda h, w, l: vorelkan.dpid_resize(SHARED, h, "w", l),             # argument error
        lambda h, w, l: vorelkan.cubic_resize(SHARED, 2**40, 2**40),         # shape too large
        lambda h, w, l: vorelkan.dpid_resize(SHARED, h, w, HoldProbe(1, registry, SHARED)),
    ]
    kinds = good + bad if with_failures else good
    calls = []
    for _ in range(CALLS):
        function = kinds[rng.integers(len(kinds))]
        h, w = (int(v) for v in rng.integers(1, 30, size=2))
        l = float(rng.choice([0.0, 0.5, 1.0, -1.0]))
        calls.append(lambda f=function, h=h, w=w, l=l: f(h, w, l))
    return calls


def run_threads(plans, extra=None):
    """Runs each plan on its own thread, all released at once; returns the
    outcomes per thread.  `extra` runs beside them until they are done."""
    results = [None] * len(plans)
    start = threading.Barrier(len(plans) + (1 if extra else 0), timeout=JOIN_TIMEOUT)
    done = threading.Event()
    errors = []

    def worker(index):
        try:
            start.wait()
            results[index] = [outcome(call) for call in plans[index]]
        except BaseException as error:  # reported below, not lost in the thread
            errors.append(error)

    def side():
        try:
            start.wait()
            extra(done)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(plans))]
    side_thread = threading.Thread(target=side) if extra else None
    for thread in threads + ([side_thread] if side_thread else []):
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT)
    done.set()
    if side_thread:
        side_thread.join(JOIN_TIMEOUT)
    alive = [t for t in threads + ([side_thread] if side_thread else []) if t.is_alive()]
    assert not alive, "deadlock: threads still running"
    assert not errors, errors
    return results


@pytest.fixture
def probes():
    HoldProbe.answers = []
    yield HoldProbe.answers
    HoldProbe.answers = []


def test_concurrent_calls_match_serial_calls(registry, probes):
    plans = [plan(seed, registry) for seed in range(THREADS)]
    serial = [[outcome(call) for call in calls] for calls in plans]
    kinds = {kind for outcomes in serial for kind, _ in outcomes}
    assert {"ok", "InternalFailure", "TypeError"} <= kinds
    del probes[:]

    assert run_threads(plans) == serial
    assert probes and set(probes) == {REFUSED}
    # Every hold was given back.
    assert registry.acquire_exclusive(SHARED) == GRANTED
    registry.release_exclusive(SHARED)


def test_exclusive_holds_taken_during_calls(registry, probes):
    # Another module keeps asking for the shared array, for reading (always
    # granted) and for writing, while the calls run.  It must be refused while calls hold it; while it holds the
    # array, calls on it fail as already held; calls on other arrays never.
    plans = [plan(seed, registry, with_failures=False) for seed in range(THREADS)]
    serial = [[outcome(call) for call in calls] for calls in plans]
    del probes[:]
    answers = {GRANTED: 0, REFUSED: 0}

    def prober(done):
        while not done.is_set():
            # Reading beside the calls is always allowed.
            assert registry.acquire_shared(SHARED) == GRANTED
            registry.release_shared(SHARED)
            code = registry.acquire_exclusive(SHARED)
            assert code in answers, code
            answers[code] += 1
            if code == GRANTED:
                time.sleep(0.0002)  # calls arriving now must be refused
                registry.release_exclusive(SHARED)
            time.sleep(0)

    # On a loaded machine the prober may not be scheduled while any call
    # holds the array, so the run is repeated a few times until it has been.
    refused_calls = 0
    for _ in range(PROBE_ROUNDS):
        results = run_threads(plans, extra=prober)
        for calls, got, expected in zip(plans, results, serial):
            for (kind, value), want in zip(got, expected):
                if (kind, value) == want:
                    continue
                assert kind == "InternalFailure" and "already held" in value, (kind, value)
                refused_calls += 1
        if answers[REFUSED] > 0:
            break
    # Refusals of calls need an exclusive hold of the prober's at that time.
    assert refused_calls == 0 or answers[GRANTED] > 0
    assert answers[REFUSED] > 0, answers    # holds are visible while calls compute
    assert probes and set(probes) == {REFUSED}
    # After all calls, nothing holds the array.
    assert registry.acquire_exclusive(SHARED) == GRANTED
    registry.release_exclusive(SHARED)
