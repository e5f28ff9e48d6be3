"""cubic_resize of this tree against an earlier build, whole module calls in
the same interleaved rounds, one thread each, and the longest time a call
holds the interpreter lock.

Both builds are loaded into one process under the module's own name, each
from its own file (as dpid_bytes.py does for the downscaler), so that every
round times the calls users make: intake, the copy with the lock held, the
resize without it, the result array.

    python benchmarks/cubic_calls.py --before build/before/vorelkan.abi3.so
                                     [--rounds N] [--only NAME,...]

Make the earlier build as dpid_bytes.py says.  Per workload: each build's
median and range in milliseconds, and the earlier build's time over this
tree's within each round (the median of those ratios and their quartiles;
above 1 means this tree is faster); the lock's longest hold per call, the
median over 101 calls.
"""
import argparse
import glob
import os
import statistics
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import vorelkan  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import round_times_ms  # noqa: E402
from dpid_bytes import load_build, longest_hold_ms  # noqa: E402

WORKLOADS = {
    # name: (input shape, h, w)
    "256^2->112^2": ((256, 256, 3), 112, 112),
    "512^2->224^2": ((512, 512, 3), 224, 224),
    "1024^2->448^2": ((1024, 1024, 3), 448, 448),
    "4K->1080p": ((2160, 3840, 3), 1080, 1920),
    "4K->1037x583": ((2160, 3840, 3), 583, 1037),
}


def quartiles(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 4], ordered[(3 * len(ordered)) // 4]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the earlier build's library file")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--only", default=",".join(WORKLOADS))
    args = parser.parse_args()
    before = load_build(glob.glob(args.before)[0])
    rng = np.random.default_rng(0)
    print(f"load average {os.getloadavg()[0]:.1f}; {args.rounds} rounds; cpus {os.cpu_count()}")
    for name in args.only.split(","):
        shape, h, w = WORKLOADS[name]
        x = rng.random(shape, dtype=np.float32)
        modules = {"this tree": vorelkan, "before": before}
        reference = vorelkan.cubic_resize(x, h, w).tobytes()
        assert before.cubic_resize(x, h, w).tobytes() == reference, "the builds give different bits"
        times = dict(zip(modules, round_times_ms(
            [lambda module=module: module.cubic_resize(x, h, w) for module in modules.values()],
            args.rounds)))
        ours = times["this tree"]
        print(f"{name} (load average {os.getloadavg()[0]:.1f}):")
        for label, values in times.items():
            ratios = [b / a for a, b in zip(ours, values)]
            low, high = quartiles(ratios)
            print(f"  {label:10s} {statistics.median(values):8.3f} ms "
                  f"[{min(values):.3f}-{max(values):.3f}]  over this tree "
                  f"{statistics.median(ratios):.3f} ({low:.3f}-{high:.3f})")
        for label, module in modules.items():
            # More calls than the downscaler's benchmark takes: at a tenth of a
            # millisecond, a median of 15 moves with the switch interval.
            hold = longest_hold_ms(lambda a, module=module: module.cubic_resize(a, h, w), x, calls=101)
            print(f"  lock held, {label:9s} {hold:8.3f} ms (longest per call, median)")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
