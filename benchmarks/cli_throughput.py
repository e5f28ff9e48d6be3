"""vorelkan-resize on a folder of 12-megapixel JPEGs, against vips, Pillow and ImageMagick.

Makes (once, in --folder) --files JPEGs of 4000x3000, photo-like: smooth
gradients, edges and fine texture, saved at quality 90. Each tool then
reduces them all to 1000 pixels wide, JPEG quality 95, with N processes for
each N of --workers, the tools taking turns, for --rounds rounds:

- default: vorelkan-resize --width 1000 (a JPEG reduced this much is
  decoded scaled down to no less than twice the output, then dpid);
- exact: vorelkan-resize --width 1000 --exact-decode (full decode, dpid);
- vips: vipsthumbnail on each file, one thread a process (VIPS_CONCURRENCY=1),
  under xargs -P N (Debian's libvips-tools);
- pillow: a Pillow script in N processes, full decode then LANCZOS;
- pillow-draft: the same with draft() to no less than twice the output
  first, as Image.thumbnail does;
- mogrify: ImageMagick's mogrify with -define jpeg:size (so that its JPEG
  decoder scales too), one thread a process (MAGICK_THREAD_LIMIT=1), under
  xargs -P N (Debian's imagemagick).

Each figure is the wall time for the whole folder, with the peak resident
memory of the largest single process of the run (the main process and the
workers, or each vips, mogrify or Pillow process), the CPU time of all of
them per file and their page faults per file. The load average is printed
with each round: on a shared machine, compare within a round, and prefer
the page faults, which do not depend on the load. The processor and the
kernel set the module picks on it are printed first.

    python benchmarks/cli_throughput.py [--files 50] [--workers 1,8] [--rounds 3]
        [--tools default,exact,...] [--before PYTHON]
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

WIDTH = 1000

PILLOW_SCRIPT = """
import sys
from multiprocessing import Pool
from pathlib import Path
from PIL import Image

source, target, workers, draft = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "draft"

def one(path):
    with Image.open(path) as image:
        height = max(1, round(image.height * 1000 / image.width))
        if draft:
            image.draft("RGB", (2 * 1000, 2 * height))
        image = image.convert("RGB")
        image.resize((1000, height), Image.Resampling.LANCZOS).save(target / path.name, quality=95)

if __name__ == "__main__":
    with Pool(workers) as pool:
        pool.map(one, sorted(source.glob("*.jpg")), chunksize=1)
"""

# Runs a command and reports, as JSON, its wall time, the CPU time of every
# process it waited for, and the largest resident size of any one of them
# (getrusage's children figure is the peak of the largest, not a sum).
MEASURE = """
import json, resource, subprocess, sys, time
start = time.perf_counter()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.perf_counter() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"wall": wall, "user": usage.ru_utime, "sys": usage.ru_stime, "peak_mb": usage.ru_maxrss / 1024,
                  "faults": usage.ru_minflt + usage.ru_majflt}))
