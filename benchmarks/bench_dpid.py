"""Wall-clock timings of dpid_resize on 4K inputs (median of several runs).

    python benchmarks/bench_dpid.py [--runs N]
"""

import argparse
import os
import statistics
import time

import numpy as np

import vorelkan

CASES = [
    # (label, input shape, h, w, l)
    ("3840x2160x3 -> 1920x1080, l=0", (2160, 3840, 3), 1080, 1920, 0.0),
    ("3840x2160x3 -> 1920x1080, l=0.5", (2160, 3840, 3), 1080, 1920, 0.5),
    ("3840x2160 grey -> 960x540, l=1", (2160, 3840), 540, 960, 1.0),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"cpus: {os.cpu_count()}, runs per case: {args.runs}")
    for label, shape, h, w, l in CASES:
        image = rng.random(shape, dtype=np.float32)
        vorelkan.dpid_resize(image, h, w, l)  # warm-up: page faults, powf resolution
        times = []
        for _ in range(args.runs):
            start = time.perf_counter()
            vorelkan.dpid_resize(image, h, w, l)
            times.append(time.perf_counter() - start)
        print(f"{label:36s} median {statistics.median(times) * 1e3:8.1f} ms"
              f"  (min {min(times) * 1e3:.1f}, max {max(times) * 1e3:.1f})")


if __name__ == "__main__":
    main()
