"""Threads against worker processes for many 1080p resizes.

Every call copies its input before it releases the interpreter lock, so
threads overlap only the computation; worker processes overlap everything
but pay for moving images between processes. This measures both, on
1920x1080x3 float32 images reduced to 960x540, with 1, 4, 8 and 12 workers:

- threads: concurrent.futures.ThreadPoolExecutor in this process;
- processes: concurrent.futures.ProcessPoolExecutor (spawned workers);
- dask procs: a dask.distributed LocalCluster of N single-threaded worker
  processes on the loopback interface;
- dask threads: the same with one worker process of N threads.

and two ways of feeding them:

- memory: the images are arrays in this process and the results come back
  as arrays (a process pool pickles 24 MiB in and 6 MiB out per image);
- files: each task loads its image from a .npy file (in the page cache after
  the first round) and hands back only a small summary, as a tool that
  reads and writes its own files would.

Pools and clusters are started and warmed up before they are timed; their
start-up time is printed separately. Each figure is the median of --rounds
runs of --tasks images, in images per second, with its ratio to one thread
(for each row of threads, one thread measured just before that row).

It runs on a free-threaded interpreter too (say --kinds threads,processes
where Dask is not installed there). --methods opencv adds OpenCV's bicubic
resize (or its INTER_AREA with --opencv-interpolation area), one OpenCV
thread per call, as the yardstick for how threads scale;
where OpenCV has no wheel for the interpreter (free-threaded CPython),
--opencv-python names another interpreter that has it, and its threads are
measured by that interpreter right after each row of this one's threads.

    python benchmarks/threads_vs_processes.py [--tasks 48] [--rounds 3]
        [--kinds threads] [--feeds memory] [--workers 1,8,12]
        [--methods cubic,dpid,opencv] [--opencv-python /path/to/python]
        [--opencv-interpolation cubic|area]
"""
from __future__ import annotations

import argparse
import json
import os

for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import multiprocessing  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import sysconfig  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import vorelkan  # noqa: E402

ROWS, COLS = 1080, 1920
OUT_ROWS, OUT_COLS = 540, 960
WORKERS = (1, 4, 8, 12)
# OpenCV's interpolation: "cubic" beside cubic_resize, "area" (the same
# footprints and work as dpid_resize with l = 0) beside dpid_resize.
OPENCV_INTERPOLATION = "cubic"


# Task functions live at module level so that worker processes can import them.

def resize(method: str, image: np.ndarray) -> np.ndarray:
    if method == "cubic":
        return vorelkan.cubic_resize(image, OUT_ROWS, OUT_COLS)
    if method == "opencv":
        import cv2

        # One core per call, as each of ours uses: threads bring the rest.
        cv2.setNumThreads(1)
        flag = cv2.INTER_AREA if OPENCV_INTERPOLATION == "area" else cv2.INTER_CUBIC
        return cv2.resize(image, (OUT_COLS, OUT_ROWS), interpolation=flag)
    return vorelkan.dpid_resize(image, OUT_ROWS, OUT_COLS, 0.5)


def resize_file(method: str, path: str) -> float:
    return float(resize(method, np.load(path))[0, 0, 0])


def make_images(count: int) -> list[np.ndarray]:
    return [np.random.default_rng(seed).random((ROWS, COLS, 3), dtype=np.float32)
            for seed in range(count)]


