"""vorelkan against what users would otherwise pick, on one core.

Prints one table: a row per workload, the median time of each contender over
at least five runs, and the ratios that matter.  Everything runs in this one
process on this one machine, except the peak-memory rows, which each need a
fresh interpreter.

Each row also shows how far it is from what bounds it: a large row's time as
a multiple of the "copy" column (the input copied into fresh memory, which
every call makes first, measured in the same rounds), a small row's as a
multiple of OpenCV's; and the target for that ratio where there is one.

    python benchmarks/compare.py [--runs N] [--skip-float64] [--only SECTIONS]
"""
import argparse
import os
import random

# One core for every contender, BLAS included (set before NumPy loads).
for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import textwrap  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import vorelkan  # noqa: E402

try:
    import cv2

    cv2.setNumThreads(1)
except ImportError:  # pragma: no cover - reported in the table
    cv2 = None
try:
    from PIL import Image
except ImportError:  # pragma: no cover
    Image = None

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from imresize_float64 import imresize_bicubic  # noqa: E402
from thread_rate import calls_per_second  # noqa: E402


def median_ms(call, runs):
    return medians_ms([call], runs)[0]


def round_times_ms(calls, runs):
    """Each call's times in milliseconds, one per round (None stays None),
    the calls taking turns in every round: on a shared machine the speed
    drifts from second to second, and taking turns gives every contender the
    same mix of slow and quick moments, so their ratios hold still.  The
    order of the turns is shuffled afresh every round (the same shuffles on
    every run), so that no contender always follows the same one: what a
    contender leaves in the caches and the clock's state costs the next."""
    live = [call for call in calls if call is not None]
    for call in live:
        call()  # warm-up: first-touch of caches and lazily loaded code
    times = {id(call): [] for call in live}
    order = random.Random(len(live) * 1000 + runs)
    for _ in range(runs):
        turns = list(live)
        order.shuffle(turns)
        for call in turns:
            start = time.perf_counter()
            call()
            times[id(call)].append((time.perf_counter() - start) * 1e3)
    return [None if call is None else times[id(call)] for call in calls]


def medians_ms(calls, runs):
    """Median time of each call (None stays None), taking turns as
    round_times_ms says."""
    return [None if t is None else statistics.median(t) for t in round_times_ms(calls, runs)]


def pillow_cubic(image, h, w):
    channels = [image] if image.ndim == 2 else [image[:, :, c] for c in range(image.shape[2])]
    out = [np.asarray(Image.fromarray(np.ascontiguousarray(c), mode="F").resize((w, h), Image.BICUBIC))
           for c in channels]
    return out[0] if image.ndim == 2 else np.stack(out, axis=2)


def image(rows, cols, channels=3, seed=0):
    shape = (rows, cols) if channels == 1 else (rows, cols, channels)
    return np.random.default_rng(seed).random(shape, dtype=np.float32)


def fmt(value, digits=1):
    return f"{'—':>9}" if value is None else f"{value:9.{digits}f}"


def ratio(a, b):
    return "—" if a is None or b is None else f"{a / b:5.2f}×"


# Targets for the ratio each row is held to: to the copy floor for the large
# rows, to OpenCV for the small ones (INTER_CUBIC for the bicubic, INTER_AREA
# for the downscaler).  None: no target.
COPY_TARGETS = {
    "cubic 3840×2160×3 → 1920×1080": 1.4,
    "dpid l=0   3840×2160×3 → 1920×1080": 1.4,
    "dpid l=0.5 3840×2160×3 → 1920×1080": 1.8,
    "dpid l=1   3840×2160 grey → 960×540": 2.0,
}
OPENCV_TARGETS = {
    "cubic 256×256×3 → 128×128": 1.5,
    "cubic 512×512×3 → 224×224": 2.0,
    "dpid l=0.5 512×512×3 → 224×224": 2.0,
}


def target(measured, bound, limit):
    """The target as "≤ 1.4×", marked met or missed by this run's ratio."""
    if limit is None:
        return "—"
    if measured is None or bound is None:
        return f"≤ {limit:.1f}×"
    return f"≤ {limit:.1f}× {'met' if measured / bound <= limit else 'missed'}"


