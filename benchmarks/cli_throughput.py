"""vorelkan-resize on a folder of 12-megapixel JPEGs, against Pillow and vips.

Makes (once, in --folder) --files JPEGs of 4000x3000, photo-like: smooth
gradients, edges and fine texture, saved at quality 90. Each tool then
reduces them all to 1000 pixels wide, JPEG quality 95, with --workers
workers, in turn, for --rounds rounds:

- exact: vorelkan-resize --width 1000 (full decode, dpid), N processes;
- pillow: Pillow's full decode, then resize with LANCZOS, N threads;
- fast: vorelkan-resize --width 1000 --fast-decode (JPEG DCT scaling to no
  less than twice the output, then dpid), N processes;
- vips: `vips thumbnail` run on each file by xargs -P N (Debian's
  libvips-tools), which also lets the JPEG decoder shrink.

Each figure is wall time for the whole folder; the pairs (exact, pillow)
and (fast, vips) are run alternately so that the load of a shared machine
falls on both alike, and the load average is printed with each round.

    python benchmarks/cli_throughput.py [--files 30] [--workers 8] [--rounds 3]
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

PILLOW_SCRIPT = """
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from PIL import Image

source, target, workers = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3])

def one(path):
    with Image.open(path) as image:
        image = image.convert("RGB")
        height = max(1, round(image.height * 1000 / image.width))
        image.resize((1000, height), Image.Resampling.LANCZOS).save(target / path.name, quality=95)

with ThreadPoolExecutor(workers) as pool:
    list(pool.map(one, sorted(source.glob("*.jpg"))))
"""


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


def timed(command: list[str], out: Path) -> float:
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=30)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--folder", type=Path, default=Path(tempfile.gettempdir()) / "vorelkan-cli-bench")
    args = parser.parse_args()

    photos = args.folder / f"photos{args.files}"
    make_photos(photos, args.files)
    out = args.folder / "out"
    n = str(args.workers)
    tool = [sys.executable, "-m", "vorelkan_cli", str(photos), "-o", str(out), "--width", "1000",
            "--workers", n]
    commands = {
        "exact": tool,
        "pillow": [sys.executable, "-c", PILLOW_SCRIPT, str(photos), str(out), n],
        "fast": tool + ["--fast-decode"],
    }
    vips = shutil.which("vips")
    if vips:
        commands["vips"] = ["sh", "-c", f'cd "{photos}" && ls *.jpg | xargs -P {n} -I{{}} '
                            f'{vips} thumbnail {{}} "{out}/{{}}[Q=95]" 1000']
    else:
        print("vips not found (apt-get install libvips-tools): the vips figures are left out")

    times: dict[str, list[float]] = {name: [] for name in commands}
    for round_number in range(args.rounds):
        load = os.getloadavg()[0]
        line = [f"round {round_number + 1}, load {load:.1f}:"]
        for name, command in commands.items():
            elapsed = timed(command, out)
            times[name].append(elapsed)
            line.append(f"{name} {elapsed:.2f} s")
        print("  ".join(line), flush=True)

    print(f"\n{args.files} JPEGs of 4000x3000 to 1000 wide, {args.workers} workers, "
          f"{os.cpu_count()} CPUs, {args.rounds} rounds")
    for name, values in times.items():
        print(f"  {name:7} median {statistics.median(values):6.2f} s  range {min(values):.2f}-{max(values):.2f} s"
              f"  ({args.files / statistics.median(values):.1f} images/s)")
    for mine, theirs in (("exact", "pillow"), ("fast", "vips")):
        if mine in times and theirs in times:
            ratios = [a / b for a, b in zip(times[mine], times[theirs])]
            print(f"  {mine} / {theirs}: median {statistics.median(ratios):.2f}x, "
                  f"range {min(ratios):.2f}-{max(ratios):.2f}x (per round)")
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
