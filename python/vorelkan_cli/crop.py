"""Cutting a box out of an image: the gravity that places it, and the
multiple-of-the-scale crop of super-resolution pairs."""

from __future__ import annotations

from dataclasses import replace

import numpy as np

from .images import Frame, Picture

# Where the box lies in the larger image, by ImageMagick's names: the
# compass point of the image that the box keeps.
GRAVITIES = ("center", "north", "south", "east", "west", "northwest", "northeast", "southwest", "southeast")


def box_at(gravity: str, height: int, width: int, rows: int, columns: int) -> tuple[int, int]:
    """The (top, left) corner of a `rows` x `columns` box inside a `height`
    x `width` image, placed by `gravity`. Centred boxes lean to the top and
    the left by half a pixel when the margin is odd, as ImageMagick's do."""
    spare_rows, spare_columns = height - rows, width - columns
    top = 0 if "north" in gravity else spare_rows if "south" in gravity else spare_rows // 2
    left = 0 if "west" in gravity else spare_columns if "east" in gravity else spare_columns // 2
    return top, left


def crop_picture(picture: Picture, top: int, left: int, rows: int, columns: int) -> Picture:
    """The picture's every frame cut to the box, as arrays of their own."""
    def cut(plane: np.ndarray | None) -> np.ndarray | None:
        if plane is None:
            return None
        return np.ascontiguousarray(plane[top:top + rows, left:left + columns])

    frames = [Frame(cut(f.colour), cut(f.alpha), f.duration) for f in picture.frames]  # type: ignore[arg-type]
    return replace(picture, frames=frames)


def multiple_below(length: int, divisor: int) -> int:
    """The largest multiple of `divisor` that is at most `length`: the side
    of a crop that a reduction by 1/divisor maps onto whole pixels."""
    return length - length % divisor
