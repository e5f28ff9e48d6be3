"""Wall-clock times of cubic_resize on video-sized frames.

    python benchmarks/bench_cubic.py [--runs N]

Prints the median, minimum and maximum of N runs (default 9) per case.  The
input is copied into an owned image by each call, so the times include that
copy and the hand-over of the result, as a user sees them.
"""

import argparse
import os
import statistics
import time

import numpy as np

import vorelkan

CASES = [
    ("3840x2160x3 -> 1920x1080", (2160, 3840, 3), 1080, 1920),
    ("3840x2160x3 -> 1037x583", (2160, 3840, 3), 583, 1037),
    ("1920x1080x3 -> 3840x2160", (1080, 1920, 3), 2160, 3840),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"cores: {os.cpu_count()} (cubic_resize runs on one)")
    for name, shape, h, w in CASES:
        image = rng.random(shape, dtype=np.float32)
        vorelkan.cubic_resize(image, h, w)  # warm-up
        times = []
        for _ in range(args.runs):
            start = time.perf_counter()
            vorelkan.cubic_resize(image, h, w)
            times.append(time.perf_counter() - start)
        print(
            f"{name:28s} median {statistics.median(times) * 1e3:8.2f} ms"
            f"   min {min(times) * 1e3:8.2f}   max {max(times) * 1e3:8.2f}"
        )


if __name__ == "__main__":
    main()
