"""What keeping released memory buys a loop of calls, and what it costs.

Large buffers that a call gives back are kept for the next call of the same
size (docs/development.md, "Memory"). This measures the three sides of it:

- speed: calls per second of N threads, each resizing its own image in a
  loop (copy only, `dpid_resize(x, 0, 0, 0)`, which is where fresh pages
  cost the most, or `cubic_resize` / `dpid_resize` `l` = 0.5 to half the
  size), median of --rounds runs of --calls calls per thread;
- idle: resident memory of a process that sits idle after 4 threads x 4
  rounds of calls on 3840x2160x3 images: how much more than before the
  calls, how much of that the kernel may take back at will (LazyFree), and
  the address space still held;
- rlimit: under an address-space limit (RLIMIT_AS), whether NumPy's and our
  own large requests that fit without keeping still succeed right after
  seven copy-only calls of different sizes; with the limit set before the
  calls, and set only after them.

    python benchmarks/kept_memory.py speed [--sizes 4k,1080p] [--workers 1,8,12]
        [--methods copy] [--calls 40] [--rounds 5]
    python benchmarks/kept_memory.py idle [--method copy] [--wait 2]
    python benchmarks/kept_memory.py rlimit
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np
from thread_rate import calls_per_second

import vorelkan

SIZES = {"4k": (2160, 3840, 3), "1080p": (1080, 1920, 3)}
MiB = 1 << 20


def call(method: str, image: np.ndarray) -> np.ndarray:
    if method == "copy":
        return vorelkan.dpid_resize(image, 0, 0, 0)
    rows, cols = image.shape[0] // 2, image.shape[1] // 2
    if method == "cubic":
        return vorelkan.cubic_resize(image, rows, cols)
    return vorelkan.dpid_resize(image, rows, cols, 0.5)


def loadavg() -> str:
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def run_threads(method: str, images: list[np.ndarray], calls: int) -> float:
    """Calls per second of one thread per image, each making `calls` calls."""
    return calls_per_second(lambda image: call(method, image), images, calls)


def speed(args: argparse.Namespace) -> None:
    rng = np.random.default_rng(1)
    workers = [int(n) for n in args.workers.split(",")]
    print(f"load average {loadavg()} at the start")
    for size in args.sizes.split(","):
        # Copies of one image: the values do not change the speed.
        first = rng.random(SIZES[size], dtype=np.float32)
        images = [first.copy() for _ in range(max(workers))]
        for method in args.methods.split(","):
            for n in workers:
                run_threads(method, images[:n], 2)  # warm-up: kept memory, first-call set-up
                rates = [run_threads(method, images[:n], args.calls) for _ in range(args.rounds)]
                print(f"{size:>6} {method:>5} x{n:<2} {statistics.median(rates):8.1f} calls/s "
                      f"(min {min(rates):.1f}, max {max(rates):.1f})   load {loadavg()}",
                      flush=True)


def memory_figures() -> dict[str, int]:
    """VmRSS, VmSize and LazyFree of this process, in bytes."""
    figures = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmSize"):
                figures[key] = int(value.split()[0]) * 1024
    with open("/proc/self/smaps_rollup") as rollup:
        for line in rollup:
            key, _, value = line.partition(":")
            if key == "LazyFree":
                figures[key] = int(value.split()[0]) * 1024
    return figures


def idle(args: argparse.Namespace) -> None:
    rng = np.random.default_rng(2)
    images = [rng.random(SIZES["4k"], dtype=np.float32) for _ in range(4)]
    before = memory_figures()
    for _ in range(4):
        threads = [threading.Thread(target=call, args=(args.method, image)) for image in images]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    time.sleep(args.wait)
    after = memory_figures()
    print(f"after 4 threads x 4 rounds of {args.method} calls on 4K images, idle {args.wait} s "
          f"(load {loadavg()}):")
    print(f"  resident {(after['VmRSS'] - before['VmRSS']) / MiB:7.1f} MiB more than before, "
          f"of which lazily freed (LazyFree) {(after['LazyFree'] - before['LazyFree']) / MiB:7.1f} MiB")
    print(f"  address space {(after['VmSize'] - before['VmSize']) / MiB:7.1f} MiB more than before")


# Each case runs in a child of its own: the limit cannot be raised again.
RLIMIT_CHILD = r"""
import resource, sys, time
import numpy as np
import vorelkan

MiB = 1 << 20
limit_first = sys.argv[1] == "before"

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

def limit(headroom):
    value = address_space() + headroom
    resource.setrlimit(resource.RLIMIT_AS, (value, value))

def attempt(what, make):
    try:
        make()
        return f"{what}: ok"
    except MemoryError:
        return f"{what}: MemoryError"

if limit_first:
    limit(768 * MiB)
    # Seven copy-only calls of different sizes (16 to 112 MiB): 448 MiB of
    # mappings given back, none of which the next requests can reuse.
    for k in range(1, 8):
        vorelkan.dpid_resize(np.ones(k * 4 * MiB, np.float32).reshape(k * MiB, 4), 0, 0, 0)
    print(attempt("np.empty 400 MiB", lambda: np.empty(400 * MiB, np.uint8)))
    print(attempt("dpid_resize of a 319 MiB array", lambda: vorelkan.dpid_resize(
        np.ones(319 * MiB // 4, np.float32).reshape(-1, 4), 0, 0, 0)))
else:
    for k in range(1, 8):
        vorelkan.dpid_resize(np.ones(k * 4 * MiB, np.float32).reshape(k * MiB, 4), 0, 0, 0)
    big = np.ones(150 * MiB // 4, np.float32).reshape(-1, 4)
    limit(100 * MiB)
    print(attempt("np.empty 300 MiB, no call since the limit", lambda: np.empty(300 * MiB, np.uint8)))
    print(attempt("dpid_resize of a 150 MiB array", lambda: vorelkan.dpid_resize(big, 0, 0, 0)))
    print(attempt("np.empty 300 MiB after that call", lambda: np.empty(300 * MiB, np.uint8)))
"""


def rlimit(args: argparse.Namespace) -> None:
    for when in ("before", "after"):
        result = subprocess.run([sys.executable, "-c", RLIMIT_CHILD, when], capture_output=True,
                                text=True, timeout=300)
        print(f"limit set {when} the seven calls (exit {result.returncode}):")
        for line in (result.stdout + result.stderr).splitlines():
            print(f"  {line}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("speed")
    p.add_argument("--sizes", default="4k,1080p")
    p.add_argument("--workers", default="1,8,12")
    p.add_argument("--methods", default="copy", help="copy, cubic, dpid")
    p.add_argument("--calls", type=int, default=40, help="calls per thread and run")
    p.add_argument("--rounds", type=int, default=5)
    p = sub.add_parser("idle")
    p.add_argument("--method", default="copy", help="copy, cubic, dpid")
    p.add_argument("--wait", type=float, default=2.0, help="seconds idle before measuring")
    sub.add_parser("rlimit")
    args = parser.parse_args()
    {"speed": speed, "idle": idle, "rlimit": rlimit}[args.what](args)


if __name__ == "__main__":
    main()
