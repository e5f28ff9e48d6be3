"""This tree against an earlier build of it and against the peers, in the
same interleaved rounds, on one core.

Both builds are timed through the shim of benchmarks/native/ab_shim.cpp
(built from each tree, loaded with ctypes), which needs no installed build
of the earlier tree (benchmarks/dpid_bytes.py loads two installed builds of
the module itself, each from its own file): the shim's whole call follows the
module's flow in that tree (the intake buffer prefaulted, the caller's
array copied, then resized; or, where the tree's module reads the input in
place of the copy, the result's memory made ready and the input read).
The installed module and the peers take their turns in the same rounds.

For each workload: every contender's median and range (milliseconds), and
its time over this tree's in the same round (median and quartiles of those
ratios; above 1 means this tree is faster).  The share of the shims' calls
that the module spends with the interpreter lock held (the copy, or the
in-place read) is printed too.  With --memory, each build's peak resident memory of one call, in a
fresh process, as a multiple of the input (the input counted).

    python benchmarks/versus.py [--before REV] [--rounds N] [--set avx2|best|baseline]
                                [--only WORDS] [--memory]

The builds go to build/versus/ (the earlier one from `git archive REV`, with
this tree's shim source, so that both builds time the same way).
"""
import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import textwrap
from pathlib import Path

# One thread for every peer (set before they load).
for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "VIPS_CONCURRENCY"):
    os.environ.setdefault(variable, "1")

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare import cv2, Image, image, pillow_cubic, round_times_ms  # noqa: E402

import numpy as np  # noqa: E402

import vorelkan  # noqa: E402

try:
    import pyvips

    pyvips.cache_set_max(0)
except (ImportError, OSError):  # pragma: no cover - reported in the table
    pyvips = None
try:
    import torch
    import torch.nn.functional as torch_functional

    torch.set_num_threads(1)
except ImportError:  # pragma: no cover
    torch = None

ROOT = Path(__file__).resolve().parent.parent
SHIM_SOURCE = ROOT / "benchmarks" / "native" / "ab_shim.cpp"
LEVELS = {"baseline": 0, "avx2": 1, "avx512": 2, "best": -1}

# (name, function, rows, cols, channels, h, w, l); l is None for the bicubic.
WORKLOADS = [
    ("cubic 3840×2160×3 → 1920×1080", "cubic", 2160, 3840, 3, 1080, 1920, None),
    ("cubic 3840×2160×3 → 1037×583", "cubic", 2160, 3840, 3, 583, 1037, None),
    ("cubic 1024×1024×3 → 448×448", "cubic", 1024, 1024, 3, 448, 448, None),
    ("cubic 512×512×3 → 224×224", "cubic", 512, 512, 3, 224, 224, None),
    ("cubic 256×256×3 → 112×112", "cubic", 256, 256, 3, 112, 112, None),
    ("cubic 1920×1080×3 → 3840×2160", "cubic", 1080, 1920, 3, 2160, 3840, None),
    ("dpid l=0 3840×2160×3 → 1920×1080", "dpid", 2160, 3840, 3, 1080, 1920, 0.0),
    ("dpid l=0 2048×2048×3 → 1024×1024", "dpid", 2048, 2048, 3, 1024, 1024, 0.0),
    ("dpid l=0 512×512×3 → 256×256", "dpid", 512, 512, 3, 256, 256, 0.0),
    ("dpid l=0.5 3840×2160×3 → 1920×1080", "dpid", 2160, 3840, 3, 1080, 1920, 0.5),
]


def build_shim(source, build):
    """The shim of the tree at `source`, built in `build`; its path."""
    subprocess.run(["cmake", "-S", source, "-B", build, "-DVORELKAN_BUILD_MODULE=OFF",
                    "-DVORELKAN_BUILD_TOOLS=ON", "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "ab_shim", "--parallel", "6"],
                   check=True, stdout=subprocess.DEVNULL)
    return Path(build) / "ab_shim.so"


def earlier_tree(rev):
    """The tree of `rev` under build/versus/, with this tree's shim source."""
    sha = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", rev], check=True,
                         capture_output=True, text=True).stdout.strip()
    tree = ROOT / "build" / "versus" / sha / "src"
    if not tree.exists():
        tree.mkdir(parents=True)
        archive = subprocess.run(["git", "-C", ROOT, "archive", sha], check=True, capture_output=True)
        subprocess.run(["tar", "-x", "-C", tree], input=archive.stdout, check=True)
    shutil.copy(SHIM_SOURCE, tree / "benchmarks" / "native" / "ab_shim.cpp")
    return sha, tree