class Pool:
    """One kind of executor, with the same map for every kind."""

    def __init__(self, kind: str, workers: int) -> None:
        self.kind = kind
        start = time.perf_counter()
        if kind == "threads":
            self.pool = ThreadPoolExecutor(max_workers=workers)
        elif kind == "processes":
            self.pool = ProcessPoolExecutor(max_workers=workers,
                                            mp_context=multiprocessing.get_context("spawn"))
        else:
            from dask.distributed import Client, LocalCluster

            procs, threads = (workers, 1) if kind == "dask procs" else (1, workers)
            self.cluster = LocalCluster(n_workers=procs, threads_per_worker=threads,
                                        processes=True, host="127.0.0.1",
                                        dashboard_address=None, silence_logs=50)
            self.client = Client(self.cluster)
        # Warm up every worker: imports, first-call set-up, page faults.
        self.map("dpid", "memory", make_images(1) * workers)
        self.startup = time.perf_counter() - start

    def map(self, method: str, feed: str, items: list) -> list:
        function = resize if feed == "memory" else resize_file
        if self.kind in ("threads", "processes"):
            return list(self.pool.map(function, [method] * len(items), items))
        if feed == "memory":
            # Sending the arrays is part of the cost a process pays.
            items = self.client.scatter(items)
        futures = self.client.map(function, [method] * len(items), items, pure=False)
        return self.client.gather(futures)

    def close(self) -> None:
        if self.kind in ("threads", "processes"):
            self.pool.shutdown()
        else:
            self.client.close()
            self.cluster.close()


def rate(pool: Pool, method: str, feed: str, items: list, rounds: int) -> float:
    runs = []
    for _ in range(rounds):
        start = time.perf_counter()
        pool.map(method, feed, items)
        runs.append(len(items) / (time.perf_counter() - start))
    return statistics.median(runs)


def loadavg() -> str:
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def interpreter() -> str:
    gil = "free-threaded, lock " + ("on" if sys._is_gil_enabled() else "off") \
        if sysconfig.get_config_var("Py_GIL_DISABLED") else "with the interpreter lock"
    return f"CPython {sys.version.split()[0]} ({gil})"


