"""cubic_resize of this tree against an earlier build, whole module calls
on one interpreter: one thread's time in shuffled interleaved rounds, the
longest time a call holds the interpreter lock, the rate of N threads, and
the peak memory of a call.

Both builds are loaded into one process under the module's own name, each
from its own file (as dpid_bytes.py does for the downscaler), so that every
round times the calls users make: intake, the copy (or, on a free-threaded
interpreter, the computation in bands), the resize, the result array.

    python benchmarks/cubic_builds.py --before /tmp/before/site/vorelkan*.so
                                      [--rounds N] [--threads 8] [--only NAME,...]
                                      [--no-memory]

Make the earlier build with, for example:

    git archive REV | tar -x -C /tmp/before
    python -m pip install --no-deps --target /tmp/before/site /tmp/before

Per workload: each build's median and range of one call in milliseconds,
and the earlier build's time over this tree's within each round (the median
of those ratios and their quartiles; above 1 means this tree is faster);
the lock's longest hold per call (the median over 101 calls; with no lock,
the longest pause of a thread beside the call); then each build's calls per
second with N threads released together, one input each (median and range
over the rounds, and the ratio of the medians; --threads 0 leaves this
out); then the peak resident memory of one call in a fresh process, beyond
what the process had before it (the input counted before), in multiples of
the input.  OpenCV has no free-threaded wheel: threads_vs_processes.py
--opencv-python measures it beside.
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
from dpid_bytes import against_before, longest_hold_ms, peak_over_input  # noqa: E402
from thread_rate import calls_per_second  # noqa: E402

WORKLOADS = {
    # name: (input shape, h, w)
    "256^2->112^2": ((256, 256, 3), 112, 112),
    "512^2->224^2": ((512, 512, 3), 224, 224),
    "1024^2->448^2": ((1024, 1024, 3), 448, 448),
    "1080p->960x540": ((1080, 1920, 3), 540, 960),
    "4K->1080p": ((2160, 3840, 3), 1080, 1920),
    "4K->1037x583": ((2160, 3840, 3), 583, 1037),  # rows first
    "grey 4K->1080p": ((2160, 3840), 1080, 1920),
    "1080p->4K": ((1080, 1920, 3), 2160, 3840),
}


def quartiles(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 4], ordered[(3 * len(ordered)) // 4]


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
    modules = {"this tree": vorelkan, "before": before}
    rng = np.random.default_rng(0)
    for name in args.only.split(","):
        shape, h, w = WORKLOADS[name]
        x = rng.random(shape, dtype=np.float32)
        assert before.cubic_resize(x, h, w).tobytes() == vorelkan.cubic_resize(x, h, w).tobytes(), \
            "the builds give different bits"
        times = dict(zip(modules, round_times_ms(
            [lambda module=module: module.cubic_resize(x, h, w) for module in modules.values()],
            args.rounds)))
        ours = times["this tree"]
        print(f"{name} (load average {os.getloadavg()[0]:.1f}):")
        for label, values in times.items():
            ratios = [b / a for a, b in zip(ours, values)]
            low, high = quartiles(ratios)
            print(f"  one thread, {label:9s} {statistics.median(values):8.3f} ms "
                  f"[{min(values):.3f}-{max(values):.3f}]  over this tree "
                  f"{statistics.median(ratios):.3f} ({low:.3f}-{high:.3f})")
        for label, module in modules.items():
            # More calls than the downscaler's benchmark takes: at a tenth of a
            # millisecond, a median of 15 moves with the switch interval.
            hold = longest_hold_ms(lambda a, module=module: module.cubic_resize(a, h, w), x, calls=101)
            print(f"  lock held, {label:9s} {hold:8.3f} ms (longest per call, median)")
        if args.threads > 0:
            rates = thread_rates(tuple(modules.values()), shape, h, w, args.threads,
                                 max(3, args.rounds // 3))
            for label, values in zip(modules, rates):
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
