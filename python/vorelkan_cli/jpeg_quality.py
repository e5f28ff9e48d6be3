"""A JPEG's quality, estimated from its quantisation tables, and its JFIF pixel aspect.

Encoders that follow the IJG library (libjpeg, and Pillow, ImageMagick and
most cameras' software with it) scale the two example tables of the JPEG
standard by the quality: 5000 / q percent below 50, 200 - 2q percent from
50. The quality whose scaled tables come nearest to the file's, by the sum
of their entries (which does not depend on the order the tables are stored
in), is the estimate, as ImageMagick's is.
"""

from __future__ import annotations

from collections import Counter
from typing import Mapping, Sequence

LUMINANCE = (
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
)
CHROMINANCE = (
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    *([99] * 32),
)


def _scaled_sums(table: Sequence[int]) -> dict[int, int]:
    """The sum of `table` scaled for each quality. Each distinct entry is
    scaled once, times the number of times it occurs: the command's own
    process builds these before it starts its workers, so they cost every
    run's start-up."""
    counts = Counter(table)
    sums = {}
    for quality in range(1, 101):
        scale = 5000 // quality if quality < 50 else 200 - 2 * quality
        sums[quality] = sum(count * min(255, max(1, (entry * scale + 50) // 100)) for entry, count in counts.items())
    return sums


# The sums of the scaled luminance and chrominance tables for every quality.
_LUMINANCE_SUMS, _CHROMINANCE_SUMS = _scaled_sums(LUMINANCE), _scaled_sums(CHROMINANCE)
_SUMS = {quality: (_LUMINANCE_SUMS[quality], _CHROMINANCE_SUMS[quality]) for quality in range(1, 101)}


def estimate_quality(tables: Mapping[int, Sequence[int]]) -> int | None:
    """The quality 1 to 100 whose tables are nearest to `tables` (Pillow's
    `quantization`: 64 entries by table number), or None without them."""
    luminance = tables.get(0)
    if not luminance or len(luminance) != 64:
        return None
    chrominance = tables.get(1)
    found = sum(luminance), (sum(chrominance) if chrominance and len(chrominance) == 64 else None)

    def distance(quality: int) -> int:
        wanted = _SUMS[quality]
        far = abs(found[0] - wanted[0])
        return far + (abs(found[1] - wanted[1]) if found[1] is not None else 0)

    # Ties go to the higher quality: never below what the file shows.
    return min(range(100, 0, -1), key=distance)


def with_pixel_aspect(jpeg: bytes, aspect: tuple[int, int]) -> bytes:
    """`jpeg` with its JFIF header saying the pixel aspect `aspect` and no
    resolution (density unit 0), as its input said; Pillow writes only a
    resolution in dots per inch there. Unchanged without a JFIF header."""
    if jpeg[2:4] != b"\xff\xe0" or jpeg[6:11] != b"JFIF\0" or len(jpeg) < 18:
        return jpeg
    x, y = (max(1, min(65535, int(side))) for side in aspect)
    return jpeg[:13] + bytes([0]) + x.to_bytes(2, "big") + y.to_bytes(2, "big") + jpeg[18:]
