"""Ten thousand calls, succeeding and failing in every way there is, leave
no reference, hold or memory behind."""
import subprocess
import sys
import textwrap

import pytest

from conftest import SANITIZED

# Runs in a fresh interpreter, so that nothing else in the process allocates
# between the two measurements.  Inputs are large enough (tens of KiB) that
# a copy, a working array or a result leaked on any one path shows up in the
# resident size.
SCRIPT = r"""
import ctypes, gc, resource, sys
import numpy as np
import vorelkan
from conftest import Registry

MEASURE_MEMORY = {measure_memory}
if MEASURE_MEMORY:
    # Guards the exhaustion case below against an overcommitting kernel.
    pages = int(open("/proc/self/statm").read().split()[0])
    limit = pages * resource.getpagesize() + (2 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

def failure_class():
    try:
        vorelkan.cubic_resize(np.zeros(3, np.float32), 1, 1)
    except BaseException as e:
        return type(e)

InternalFailure = failure_class()
registry = Registry()

class Raises:
    # A fresh error each time: re-raising one instance would grow its
    # traceback, and the frames in it would hold this object.
    def __init__(self, make):
        self.make = make
    def __index__(self):
        raise self.make()
    __float__ = __index__

def type_error_with_cause():
    error = TypeError("inner")
    error.__cause__ = KeyError("root")
    return error

class Real:
    def __init__(self, value):
        self.value = value
    def __float__(self):
        return self.value

class OwnInt(int):
    pass

rng = np.random.default_rng(3)
image = rng.random((64, 64), dtype=np.float32)
colour = rng.random((64, 64, 3), dtype=np.float32)
two_channels = rng.random((64, 64, 2), dtype=np.float32)
four_axes = rng.random((8, 8, 8, 8), dtype=np.float32)
no_rows = np.zeros((0, 64), np.float32)
doubles = np.zeros((64, 64))
held = rng.random((64, 64), dtype=np.float32)
reversed_view = colour[::-1, ::2]

text = "x"
arguments = [text, Raises(lambda: ValueError("nonsense")), Raises(type_error_with_cause),
             Raises(lambda: InternalFailure("from a callback")),
             Real("nonsense"), Real(0.5), OwnInt(48), np.int64(48), np.float32(0.5)]
bad_index, wrapped_cause, resumed, bad_real, good_real, own_int, np_int, np_float = arguments[1:]

unraisable = []
sys.unraisablehook = lambda report: unraisable.append(report.exc_type.__name__)

dpid, cubic = vorelkan.dpid_resize, vorelkan.cubic_resize
CASES = [
    ("ok", lambda: dpid(image, 48, 48, 0.5)),
    ("ok", lambda: dpid(reversed_view, 48, 24, np_float)),
    ("ok", lambda: cubic(colour, own_int, np_int)),
    ("ok", lambda: dpid(colour, 48, 48, good_real)),
    ("TypeError", lambda: cubic(image, 1)),
    ("TypeError", lambda: cubic(doubles, 1, 1)),
    ("TypeError", lambda: cubic(image, text, 1)),
    ("TypeError", lambda: cubic(image, wrapped_cause, 1)),
    ("TypeError", lambda: dpid(image, 1, 1, bad_real)),
    ("ValueError", lambda: cubic(image, 1, bad_index)),
    ("OverflowError", lambda: cubic(image, -1, 1)),
    ("OverflowError", lambda: dpid(image, 1, 1, 10**400)),
    ("InternalFailure", lambda: cubic(image, resumed, 1)),
    ("InternalFailure", lambda: dpid(four_axes, 48, 48, 0.5)),
    ("InternalFailure", lambda: cubic(four_axes, 48, 48)),
    ("InternalFailure", lambda: cubic(image, 2**40, 2**40)),
    ("InternalFailure", lambda: dpid(colour, 2**31, 2**31, 0.5)),
    ("InternalFailure", lambda: dpid(two_channels, 48, 48, 0.5)),
    ("InternalFailure", lambda: cubic(two_channels, 48, 48)),
    ("InternalFailure", lambda: cubic(no_rows, 48, 48)),
    ("InternalFailure", lambda: cubic(held, 48, 48)),
    ("InternalFailure", lambda: dpid(image, 2**61, 0, 0.0)),
    ("MemoryError", lambda: cubic(image, 0, 2**40)),
]
objects = [image, colour, two_channels, four_axes, no_rows, doubles, held, reversed_view,
           InternalFailure, *arguments]

assert registry.acquire_exclusive(held) == 0

def run(count):
    for i in range(count):
        expected, call = CASES[i % len(CASES)]
        try:
            call()
            got = "ok"
        except BaseException as e:
            got = type(e).__name__
        if got != expected:
            raise SystemExit(f"case {{i % len(CASES)}}: {{got}}, expected {{expected}}")

def resident_bytes():
    gc.collect()
    return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()

run(1000)  # warm-up: process-wide objects, allocator pools
counts = [sys.getrefcount(o) for o in objects]
rss = resident_bytes()
tracked = len(gc.get_objects())
run(10000)
rss_growth = resident_bytes() - rss
# A leaked exception, traceback or error text stays tracked by the collector.
tracked_growth = len(gc.get_objects()) - tracked
assert tracked_growth < 50, f"{{tracked_growth}} more objects tracked by the collector"
after = [sys.getrefcount(o) for o in objects]
assert after == counts, f"reference counts changed: {{counts}} -> {{after}}"
assert set(unraisable) == {{"ValueError"}}, set(unraisable)

registry.release_exclusive(held)
for array in objects[:8]:
    if isinstance(array, np.ndarray) and array.flags.writeable:
        assert registry.acquire_exclusive(array) == 0, "a hold was left behind"
        registry.release_exclusive(array)
print("rss growth", rss_growth)
"""


