"""How many uint8 values of x2, x3 and x4 super-resolution pairs differ from
MATLAB's imresize, for each rounding vorelkan_pairs offers.

The reference is MATLAB's documented bicubic (tests/imresize_float64.py) in
float64: on a uint8 image MATLAB rounds (half away from zero) to uint8 after
each one-axis pass, the axis with the smaller scale first, rows on a tie.
Against it stand resize_rounded_per_pass (the same rounding, in float32) and
resize_rounded_once (one rounding at the end). The once-rounded result is
also compared with the float64 result rounded once, its own exact form.

Each photo of scikit-image that is bundled with it (no download) is
mod-cropped for each scale and reduced by it. Needs scikit-image.

    python benchmarks/pairs_vs_matlab.py
"""
from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

import vorelkan_pairs

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from imresize_float64 import resampling_matrix  # noqa: E402

PHOTOS = ("astronaut", "camera", "coffee", "chelsea", "rocket", "immunohistochemistry",
          "hubble_deep_field", "retina", "page", "moon", "text")
SCALES = (2, 3, 4)


def rounded(values: np.ndarray) -> np.ndarray:
    return np.clip(np.floor(values + 0.5), 0, 255)


def matlab(image: np.ndarray, h: int, w: int, per_pass: bool) -> np.ndarray:
    x = image.astype(np.float64)

    def rows(v: np.ndarray) -> np.ndarray:
        return np.tensordot(resampling_matrix(v.shape[0], h), v, axes=(1, 0))

    def columns(v: np.ndarray) -> np.ndarray:
        moved = np.tensordot(v, resampling_matrix(v.shape[1], w), axes=(1, 1))
        return moved if v.ndim == 2 else moved.transpose(0, 2, 1)

    rows_first = h * image.shape[1] <= w * image.shape[0]
    for step in (rows, columns) if rows_first else (columns, rows):
        x = step(x)
        if per_pass:
            x = rounded(x)
    return rounded(x).astype(np.uint8)


def main() -> None:
    from skimage import data

    totals = {"values": 0, "per_pass": 0, "once": 0, "once_exact": 0, "worst": 0}
    print(f"{'photo':22} {'scale':>5} {'values':>9} {'per pass':>9} {'once':>9} {'once vs exact once':>19}")
    for name in PHOTOS:
        photo = getattr(data, name)()
        for scale in SCALES:
            high = vorelkan_pairs.mod_crop(photo, scale)
            h, w = high.shape[0] // scale, high.shape[1] // scale
            reference = matlab(high, h, w, per_pass=True)
            per_pass = vorelkan_pairs.resize_rounded_per_pass(high, h, w)
            once = vorelkan_pairs.resize_rounded_once(high, h, w)
            counts = {"values": reference.size,
                      "per_pass": int(np.count_nonzero(per_pass != reference)),
                      "once": int(np.count_nonzero(once != reference)),
                      "once_exact": int(np.count_nonzero(once != matlab(high, h, w, per_pass=False)))}
            totals["worst"] = max(totals["worst"], int(np.abs(per_pass.astype(int) - reference).max()))
            for key, value in counts.items():
                totals[key] += value
            print(f"{name:22} {'x' + str(scale):>5} {counts['values']:9} {counts['per_pass']:9} "
                  f"{counts['once']:9} {counts['once_exact']:19}")
    share = {key: totals[key] / totals["values"] for key in ("per_pass", "once", "once_exact")}
    print(f"{'all':22} {'':>5} {totals['values']:9} {totals['per_pass']:9} {totals['once']:9} "
          f"{totals['once_exact']:19}")
    print(f"differing: per pass {share['per_pass']:.5%}, once {share['once']:.3%} of the values "
          f"against MATLAB's per-pass rounding; once against the exact once-rounded {share['once_exact']:.5%}; "
          f"largest per-pass difference {totals['worst']}")


if __name__ == "__main__":
    main()
