"""Wall-clock times of single calls of cubic_resize and dpid_resize on
video-sized frames, in one thread.

    python benchmarks/bench_calls.py [--runs N] [--method cubic|dpid]

Prints the median, minimum and maximum of N runs (default 9) per case, after
one call to warm up (page faults, powf's resolution).  The input is copied
into an owned image by each call, so the times include that copy and the
hand-over of the result, as a user sees them.
"""

import argparse
import os
import statistics
import time

import numpy as np

import vorelkan

# (method, label, input shape, h, w, l); l is None for cubic_resize.
CASES = [
    ("cubic", "3840x2160x3 -> 1920x1080", (2160, 3840, 3), 1080, 1920, None),
    ("cubic", "3840x2160x3 -> 1037x583", (2160, 3840, 3), 583, 1037, None),
    ("cubic", "1920x1080x3 -> 3840x2160", (1080, 1920, 3), 2160, 3840, None),
    ("dpid", "3840x2160x3 -> 1920x1080, l=0", (2160, 3840, 3), 1080, 1920, 0.0),
    ("dpid", "3840x2160x3 -> 1920x1080, l=0.5", (2160, 3840, 3), 1080, 1920, 0.5),
    ("dpid", "3840x2160 grey -> 960x540, l=1", (2160, 3840), 540, 960, 1.0),
]


def call(method, image, h, w, l):
    if method == "cubic":
        return vorelkan.cubic_resize(image, h, w)
    return vorelkan.dpid_resize(image, h, w, l)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--method", choices=["cubic", "dpid"], default=None,
                        help="time one function only (default: both)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"cpus: {os.cpu_count()} (each call runs on one), runs per case: {args.runs}")
    for method, label, shape, h, w, l in CASES:
        if args.method not in (None, method):
            continue
        image = rng.random(shape, dtype=np.float32)
        call(method, image, h, w, l)
        times = []
        for _ in range(args.runs):
            start = time.perf_counter()
            call(method, image, h, w, l)
            times.append(time.perf_counter() - start)
        print(f"{method + '_resize':13s}{label:34s} median {statistics.median(times) * 1e3:8.2f} ms"
              f"  (min {min(times) * 1e3:.2f}, max {max(times) * 1e3:.2f})")


if __name__ == "__main__":
    main()