def test_ten_thousand_calls_leave_nothing_behind(tmp_path):
    tests_dir = __file__.rsplit("/", 1)[0]
    stderr = tmp_path / "stderr.txt"
    with open(stderr, "w") as err:
        result = subprocess.run(
            [sys.executable, "-c", SCRIPT.format(measure_memory=not SANITIZED)],
            cwd=tests_dir, stdout=subprocess.PIPE, stderr=err, text=True, timeout=600)
    tail = stderr.read_text()[-3000:]
    assert result.returncode == 0, tail
    growth = int(result.stdout.split()[-1])
    if not SANITIZED:
        # A leaked 48x48 result on one path alone would be about 4 MiB.
        assert growth < (1 << 20), growth


# A result written over the input's copy must give back the rest of that
# copy's memory: a caller who keeps thousands of thumbnails would otherwise
# hold several times their size.  512x512x3 is above the size from which
# buffers are mappings of their own, and 224x224x3 does not end on a huge
# page, so a result trimmed only to whole huge pages keeps 2 MiB for 0.6 MB.
KEEP_SCRIPT = r"""
import gc, resource, sys
import numpy as np
import vorelkan

def resident_bytes():
    gc.collect()
    return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()

source = np.random.default_rng(5).random((512, 512, 3), dtype=np.float32)
call = {call}
call()  # warm-up
before = resident_bytes()
kept = [call() for _ in range(40)]
print(resident_bytes() - before, sum(r.nbytes for r in kept))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps its own pages")
@pytest.mark.parametrize("call", [
    "lambda: vorelkan.cubic_resize(source, 224, 224)",
    "lambda: vorelkan.dpid_resize(source, 224, 224, 0.5)",
])
def test_kept_results_hold_about_their_own_size(call):
    result = subprocess.run([sys.executable, "-c", KEEP_SCRIPT.format(call=call)],
                            stdout=subprocess.PIPE, text=True, timeout=120, check=True)
    growth, kept = map(int, result.stdout.split())
    assert growth < 1.5 * kept, (growth, kept)
