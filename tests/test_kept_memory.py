"""Memory that calls give back is kept for the next call, but an idle process
holds none of it as its own (the kernel may take it back at will), and under
an address-space limit it never makes a request fail that would fit without
it, NumPy's or ours. Each case runs in a fresh interpreter: the limit cannot
be raised again, and nothing else may allocate between the measurements."""
import os

import pytest

from conftest import not_under_sanitizer, run_fresh

pytestmark = not_under_sanitizer



def _has_lazy_free_figure() -> bool:
    try:
        with open("/proc/self/smaps_rollup") as rollup:
            return "LazyFree" in rollup.read()
    except OSError:
        return False


HAS_LAZY_FREE_FIGURE = _has_lazy_free_figure()

IDLE = r"""
import resource, threading
import numpy as np
import vorelkan

def figures():
    # Resident bytes, and those of them the kernel may take back at will.
    rss = int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()
    lazy = next(int(line.split()[1]) * 1024 for line in open("/proc/self/smaps_rollup")
                if line.startswith("LazyFree:"))
    return rss, lazy

MiB = 1 << 20
images = [np.random.default_rng(n).random((1024, 2048, 3), dtype=np.float32) for n in range(4)]
results = []
rss, lazy = figures()
for _ in range(4):
    threads = [threading.Thread(target=lambda x=x: results.append({call})) for x in images]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
del results[:]  # results dropped after the last call are kept too
rss_after, lazy_after = figures()
print((rss_after - lazy_after) - (rss - lazy), rss_after - rss)
"""


@pytest.mark.skipif(not HAS_LAZY_FREE_FIGURE, reason="the kernel does not report LazyFree")
@pytest.mark.parametrize("call", [
    "vorelkan.dpid_resize(x, 0, 0, 0)",
    "vorelkan.cubic_resize(x, 512, 1024)",
])
def test_an_idle_process_holds_no_kept_memory_as_its_own(call):
    # 4 threads x 4 rounds of 24 MiB images: every copy, and every result
    # dropped, is kept; once the calls are over, all of it is lazily freed.
    # What stays held is the threads' own heap arenas, a few MiB.
    held, resident = map(int, run_fresh(IDLE.format(call=call)).split())
    assert held < 16 << 20, (held, resident)


LIMITED = r"""
import resource, sys
import numpy as np
import vorelkan

MiB = 1 << 20

def limit(headroom):
    size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
                if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, size + headroom))

def seven_copies():
    # 8 to 56 MiB, 224 MiB in all, none of a length that a later request reuses.
    for k in range(1, 8):
        vorelkan.dpid_resize(np.ones((k * MiB // 2, 4), np.float32), 0, 0, 0)

if sys.argv[1] == "before":
    limit(320 * MiB)
    seven_copies()
    np.empty(200 * MiB, np.uint8)
    vorelkan.dpid_resize(np.ones((32 * MiB, 1), np.float32).reshape(-1, 4), 0, 0, 0)
else:
    seven_copies()
    big = np.ones((24 * MiB, 1), np.float32).reshape(-1, 4)
    limit(64 * MiB)
    # The copy does not fit beside what was kept before the limit came.
    vorelkan.dpid_resize(big, 0, 0, 0)
    np.empty(200 * MiB, np.uint8)
print("ok")
"""


@pytest.mark.parametrize("when", ["before", "after"])
def test_kept_memory_never_makes_a_request_fail_under_an_address_space_limit(when):
    # Limit set before the calls: nothing may be kept, or NumPy's 200 MiB and
    # the 128 MiB call (its input and its copy) would not fit.  Set after
    # them: the call's copy fits only once what was kept is given back.
    assert run_fresh(LIMITED, when).split() == ["ok"]


FORKED = r"""
import os, threading, time
import numpy as np
import vorelkan

def lazy_free():
    return next(int(line.split()[1]) * 1024 for line in open("/proc/self/smaps_rollup")
                if line.startswith("LazyFree:"))

busy = np.random.default_rng(0).random((1024, 2048, 3), dtype=np.float32)
stop = threading.Event()

def calls():
    while not stop.is_set():
        vorelkan.cubic_resize(busy, 512, 1024)   # owns its copy while it computes

threading.Thread(target=calls, daemon=True).start()
time.sleep(0.2)
fresh = np.ones((3 << 20, 3), np.float32)   # a length the other thread never asks for
marked = []
for _ in range(5):
    pid = os.fork()
    if pid == 0:
        before = lazy_free()
        vorelkan.dpid_resize(fresh, 0, 0, 0)
        os._exit(0 if lazy_free() - before >= 32 << 20 else 1)
    marked.append(os.waitpid(pid, 0)[1] == 0)
    time.sleep(0.05)
stop.set()
print(marked)
"""


@pytest.mark.skipif(not HAS_LAZY_FREE_FIGURE, reason="the kernel does not report LazyFree")
def test_a_child_forked_during_other_threads_calls_marks_what_it_keeps():
    # The calls of threads that the child does not have never end there; had
    # their buffers still counted as owned, the child's copy would stay held.
    assert run_fresh(FORKED, timeout=60).strip() == str([True] * 5)