def opencv_row(python: str, workers: int, args: argparse.Namespace) -> dict:
    """OpenCV's threads with 1 and `workers` threads, measured by another
    interpreter: {workers: images/s}."""
    counts = sorted({1, workers})
    command = [python, __file__, "--kinds", "threads", "--methods", "opencv", "--feeds", "memory",
               "--tasks", str(args.tasks), "--rounds", str(args.rounds),
               "--workers", ",".join(map(str, counts)),
               "--opencv-interpolation", args.opencv_interpolation, "--json"]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    rows = json.loads(output.splitlines()[-1])
    return {int(key.split()[-1]): rates["opencv memory"] for key, rates in rows.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tasks", type=int, default=48, help="images per timed run")
    parser.add_argument("--rounds", type=int, default=3, help="timed runs per figure (median)")
    parser.add_argument("--kinds", default="threads,processes,dask procs,dask threads")
    parser.add_argument("--methods", default="cubic,dpid", help="cubic, dpid, opencv")
    parser.add_argument("--feeds", default="memory,files")
    parser.add_argument("--workers", default=",".join(map(str, WORKERS)))
    parser.add_argument("--opencv-python", help="an interpreter with OpenCV, for its threads")
    parser.add_argument("--opencv-interpolation", choices=("cubic", "area"), default="cubic",
                        help="OpenCV's INTER_CUBIC (beside cubic) or INTER_AREA (beside dpid)")
    parser.add_argument("--json", action="store_true", help="end with the figures as JSON")
    args = parser.parse_args()
    global OPENCV_INTERPOLATION
    OPENCV_INTERPOLATION = args.opencv_interpolation
    kinds = args.kinds.split(",")
    worker_counts = [int(n) for n in args.workers.split(",")]
    if any(kind.startswith("dask") for kind in kinds):
        try:
            import dask.distributed  # noqa: F401
        except ImportError:
            sys.exit("dask.distributed is needed: pip install 'dask[distributed]'")

    print(f"{interpreter()}; {os.cpu_count()} CPUs; load average {loadavg()} (1, 5, 15 min) "
          "at the start")
    images = make_images(args.tasks)
    with tempfile.TemporaryDirectory(prefix="vorelkan-bench-") as folder:
        paths = []
        for i, image in enumerate(images):
            paths.append(str(Path(folder, f"{i}.npy")))
            np.save(paths[-1], image)
        if "processes" in kinds:
            # The answer must not depend on where it was computed.
            pool = Pool("processes", 1)
            assert np.array_equal(pool.map("dpid", "memory", images[:1])[0],
                                  resize("dpid", images[0]))
            pool.close()

        cases = [(m, f) for m in args.methods.split(",") for f in args.feeds.split(",")]
        base: dict[tuple[str, str], float] = {}
        table: dict[tuple[str, int], dict[tuple[str, str], float]] = {}
        startups: dict[tuple[str, int], float] = {}
        opencv_ratios: dict[int, float] = {}  # each to the one thread measured with it
        bases: dict[tuple[str, int], dict[tuple[str, str], float]] = {}
        for kind in kinds:
            for workers in worker_counts:
                if kind == "threads" and workers != 1:
                    # A machine's speed drifts over minutes: each row of
                    # threads is held to one thread measured just before it,
                    # as OpenCV's rows are.
                    single = Pool(kind, 1)
                    for method, feed in cases:
                        items = images if feed == "memory" else paths
                        base[method, feed] = rate(single, method, feed, items, args.rounds)
                    single.close()
                pool = Pool(kind, workers)
                startups[kind, workers] = pool.startup
                row = {}
                for method, feed in cases:
                    items = images if feed == "memory" else paths
                    row[method, feed] = rate(pool, method, feed, items, args.rounds)
                    if kind == "threads" and workers == 1:
                        base[method, feed] = row[method, feed]
                pool.close()
                table[kind, workers] = row
                bases[kind, workers] = dict(base)
                cells = "  ".join(
                    f"{row[c]:6.1f} ({row[c] / base[c]:4.2f}x)" if c in base else f"{row[c]:6.1f}"
                    for c in cases)
                print(f"{kind:>12} x{workers:<2}  {cells}   start {startups[kind, workers]:5.2f} s"
                      f"   load {loadavg()}", flush=True)
                if kind == "threads" and args.opencv_python:
                    opencv = opencv_row(args.opencv_python, workers, args)
                    table["opencv threads", workers] = {("opencv", "memory"): opencv[workers]}
                    opencv_ratios[workers] = opencv[workers] / opencv[1]
                    print(f"{'opencv':>12} x{workers:<2}  {opencv[workers]:6.1f} "
                          f"({opencv[workers] / opencv[1]:4.2f}x of its own 1 thread, measured "
                          f"now)   load {loadavg()}", flush=True)

    if args.json:
        print(json.dumps({f"{kind} {workers}": {f"{m} {f}": rate for (m, f), rate in row.items()}
                          for (kind, workers), row in table.items()}))
        return
    if args.opencv_python:
        cases.append(("opencv", "memory"))
    print(f"\n{interpreter()}: images/s (ratio to 1 thread), {ROWS}x{COLS}x3 float32 -> "
          f"{OUT_ROWS}x{OUT_COLS}, {args.tasks} images, median of {args.rounds}")
    print("| workers | " + " | ".join(f"{m} {f}" for m, f in cases) + " | start-up |")
    print("|---|" + "---|" * (len(cases) + 1))
    for (kind, workers), row in table.items():
        base = dict(bases.get((kind, workers), base))
        if kind == "opencv threads":
            row = {("opencv", "memory"): row[("opencv", "memory")]}
            base[("opencv", "memory")] = row[("opencv", "memory")] / opencv_ratios[workers]
        cells = " | ".join("" if c not in row else f"{row[c]:.1f} ({row[c] / base[c]:.1f}×)"
                           if c in base else f"{row[c]:.1f}" for c in cases)
        start = f"{startups[kind, workers]:.1f} s" if (kind, workers) in startups else ""
        print(f"| {kind} ×{workers} | {cells} | {start} |")
    print(f"\nload average {loadavg()} at the end")


if __name__ == "__main__":
    main()
