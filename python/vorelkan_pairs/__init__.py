"""Super-resolution pairs the MATLAB way, with vorelkan's bicubic resize.

A pair is a high-resolution image cropped to a multiple of the scale
(`mod_crop`) and its bicubic reduction, as MATLAB's ``imresize`` makes it.
On integer images MATLAB rounds to the image's type after each one-axis
pass, the axis with the smaller scale first (rows first on a tie):
`resize_rounded_per_pass` does that. `resize_rounded_once` rounds once, at
the end, which is closer to the exact result and is what ``vorelkan-resize``
does by default. Both take and return uint8 or uint16 arrays of shape
(H, W) or (H, W, C), and give the same bits as ``vorelkan-resize --method
cubic`` with ``--rounding end`` and ``--rounding passes``.
"""

from __future__ import annotations

from fractions import Fraction
from typing import Callable, TypeVar

import numpy as np
import numpy.typing as npt

import vorelkan

__all__ = ["mod_crop", "resize_rounded_once", "resize_rounded_per_pass", "round_each_pass"]

Samples = TypeVar("Samples", np.uint8, np.uint16)


def mod_crop(image: npt.NDArray[Samples], scale: int | Fraction) -> npt.NDArray[Samples]:
    """The top-left part of `image` whose sides are multiples of `scale`'s
    denominator (of `scale` itself for a whole number such as 4, the
    reduction factor), so that reducing by it lands on whole pixels. A view,
    as MATLAB's ``im(1:end-mod(end,s), ...)``."""
    value = Fraction(scale)
    divisor = value.numerator if value.denominator == 1 else value.denominator
    if divisor < 1:
        raise ValueError(f"the scale must be positive: {scale!r}")
    height, width = image.shape[:2]
    return image[: height - height % divisor, : width - width % divisor]


def resize_rounded_once(image: npt.NDArray[Samples], h: int, w: int) -> npt.NDArray[Samples]:
    """Bicubic resize to h x w, rounded to the image's type once, at the end."""
    top = _top(image)
    return _per_channel(image, lambda plane: vorelkan.cubic_resize(plane, h, w), top)


def resize_rounded_per_pass(image: npt.NDArray[Samples], h: int, w: int) -> npt.NDArray[Samples]:
    """Bicubic resize to h x w, rounded to the image's type after each
    one-axis pass, as MATLAB's ``imresize`` does on integer images (half
    up; `resize_rounded_once` rounds half to even, as the tool's results)."""
    top = _top(image)
    return _per_channel(image, lambda plane: round_each_pass(plane, h, w, top), top)


def round_each_pass(plane: npt.NDArray[np.float32], h: int, w: int, top: int) -> npt.NDArray[np.float32]:
    """Float32 samples in [0, 1] (any channels cubic_resize takes) resized
    one axis at a time, each pass's result rounded to the nearest of `top`
    + 1 levels (half up, as MATLAB's conversion to integers rounds) and
    clipped: the axis with the smaller scale goes first, the rows on a tie.
    A call with one axis unchanged leaves that axis exactly as it is, so two
    calls are the two passes."""
    height, width = plane.shape[:2]
    # The passes run on the levels themselves (0 to top), where integer
    # samples are exact and a result that lies half-way between two levels
    # is exactly half-way, as in MATLAB's arithmetic; on [0, 1] such ties
    # would fall either side by a rounding error.
    levels = plane * np.float32(top)
    # Compared as products, so that equal scales are equal.
    if h * width <= w * height:
        once = _rounded(vorelkan.cubic_resize(levels, h, width), top)
    else:
        once = _rounded(vorelkan.cubic_resize(levels, height, w), top)
    both = _rounded(vorelkan.cubic_resize(once, h, w), top)
    both /= np.float32(top)
    return both


def _rounded(levels: npt.NDArray[np.float32], top: int) -> npt.NDArray[np.float32]:
    levels += np.float32(0.5)
    np.floor(levels, out=levels)
    np.clip(levels, np.float32(0), np.float32(top), out=levels)
    return levels


def _top(image: npt.NDArray[Samples]) -> int:
    if image.dtype == np.uint8:
        return 255
    if image.dtype == np.uint16:
        return 65535
    raise TypeError(f"expected uint8 or uint16 samples, not {image.dtype}")


Resize = Callable[[npt.NDArray[np.float32]], npt.NDArray[np.float32]]


def _per_channel(image: npt.NDArray[Samples], resize: Resize, top: int) -> npt.NDArray[Samples]:
    if image.ndim not in (2, 3):
        raise ValueError(f"expected an (H, W) or (H, W, C) image, not shape {image.shape}")
    unit = image.astype(np.float32)
    unit /= np.float32(top)
    planes = [unit] if image.ndim == 2 else [unit[:, :, c] for c in range(image.shape[2])]
    done = [resize(plane) for plane in planes]
    result = done[0] if image.ndim == 2 else np.stack(done, axis=2)
    result = np.clip(result, np.float32(0), np.float32(1))
    result *= np.float32(top)
    np.rint(result, out=result)
    return result.astype(image.dtype)