def timing_rows(runs, skip_float64):
    uhd, fhd = image(2160, 3840), image(1080, 1920)
    grey = image(2160, 3840, channels=1)
    cubic = [
        ("1 cubic 3840×2160×3 → 1920×1080", uhd, 1080, 1920),
        ("2 cubic 3840×2160×3 → 1037×583", uhd, 583, 1037),
        ("3 cubic 1920×1080×3 → 3840×2160", fhd, 2160, 3840),
    ]
    dpid = [
        ("4 dpid l=0   3840×2160×3 → 1920×1080", uhd, 1080, 1920, 0.0),
        ("5 dpid l=0.5 3840×2160×3 → 1920×1080", uhd, 1080, 1920, 0.5),
        ("6 dpid l=1   3840×2160 grey → 960×540", grey, 540, 960, 1.0),
    ]
    # "copy": a plain copy of the input into fresh memory, which every call
    # of ours makes (under the interpreter lock) before it computes; its
    # ratio to OpenCV is the least that our ratio can be on this machine.
    print(f"{'workload':40} {'vorelkan':>9} {'Pillow F':>9} {'OpenCV':>9} {'f64 NumPy':>9}"
          f" {'copy':>9}  {'vk/OpenCV':>9} {'Pillow/vk':>9} {'copy/OpenCV':>11}"
          f" {'vk/copy':>8}  {'target (vk/copy)':16}")
    for name, src, h, w in cubic:
        vk, pil, cv, copy = medians_ms([
            lambda: vorelkan.cubic_resize(src, h, w),
            (lambda: pillow_cubic(src, h, w)) if Image else None,
            (lambda: cv2.resize(src, (w, h), interpolation=cv2.INTER_CUBIC)) if cv2 else None,
            src.copy,
        ], runs)
        f64 = None if skip_float64 else median_ms(lambda: imresize_bicubic(src, h, w), max(1, runs // 5))
        limit = COPY_TARGETS.get(name[2:])
        print(f"{name:40} {fmt(vk)} {fmt(pil)} {fmt(cv)} {fmt(f64)} {fmt(copy)}  {ratio(vk, cv):>9}"
              f" {ratio(pil, vk):>9} {ratio(copy, cv):>11} {ratio(vk, copy):>8}  {target(vk, copy, limit)}")
    for name, src, h, w, l in dpid:
        vk, cv, copy = medians_ms([
            lambda: vorelkan.dpid_resize(src, h, w, l),
            (lambda: cv2.resize(src, (w, h), interpolation=cv2.INTER_AREA)) if cv2 else None,
            src.copy,
        ], runs)
        limit = COPY_TARGETS.get(name[2:])
        print(f"{name:40} {fmt(vk)} {fmt(None)} {fmt(cv)} {fmt(None)} {fmt(copy)}  {ratio(vk, cv):>9}"
              f" {'—':>9} {ratio(copy, cv):>11} {ratio(vk, copy):>8}  {target(vk, copy, limit)}")


def small_rows(runs):
    """Sizes that dataset and thumbnail jobs run by the thousand, where a
    call's fixed costs (tables, plans, buffers) weigh as much as its
    arithmetic."""
    print(f"\n9 dataset and thumbnail sizes (ms, median of {runs * 10} runs)")
    print(f"  {'workload':38} {'vorelkan':>9} {'Pillow F':>9} {'OpenCV':>9}  {'vk/OpenCV':>9}"
          f"  {'target (vk/OpenCV)':18}")
    for h_in, w_in, h, w in [(256, 256, 128, 128), (512, 512, 224, 224), (1024, 1024, 256, 256)]:
        src = image(h_in, w_in, seed=h_in)
        vk, pil, cv = medians_ms([
            lambda: vorelkan.cubic_resize(src, h, w),
            (lambda: pillow_cubic(src, h, w)) if Image else None,
            (lambda: cv2.resize(src, (w, h), interpolation=cv2.INTER_CUBIC)) if cv2 else None,
        ], runs * 10)
        name = f"cubic {w_in}×{h_in}×3 → {w}×{h}"
        print(f"  {name:38} {fmt(vk, 2)} {fmt(pil, 2)} {fmt(cv, 2)}  {ratio(vk, cv):>9}"
              f"  {target(vk, cv, OPENCV_TARGETS.get(name))}")
        vk, cv = medians_ms([
            lambda: vorelkan.dpid_resize(src, h, w, 0.5),
            (lambda: cv2.resize(src, (w, h), interpolation=cv2.INTER_AREA)) if cv2 else None,
        ], runs * 10)
        name = f"dpid l=0.5 {w_in}×{h_in}×3 → {w}×{h}"
        print(f"  {name:38} {fmt(vk, 2)} {fmt(None)} {fmt(cv, 2)}  {ratio(vk, cv):>9}"
              f"  {target(vk, cv, OPENCV_TARGETS.get(name))}")


def throughput(call, threads, calls_per_thread):
    images = [image(1080, 1920, seed=s) for s in range(threads)]
    return calls_per_second(call, images, calls_per_thread)


def threading_rows():
    print(f"\n7 throughput, each thread resizing its own 1920×1080×3 image (calls/s); "
          f"os.cpu_count() = {os.cpu_count()}, usable cores = {len(os.sched_getaffinity(0))}")
    # Two references that run without the interpreter lock as well: how far
    # this machine lets a resize that reads the image once scale, and how
    # far a plain copy of the image into fresh memory (what each of our
    # calls makes before it computes) does.
    references = [("copy alone (NumPy)", lambda a: a.copy())]
    if cv2 is not None:
        references.insert(0, ("OpenCV INTER_CUBIC", lambda a: cv2.resize(
            a, (960, 540), interpolation=cv2.INTER_CUBIC)))
    for name, call in [
        ("cubic → 960×540", lambda a: vorelkan.cubic_resize(a, 540, 960)),
        ("dpid l=0 → 960×540", lambda a: vorelkan.dpid_resize(a, 540, 960, 0.0)),
        *references,
    ]:
        base = None
        cells = []
        for threads in (1, 2, 4):
            # A shared machine's speed drifts: the median of three runs of
            # 16 calls per thread, so that one slow second moves no figure.
            rate = statistics.median(throughput(call, threads, 16) for _ in range(3))
            base = base or rate
            cells.append(f"{threads} thr {rate:7.1f} ({rate / base:4.2f}×)")
        print(f"  {name:22} " + "   ".join(cells))


# VmHWM, not ru_maxrss: the latter carries the parent's peak across exec.
PEAK_SCRIPT = """
import numpy as np, vorelkan
def peak_bytes():
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024
before = peak_bytes()
src = np.random.default_rng(0).random((2160, 3840, 3), dtype=np.float32)
{call}
print((peak_bytes() - before) / src.nbytes)
"""


def memory_rows():
    print("\n8 peak resident memory of one call, fresh process, as a multiple of the input (input counted)")
    for name, call in [
        ("cubic 3840×2160×3 → 1920×1080", "out = vorelkan.cubic_resize(src, 1080, 1920)"),
        ("dpid l=0 3840×2160×3 → 1920×1080", "out = vorelkan.dpid_resize(src, 1080, 1920, 0.0)"),
    ]:
        code = textwrap.dedent(PEAK_SCRIPT.format(call=call))
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        print(f"  {name:34} {float(result.stdout):5.2f}× input")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--skip-float64", action="store_true", help="skip the slow float64 NumPy rendition")
    parser.add_argument("--only", default="large,threads,small,memory",
                        help="comma-separated sections to run (default: all of large,threads,small,memory)")
    args = parser.parse_args()
    sections = set(args.only.split(","))
    print(f"NumPy {np.__version__}, OpenCV {cv2.__version__ if cv2 else 'missing'}, "
          f"Pillow {Image.__version__ if Image else 'missing'}; median of {max(args.runs, 5)} runs, ms")
    if "large" in sections:
        timing_rows(max(args.runs, 5), args.skip_float64)
    if "threads" in sections:
        threading_rows()
    if "small" in sections:
        small_rows(max(args.runs, 5))
    if "memory" in sections:
        memory_rows()


if __name__ == "__main__":
    main()