class Shim:
    """One build's whole calls, through ctypes."""

    def __init__(self, path, level):
        self.lib = ctypes.CDLL(str(path))
        self.level = level
        ulong = ctypes.c_ulong
        self.lib.call_cubic.argtypes = [ctypes.c_void_p] + [ulong] * 5 + [ctypes.c_int,
                                                                           ctypes.POINTER(ctypes.c_double)]
        self.lib.call_dpid.argtypes = [ctypes.c_void_p] + [ulong] * 5 + [
            ctypes.c_int, ctypes.c_float, ctypes.POINTER(ctypes.c_double)]
        self.lib.kernel_set_name.restype = ctypes.c_char_p
        self.locked = []

    def set_name(self):
        return self.lib.kernel_set_name(self.level).decode()

    def call(self, function, src, h, w, l):
        rows, cols = src.shape[:2]
        chans = 1 if src.ndim == 2 else src.shape[2]
        copy = ctypes.c_double()
        if function == "cubic":
            self.lib.call_cubic(src.ctypes.data, rows, cols, chans, h, w, self.level, ctypes.byref(copy))
        else:
            self.lib.call_dpid(src.ctypes.data, rows, cols, chans, h, w, self.level, l, ctypes.byref(copy))
        self.locked.append(copy.value)


def peers(function, src, h, w, l):
    """The peers of a workload: (name, call or None where it is missing).
    Same work, or the nearest: the antialiased bicubic (Pillow's "F",
    pyvips' reduce with the cubic kernel, torch's antialiased bicubic) and,
    beside them, OpenCV's 4-tap INTER_CUBIC; the box mean for l = 0."""
    tensor = torch_tensor(src)
    if function == "cubic":
        vips_in = vips_image(src)
        return [
            ("OpenCV INTER_CUBIC",
             present(cv2, lambda: cv2.resize(src, (w, h), interpolation=cv2.INTER_CUBIC))),
            ("Pillow F", present(Image, lambda: pillow_cubic(src, h, w))),
            ("pyvips cubic", present(vips_in, lambda: vips_resize(vips_in, src, h, w, "cubic"))),
            ("torch bicubic aa", present(torch, lambda: torch_resize(tensor, h, w, "bicubic"))),
        ]
    rows = [("OpenCV INTER_AREA",
             present(cv2, lambda: cv2.resize(src, (w, h), interpolation=cv2.INTER_AREA)))]
    if l == 0:
        rows.append(("torch area", present(torch, lambda: torch_resize(tensor, h, w, "area"))))
    return rows


def present(library, call):
    return None if library is None else call


def vips_image(src):
    if pyvips is None:
        return None
    rows, cols = src.shape[:2]
    bands = 1 if src.ndim == 2 else src.shape[2]
    return pyvips.Image.new_from_memory(np.ascontiguousarray(src).data, cols, rows, bands, "float")


def vips_resize(vips_in, src, h, w, kernel):
    rows, cols = src.shape[:2]
    out = vips_in.resize(w / cols, vscale=h / rows, kernel=kernel)
    return out.write_to_memory()


def torch_tensor(src):
    """The image as torch holds one, (1, channels, rows, cols) and
    contiguous, made before the timing as a torch user would have it."""
    if torch is None:
        return None
    tensor = torch.from_numpy(src)
    tensor = tensor[None, None] if src.ndim == 2 else tensor.permute(2, 0, 1)[None]
    return tensor.contiguous()


def torch_resize(tensor, h, w, mode):
    if mode == "area":
        return torch_functional.interpolate(tensor, size=(h, w), mode="area").numpy()
    return torch_functional.interpolate(tensor, size=(h, w), mode=mode, antialias=True,
                                        align_corners=False).numpy()


def quartiles(values):
    ordered = sorted(values)
    if len(ordered) < 4:
        return ordered[0], ordered[-1]
    q = statistics.quantiles(ordered, n=4)
    return q[0], q[2]


# A call on an input below this many pixels takes a millisecond or so,
# where one slow moment of the machine's swings weighs on a few rounds:
# such workloads run SMALL_ROUNDS times the rounds, which costs little.
SMALL_PIXELS = 1 << 20
SMALL_ROUNDS = 10


