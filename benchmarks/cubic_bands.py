"""cubic_resize of this tree against an earlier build on one interpreter
(made for a free-threaded one, where a call on a row-major input copies and
computes band by band): one thread's time, the rate of N threads, and the
peak memory of a call.

Both builds are loaded into one process under the module's own name, each
from its own file, and take turns in every round:

    python benchmarks/cubic_bands.py --before /tmp/before/site/vorelkan*.so
                                     [--rounds N] [--threads 8] [--only NAME,...]
                                     [--no-memory]

Make the earlier build with, for example:

    git archive REV | tar -x -C /tmp/before
    python -m pip install --no-deps --target /tmp/before/site /tmp/before

Per workload: each build's median and range of one call in milliseconds,
and the earlier build's time over this tree's within each round (above 1
means this tree is faster); then each build's calls per second with N
threads released together, one input each (the median and range over the
rounds, and the ratio of the medians); then the peak resident memory of one
call in a fresh process, beyond what the process had before it (the input
counted before), in multiples of the input.  OpenCV has no free-threaded
wheel: threads_vs_processes.py --opencv-python measures it beside.
"""
import os
import statistics
import sys
import sysconfig

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import vorelkan  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import round_times_ms  # noqa: E402
from dpid_bytes import against_before, peak_over_input  # noqa: E402
from thread_rate import calls_per_second  # noqa: E402

WORKLOADS = {
    # name: (input shape, h, w)
    "1080p->960x540": ((1080, 1920, 3), 540, 960),
    "4K->1080p": ((2160, 3840, 3), 1080, 1920),
    "4K->1037x583": ((2160, 3840, 3), 583, 1037),  # rows first
    "grey 4K->1080p": ((2160, 3840), 1080, 1920),
    "1080p->4K": ((1080, 1920, 3), 2160, 3840),
    "512^2->224^2": ((512, 512, 3), 224, 224),
}


def thread_rates(modules, shape, h, w, threads, rounds):
    """Calls per second of each module's cubic_resize on `threads` threads,
    one list per module, the modules taking turns in every round."""
    rng = np.random.default_rng(1)
    inputs = [rng.random(shape, dtype=np.float32) for _ in range(threads)]
    calls = max(2, int(2e8 // (np.prod(shape) * 4 * threads)))  # about 0.2 GB read per thread
    rates = [[] for _ in modules]
    for _ in range(rounds):
        for index, module in enumerate(modules):
            rates[index].append(
                calls_per_second(lambda x, m=module: m.cubic_resize(x, h, w), inputs, calls))
    return rates


def main():
    args, before_path, before = against_before(__doc__.splitlines()[0], WORKLOADS,
                                               ("--threads", {"type": int, "default": 8}))
    free = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "with the lock"
    print(f"CPython {sys.version.split()[0]} ({free}); load average {os.getloadavg()[0]:.1f}; "
          f"{args.rounds} rounds; cpus {os.cpu_count()}")
    rng = np.random.default_rng(0)
    for name in args.only.split(","):
        shape, h, w = WORKLOADS[name]
        x = rng.random(shape, dtype=np.float32)
        assert before.cubic_resize(x, h, w).tobytes() == vorelkan.cubic_resize(x, h, w).tobytes(), \
            "the builds give different bits"
        ours, theirs = round_times_ms([lambda: vorelkan.cubic_resize(x, h, w),
                                       lambda: before.cubic_resize(x, h, w)], args.rounds)
        print(f"{name}:")
        for label, values in (("this tree", ours), ("before", theirs)):
            ratio = statistics.median(b / a for a, b in zip(ours, values))
            print(f"  one thread, {label:9s} {statistics.median(values):8.2f} ms "
                  f"[{min(values):.2f}-{max(values):.2f}]  over this tree {ratio:.2f}")
        rates = thread_rates((vorelkan, before), shape, h, w, args.threads, max(3, args.rounds // 3))
        for label, values in zip(("this tree", "before"), rates):
            print(f"  {args.threads} threads, {label:9s} {statistics.median(values):8.1f} calls/s "
                  f"[{min(values):.1f}-{max(values):.1f}]")
        print(f"  {args.threads} threads, this tree over before "
              f"{statistics.median(rates[0]) / statistics.median(rates[1]):.2f}")
        if not args.no_memory:
            for label, path in (("this tree", vorelkan.__file__), ("before", before_path)):
                peak = peak_over_input(path, shape, h, w, "cubic")
                print(f"  peak, {label:9s}      {peak:8.2f} x input")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
