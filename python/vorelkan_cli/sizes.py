"""How the output size follows from the input size."""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field
from fractions import Fraction

# The largest side the library takes, and the most output pixels the tool
# asks of it: a request past these cannot succeed for any file, so it is a
# usage error rather than one failure per file.
MAX_SIDE = 2**31 - 1
MAX_PIXELS = 2**31

# WIDTHxHEIGHT with an optional modifier, as other image tools take them:
# none fits the image inside the box, "!" is exactly that size, ">" only
# shrinks (an image already inside the box is left as it is) and "^" fills
# the box (the smaller side fits it).
GEOMETRY = re.compile(r"(\d+)[xX](\d+)([!>^]?)")


@dataclass(frozen=True)
class SizeRule:
    """How the output size follows from the input size."""

    kind: str  # "fit", "exact", "fill", "scale", "width" or "height"
    width: int = 0
    height: int = 0
    factor: Fraction = Fraction(0)  # exact: sizes and crops to multiples are computed without rounding
    shrink_only: bool = False
    given: str = field(default="", compare=False)  # the option as written, such as "--size 50%", for messages

    def target(self, height: int, width: int) -> tuple[int, int]:
        """(rows, columns) of the output for an input of `height` x `width`."""
        if self.kind == "exact":
            return self.height, self.width
        if self.kind == "scale":
            return _scaled(height, self.factor), _scaled(width, self.factor)
        if self.kind == "width":
            return _scaled(height, self.width / width), self.width
        if self.kind == "height":
            return self.height, _scaled(width, self.height / height)
        # Fit or fill: the side whose ratio wins is the box's exactly, the
        # other follows the aspect ratio. Compared as products, so that
        # equal ratios are equal.
        by_width = self.width * height <= self.height * width
        if self.kind == "fill":
            by_width = not by_width
        if by_width:
            return _scaled(height, self.width / width), self.width
        return self.height, _scaled(width, self.height / height)

    def leaves_alone(self, height: int, width: int) -> bool:
        """Whether an input of this size needs no resizing: it is already
        inside the box of a shrink-only rule, or already the size a rule
        that names sizes asks for. A scale factor always resizes."""
        if self.shrink_only:
            # A rule of one side alone leaves the other free.
            return (self.kind == "height" or width <= self.width) and \
                (self.kind == "width" or height <= self.height)
        return self.kind != "scale" and self.target(height, width) == (height, width)


def _scaled(length: int, factor: float | Fraction) -> int:
    # Round half up and never reach 0: a 1-pixel-wide strip scaled by 0.1
    # stays 1 pixel wide rather than vanishing. A Fraction is rounded
    # exactly, so that 1410 * 1/3 is 470 and not one less.
    half = Fraction(1, 2) if isinstance(factor, Fraction) else 0.5
    return max(1, math.floor(length * factor + half))


# The largest denominator a decimal scale is recognised by: 0.3333333333333333
# is how a program prints 1/3, and is taken as 1/3.
RECOGNISED_DENOMINATOR = 1000


def parse_scale(text: str) -> Fraction:
    """A positive scale factor from a decimal ("0.25", "1e-3") or a fraction
    ("1/3"), as an exact Fraction; ValueError says why not.

    A decimal is exact as written, except one that is the double nearest to
    a fraction of a denominator up to RECOGNISED_DENOMINATOR: that is taken
    as the fraction itself, since it is what printing the fraction as a
    double gives (0.3333333333333333 is 1/3, 0.667 stays 667/1000).
    """
    cleaned = text.strip()
    try:
        if "/" in cleaned:
            top, bottom = cleaned.split("/", 1)
            value = Fraction(int(top), int(bottom))
        else:
            value = Fraction(cleaned)
            near = value.limit_denominator(RECOGNISED_DENOMINATOR)
            if near != value and float(near) == float(value):
                value = near
    except (ValueError, ZeroDivisionError):
        raise ValueError(f"not a number or fraction: {text!r}") from None
    if value <= 0:
        raise ValueError(f"must be a positive number: {text!r}")
    return value


# One side alone ("500x", "x500", with ">" to only shrink) and a percentage
# of both ("50%"), as ImageMagick reads them.
ONE_SIDE = re.compile(r"(?:(\d+)[xX]|[xX](\d+))(>?)")
PERCENT = re.compile(r"(\d+(?:\.\d*)?|\.\d+)%")


def _one_side_or_percent(text: str) -> SizeRule | None:
    found = PERCENT.fullmatch(text)
    if found is not None:
        # Exact, as --scale is: 50% is 1/2, 12.5% is 1/8.
        factor = Fraction(found[1]) / 100
        if factor <= 0:
            raise ValueError(f"must be more than 0%: {text!r}")
        return SizeRule("scale", factor=factor)
    found = ONE_SIDE.fullmatch(text)
    if found is None:
        return None
    side = int(found[1] or found[2])
    if not 1 <= side <= MAX_SIDE:
        raise ValueError(f"must be from 1 to {MAX_SIDE}: {text!r}")
    if found[1]:
        return SizeRule("width", width=side, shrink_only=found[3] == ">")
    return SizeRule("height", height=side, shrink_only=found[3] == ">")


def parse_geometry(text: str) -> SizeRule:
    """A SizeRule from WIDTHxHEIGHT and its modifier, one side alone or a
    percentage; ValueError says why not."""
    special = _one_side_or_percent(text.strip())
    if special is not None:
        return special
    found = GEOMETRY.fullmatch(text.strip())
    if found is None:
        raise ValueError(f"expected WIDTHxHEIGHT, such as 640x480, optionally followed by "
                         f"! (exact), > (only shrink) or ^ (fill), or 640x, x480 or 50%: {text!r}")
    width, height = int(found[1]), int(found[2])
    for side in (width, height):
        if side < 1:
            raise ValueError(f"must be at least 1: {text!r}")
        if side > MAX_SIDE:
            raise ValueError(f"must be at most {MAX_SIDE}: {text!r}")
    if width * height > MAX_PIXELS:
        raise ValueError(f"{width}x{height} is more than {MAX_PIXELS} pixels: {text!r}")
    modifier = found[3]
    kind = {"!": "exact", "^": "fill"}.get(modifier, "fit")
    return SizeRule(kind, width=width, height=height, shrink_only=modifier == ">")
