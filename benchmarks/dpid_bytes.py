"""dpid_resize of this tree against an earlier build and OpenCV's INTER_AREA,
whole module calls in the same interleaved rounds, one thread each; the
longest time a call holds the interpreter lock; the peak memory of a call.

Both builds are loaded into one process under the module's own name, each
from its own file, so that every round times the calls users make (intake,
copy or in-place read, computation, result array) on the same input:

    python benchmarks/dpid_bytes.py --before build/before/vorelkan.abi3.so
                                    [--rounds N] [--only NAME,...] [--no-memory]

Make the earlier build with, for example:

    git archive REV | tar -x -C /tmp/before
    python -m pip install --no-deps --target /tmp/before/site /tmp/before

Per workload: each contender's median and range in milliseconds, and its
time over this tree's within each round (the median of those ratios; above
1 means this tree is faster).  The lock: a heartbeat thread notes the clock
as often as it gets the lock, with a short switch interval, and the longest
gap between two of its notes while a call runs is the longest the call held
the lock (median over calls).  Memory: each build's peak resident memory
over one call in a fresh process, beyond what the process had before it
(the input counted before), in multiples of the input.
"""
import argparse
import glob
import importlib.machinery
import importlib.util
import os
import statistics
import subprocess
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import vorelkan  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import cv2, round_times_ms  # noqa: E402

WORKLOADS = {
    # name: (input shape, h, w, l)
    "l=0 4K->1080p": ((2160, 3840, 3), 1080, 1920, 0.0),
    "l=0 2048^2->1024^2": ((2048, 2048, 3), 1024, 1024, 0.0),
    "l=0 1184^2->592^2": ((1184, 1184, 3), 592, 592, 0.0),  # just above the in-place size
    "l=0 512^2->256^2": ((512, 512, 3), 256, 256, 0.0),
    "l=0.5 4K->1080p": ((2160, 3840, 3), 1080, 1920, 0.5),
    "l=0.5 1080p->960x540": ((1080, 1920, 3), 540, 960, 0.5),
    "l=0 4K->1037x583": ((2160, 3840, 3), 583, 1037, 0.0),
}


def load_build(path):
    """The module from one build's library file, beside any other."""
    loader = importlib.machinery.ExtensionFileLoader("vorelkan", path)
    found = importlib.util.spec_from_file_location("vorelkan", path, loader=loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def contenders(before, shape, h, w, l):
    calls = {
        "this tree": lambda x: vorelkan.dpid_resize(x, h, w, l),
        "before": lambda x: before.dpid_resize(x, h, w, l),
    }
    if l == 0 and cv2 is not None:
        calls["OpenCV INTER_AREA"] = lambda x: cv2.resize(x, (w, h), interpolation=cv2.INTER_AREA)
    return calls


def longest_hold_ms(call, x, calls=15):
    """Median over calls of the longest gap between heartbeats during one."""
    notes, running, done = [], threading.Event(), threading.Event()

    def heartbeat():
        while not done.is_set():
            if running.is_set():
                notes.append(time.perf_counter())

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    thread = threading.Thread(target=heartbeat)
    thread.start()
    holds = []
    try:
        for _ in range(calls):
            notes.clear()
            running.set()
            time.sleep(0.002)
            notes.append(time.perf_counter())
            start = len(notes)
            call(x)
            end = len(notes)
            running.clear()
            span = notes[start - 1:end] + [time.perf_counter()]
            holds.append(max(b - a for a, b in zip(span, span[1:])) * 1e3)
    finally:
        done.set()
        thread.join()
        sys.setswitchinterval(previous)
    return statistics.median(holds)


# The high-water mark of this process's resident memory, in bytes.  Not
# ru_maxrss: across fork and exec it starts from the parent's.
PEAK = r"""
import importlib.machinery, importlib.util, sys
import numpy as np
def high_water():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
path, shape, h, w, l = sys.argv[1], eval(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
loader = importlib.machinery.ExtensionFileLoader("vorelkan", path)
found = importlib.util.spec_from_file_location("vorelkan", path, loader=loader)
module = importlib.util.module_from_spec(found); loader.exec_module(module)
if l == "cubic":
    call = lambda a, h, w: module.cubic_resize(a, h, w)
else:
    call = lambda a, h, w: module.dpid_resize(a, h, w, float(l))
x = np.random.default_rng(0).random(shape, dtype=np.float32)
call(np.ones((4, 4, 3), np.float32), 2, 2)
before = high_water()
call(x, h, w)
print((high_water() - before) / x.nbytes)
"""


def peak_over_input(path, shape, h, w, l):
    """The peak of dpid_resize with exponent l, or of cubic_resize where l
    is "cubic"."""
    out = subprocess.run([sys.executable, "-c", PEAK, path, repr(shape), str(h), str(w), str(l)],
                         check=True, capture_output=True, text=True)
    return float(out.stdout)


def against_before(description, workloads, *more):
    """The options of a benchmark of this tree against an earlier build,
    with `more` (argparse.add_argument's arguments, one tuple of name and
    keywords each), and that build: (args, its library file, its module)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--before", required=True, help="the earlier build's library file")
    parser.add_argument("--rounds", type=int, default=15)
    for name, options in more:
        parser.add_argument(name, **options)
    parser.add_argument("--only", default=",".join(workloads))
    parser.add_argument("--no-memory", action="store_true")
    args = parser.parse_args()
    before_path = glob.glob(args.before)[0]
    return args, before_path, load_build(before_path)


def main():
    args, before_path, before = against_before(__doc__.splitlines()[0], WORKLOADS)
    rng = np.random.default_rng(0)
    print(f"load average {os.getloadavg()[0]:.1f}; {args.rounds} rounds; cpus {os.cpu_count()}")
    for name in args.only.split(","):
        shape, h, w, l = WORKLOADS[name]
        x = rng.random(shape, dtype=np.float32)
        calls = contenders(before, shape, h, w, l)
        reference = calls["this tree"](x).tobytes()
        assert calls["before"](x).tobytes() == reference, "the builds give different bits"
        times = dict(zip(calls, round_times_ms([lambda call=call: call(x) for call in calls.values()],
                                               args.rounds)))
        ours = times["this tree"]
        print(f"{name}:")
        for contender, values in times.items():
            ratio = statistics.median(b / a for a, b in zip(ours, values))
            print(f"  {contender:18s} {statistics.median(values):8.2f} ms "
                  f"[{min(values):.2f}-{max(values):.2f}]  over this tree {ratio:.2f}")
        for label, module in (("this tree", vorelkan), ("before", before)):
            hold = longest_hold_ms(lambda a: module.dpid_resize(a, h, w, l), x)
            print(f"  lock held, {label:9s}  {hold:8.2f} ms (longest per call, median)")
        if not args.no_memory:
            for label, path in (("this tree", vorelkan.__file__), ("before", before_path)):
                print(f"  peak, {label:9s}      {peak_over_input(path, shape, h, w, l):8.2f} x input")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
