"""Several sizes from one decode against one run per size.

Makes (once, in --folder) --files photo-like JPEGs of 4000x3000 at quality
90, then, round by round and in turn, makes three sizes of each (--width
2048, 1024 and 256) with one vorelkan-resize run that decodes each file once
and with three runs, one per size, each decoding every file again. Prints
the wall time of both, with the one-minute load average at the start of
each round, and their medians.

    python benchmarks/cli_outputs.py [--files 12] [--workers 4] [--rounds 3]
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

WIDTHS = ("2048", "1024", "256")


def photos(folder: Path, count: int) -> list[Path]:
    from PIL import Image

    folder.mkdir(parents=True, exist_ok=True)
    y, x = np.ogrid[0:3000, 0:4000]
    made = []
    for index in range(count):
        path = folder / f"p{index:03}.jpg"
        if not path.exists():
            rng = np.random.default_rng(index)
            base = (np.sin(x / (90 + index)) + np.cos(y / 130)) * 60 + 128
            grain = rng.normal(0, 12, (3000, 4000, 1))
            rgb = np.clip(base[..., None] * np.array([1.0, 0.8, 0.6]) + grain, 0, 255).astype(np.uint8)
            Image.fromarray(rgb).save(path, quality=90)
        made.append(path)
    return made


def run(args: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "vorelkan_cli", *args], check=True, capture_output=True)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=12)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--folder", type=Path, default=Path(tempfile.gettempdir()) / "vorelkan-cli-outputs")
    options = parser.parse_args()
    source = options.folder / "in"
    photos(source, options.files)
    common = ["--workers", str(options.workers)]
    once, apart = [], []
    for round_number in range(options.rounds):
        load = os.getloadavg()[0]
        out = options.folder / "out"
        shutil.rmtree(out, ignore_errors=True)
        widths = [part for width in WIDTHS for part in ("--width", width)]
        once.append(run([str(source), "-o", str(out / "once"), *widths, *common]))
        apart.append(sum(run([str(source), "-o", str(out / width), "--width", width, *common])
                         for width in WIDTHS))
        print(f"round {round_number + 1}, load {load:.1f}: one run {once[-1]:.2f} s, "
              f"three runs {apart[-1]:.2f} s", flush=True)
    print(f"medians: one run of three sizes {statistics.median(once):.2f} s, "
          f"three runs {statistics.median(apart):.2f} s "
          f"({statistics.median(o / a for o, a in zip(once, apart)):.2f}x)")


if __name__ == "__main__":
    main()