"""


def processor() -> str:
    """The processor's name and the kernel set the module runs on it: the
    first of avx512, avx2 and baseline whose instructions it has."""
    name, flags = "unknown processor", set()
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and name == "unknown processor":
                    name = value.strip()
                elif key.strip() in ("flags", "Features") and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    best = "avx512" if {"avx2", "avx512f"} <= flags else "avx2" if "avx2" in flags else \
        "neon" if "asimd" in flags else "baseline"
    return f"{name}, {os.cpu_count()} CPUs, kernel set {best}"


def make_photos(folder: Path, count: int) -> None:
    from PIL import Image

    folder.mkdir(parents=True, exist_ok=True)
    rows, cols = np.mgrid[0:3000, 0:4000].astype(np.float32)
    for index in range(count):
        path = folder / f"photo{index:03}.jpg"
        if path.exists():
            continue
        rng = np.random.default_rng(index)
        phase = rng.random(3) * 6.28
        sky = np.stack([np.sin(rows / 700 + phase[c]) * 60 + cols / 40 for c in range(3)], axis=2)
        edges = ((np.sin(cols / 37 + phase[0]) * np.cos(rows / 53 + phase[1])) > 0.3) * 50
        texture = rng.normal(0, 12, (3000, 4000, 1)).astype(np.float32)
        pixels = np.clip(sky + edges[:, :, None] + texture + 90, 0, 255).astype(np.uint8)
        Image.fromarray(pixels).save(path, quality=90)


def commands(photos: Path, out: Path, workers: int, before: str | None = None) -> dict[str, list[str]]:
    n = str(workers)

    def tool(python: str) -> list[str]:
        return [python, "-m", "vorelkan_cli", str(photos), "-o", str(out), "--width", str(WIDTH),
                "--quality", "95", "--workers", n]

    found = {
        "default": tool(sys.executable),
        "exact": tool(sys.executable) + ["--exact-decode"],
        "pillow": [sys.executable, "-c", PILLOW_SCRIPT, str(photos), str(out), n, "full"],
        "pillow-draft": [sys.executable, "-c", PILLOW_SCRIPT, str(photos), str(out), n, "draft"],
    }
    if before is not None:
        found["default-before"] = tool(before)
        found["exact-before"] = tool(before) + ["--exact-decode"]
    if shutil.which("vipsthumbnail"):
        found["vips"] = ["sh", "-c", f'cd "{photos}" && ls *.jpg | VIPS_CONCURRENCY=1 xargs -P {n} -I{{}} '
                         f'vipsthumbnail {{}} --size {WIDTH}x -o "{out}/%s.jpg[Q=95]"']
    if shutil.which("mogrify"):
        per_process = max(1, -(-len(list(photos.glob("*.jpg"))) // workers))
        found["mogrify"] = ["sh", "-c", f'cd "{photos}" && ls *.jpg | MAGICK_THREAD_LIMIT=1 xargs -P {n} '
                            f'-n {per_process} mogrify -define jpeg:size={2 * WIDTH}x{2 * WIDTH} '
                            f'-resize {WIDTH}x -quality 95 -path "{out}"']
    return found


def measure(command: list[str], out: Path) -> dict[str, float]:
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    result = subprocess.run([sys.executable, "-c", MEASURE, *command], check=True, capture_output=True, text=True)
    figures: dict[str, float] = json.loads(result.stdout)
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=50)
    parser.add_argument("--workers", default="1,8", help="process counts, comma-separated")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tools", default=None, help="comma-separated subset of the tools")
    parser.add_argument("--before", metavar="PYTHON", default=None,
                        help="the interpreter of another installation (an earlier build), whose tool runs "
                             "as default-before and exact-before in the same rounds")
    parser.add_argument("--folder", type=Path, default=Path(tempfile.gettempdir()) / "vorelkan-cli-bench")
    args = parser.parse_args()
    if not shutil.which("vipsthumbnail"):
        print("vipsthumbnail not found (apt-get install libvips-tools): its figures are left out")
    if not shutil.which("mogrify"):
        print("mogrify not found (apt-get install imagemagick): its figures are left out")

    print(processor())
    photos = args.folder / f"photos{args.files}"
    make_photos(photos, args.files)
    out = args.folder / "out"
    counts = [int(n) for n in args.workers.split(",")]
    wanted = set(args.tools.split(",")) if args.tools else None
    results: dict[tuple[str, int], list[dict[str, float]]] = {}
    loads = []
    for round_number in range(args.rounds):
        load = os.getloadavg()[0]
        loads.append(load)
        print(f"round {round_number + 1}, load {load:.1f}:", flush=True)
        for workers in counts:
            line = [f"  {workers} processes:"]
            for name, command in commands(photos, out, workers, args.before).items():
                if wanted and name not in wanted:
                    continue
                figures = measure(command, out)
                results.setdefault((name, workers), []).append(figures)
                line.append(f"{name} {figures['wall']:.2f} s {figures['peak_mb']:.0f} MB")
            print("  ".join(line), flush=True)

    print(f"\n{args.files} JPEGs of 4000x3000 to {WIDTH} wide, {processor()}, {args.rounds} rounds, "
          f"load {min(loads):.1f}-{max(loads):.1f}")
    print(f"  {'tool':13} {'N':>2} {'median s':>9} {'range':>12} {'cpu s':>7} {'cpu ms/file':>11} "
          f"{'sys ms/file':>11} {'faults/file':>11} {'peak MB':>8}")
    for (name, workers), runs in results.items():
        walls = [run["wall"] for run in runs]
        cpu = statistics.median(run["user"] + run["sys"] for run in runs)
        system = statistics.median(run["sys"] for run in runs)
        faults = statistics.median(run["faults"] for run in runs)
        peak = max(run["peak_mb"] for run in runs)
        print(f"  {name:13} {workers:>2} {statistics.median(walls):9.2f} {min(walls):5.2f}-{max(walls):<6.2f}"
              f" {cpu:7.2f} {1000 * cpu / args.files:11.1f} {1000 * system / args.files:11.1f}"
              f" {faults / args.files:11.0f} {peak:8.0f}")

    def ratios(a: tuple[str, int], b: tuple[str, int]) -> str:
        if a not in results or b not in results:
            return "n/a"
        values = [x["wall"] / y["wall"] for x, y in zip(results[a], results[b])]
        return f"median {statistics.median(values):.2f}x, range {min(values):.2f}-{max(values):.2f}x"

    top, one = max(counts), min(counts)
    print(f"\n  per round, at {top} processes:")
    print(f"    default / vips time:            {ratios(('default', top), ('vips', top))}")
    if ("default", top) in results and ("vips", top) in results:
        mine = max(run["peak_mb"] for run in results["default", top])
        theirs = max(run["peak_mb"] for run in results["vips", top])
        print(f"    default / vips peak process:    {mine / theirs:.2f}x ({mine:.0f} MB against {theirs:.0f} MB)")
    print(f"    exact / pillow (full) time:     {ratios(('exact', top), ('pillow', top))}")
    if args.before is not None:
        for name in ("default", "exact"):
            for workers in sorted(set(counts)):
                print(f"    {name} / before, {workers} processes: "
                      f"{ratios((name, workers), (name + '-before', workers))}")
    if top != one:
        for name in ("default", "exact", "default-before", "exact-before", "vips", "pillow"):
            print(f"    {name} speed-up {one} to {top}: "
                  f"{ratios((name, one), (name, top)).replace('x', '') if (name, one) in results else 'n/a'}")
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