def run_workload(entry, before, after, rounds):
    name, function, rows, cols, chans, h, w, l = entry
    if rows * cols < SMALL_PIXELS:
        rounds *= SMALL_ROUNDS
    src = image(rows, cols, chans)
    module = ((lambda: vorelkan.cubic_resize(src, h, w)) if function == "cubic"
              else (lambda: vorelkan.dpid_resize(src, h, w, l)))
    contenders = [
        ("this tree (shim)", lambda: after.call(function, src, h, w, l)),
        ("before (shim)", lambda: before.call(function, src, h, w, l)),
        ("vorelkan module (installed)", module),
        *peers(function, src, h, w, l),
    ]
    before.locked.clear()
    after.locked.clear()
    load_start = os.getloadavg()[0]
    times = round_times_ms([call for _, call in contenders], rounds)
    ours = times[0]
    print(f"\n{name} ({rounds} rounds, load average {load_start:.1f} at the start,"
          f" {os.getloadavg()[0]:.1f} at the end)")
    print(f"  {'contender':30} {'median':>8} {'range':>17}   {'÷ this tree, median (quartiles)':32}")
    for (label, _), t in zip(contenders, times):
        if t is None:
            print(f"  {label:30} {'missing':>8}")
            continue
        ratios = [a / b for a, b in zip(t, ours)]
        lo, hi = quartiles(ratios)
        print(f"  {label:30} {statistics.median(t):8.2f} {min(t):8.2f}–{max(t):8.2f}"
              f"   {statistics.median(ratios):5.2f}× ({lo:.2f}–{hi:.2f})")
    for label, shim in (("this tree", after), ("before", before)):
        locked = shim.locked[1:]  # without the warm-up
        print(f"  lock held (copy or in-place read), {label}: median {statistics.median(locked):.2f} ms,"
              f" {min(locked):.2f}–{max(locked):.2f}")


# One call in a fresh process; VmHWM, not ru_maxrss, which carries the
# parent's peak across exec.
PEAK_SCRIPT = """
import ctypes, numpy as np
def peak():
    with open("/proc/self/status") as status:
        return int(next(l for l in status if l.startswith("VmHWM:")).split()[1]) * 1024
lib = ctypes.CDLL({shim!r})
src = np.random.default_rng(0).random({shape!r}, dtype=np.float32)
start = peak()
copy = ctypes.c_double()
u = ctypes.c_ulong
if {l!r} is None:
    lib.call_cubic(ctypes.c_void_p(src.ctypes.data), u({rows}), u({cols}), u({chans}), u({h}), u({w}),
                   {level}, ctypes.byref(copy))
else:
    lib.call_dpid(ctypes.c_void_p(src.ctypes.data), u({rows}), u({cols}), u({chans}), u({h}), u({w}),
                  {level}, ctypes.c_float({l!r}), ctypes.byref(copy))
print((peak() - start + src.nbytes) / src.nbytes)
"""


def peak_memory(shim_path, entry, level):
    _, _, rows, cols, chans, h, w, l = entry
    shape = (rows, cols) if chans == 1 else (rows, cols, chans)
    code = textwrap.dedent(PEAK_SCRIPT.format(shim=str(shim_path), shape=shape, rows=rows, cols=cols,
                                              chans=chans, h=h, w=w, l=l, level=level))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", default="main", help="the earlier revision (default: main)")
    parser.add_argument("--rounds", type=int, default=15,
                        help=f"rounds per workload ({SMALL_ROUNDS} times as many below"
                             f" {SMALL_PIXELS} input pixels)")
    parser.add_argument("--set", default="avx2", choices=sorted(LEVELS),
                        help="the kernel set of both shims (the module always runs the best one)")
    parser.add_argument("--only", default="cubic,dpid",
                        help="comma-separated words: the workloads whose names hold one"
                             " (cubic, dpid, 512, l=0.5 ...)")
    parser.add_argument("--memory", action="store_true", help="also the peak memory of one call")
    args = parser.parse_args()

    sha, tree = earlier_tree(args.before)
    before_path = build_shim(tree, ROOT / "build" / "versus" / sha / "build")
    after_path = build_shim(ROOT, ROOT / "build" / "versus" / "worktree")
    level = LEVELS[args.set]
    before, after = Shim(before_path, level), Shim(after_path, level)
    load = os.getloadavg()
    print(f"before: {args.before} ({sha}); kernel set {after.set_name()} (best here:"
          f" {Shim(after_path, -1).set_name()}); {os.cpu_count()} cores, load average"
          f" {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print(f"NumPy {np.__version__}, OpenCV {cv2.__version__ if cv2 else 'missing'}, "
          f"Pillow {Image.__version__ if Image else 'missing'}, "
          f"pyvips {pyvips.__version__ if pyvips else 'missing'}, "
          f"torch {torch.__version__ if torch else 'missing'}; {args.rounds} rounds (or more, as each says), one thread each, ms")
    words = args.only.split(",")
    chosen = [entry for entry in WORKLOADS if any(word in entry[0] for word in words)]
    for entry in chosen:
        run_workload(entry, before, after, args.rounds)
    if args.memory:
        print("\npeak resident memory of one call, fresh process, × the input (input counted)")
        for entry in chosen:
            print(f"  {entry[0]:38} this tree {peak_memory(after_path, entry, level):5.2f}×"
                  f"   before {peak_memory(before_path, entry, level):5.2f}×")
    print(f"\nload average at the end: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
