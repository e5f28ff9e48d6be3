"""The outputs one decoded file gives: each one's size rule, crops and the
steps that make it from the decoded picture."""

from __future__ import annotations

from dataclasses import dataclass
from fractions import Fraction

from .crop import box_at, multiple_below
from .sizes import SizeRule


@dataclass(frozen=True)
class OutputRequest:
    """One output asked of every input."""

    rule: SizeRule
    gravity: str | None = None  # fill the rule's box, then cut the box out at this gravity
    modulus: int = 1  # first crop the input's sides to multiples of this, keeping the top left
    original: bool = False  # the cropped input itself, not resized

    @property
    def kind(self) -> str:
        return "hr" if self.original else "lr"

    def fields(self) -> dict[str, object | None]:
        """The values an output name can use; None where this output has none.
        Width and height are the box asked for, so that every name is known
        before any file is read."""
        rule = self.rule
        width = rule.width if rule.kind in ("fit", "exact", "fill", "width") else None
        height = rule.height if rule.kind in ("fit", "exact", "fill", "height") else None
        factor = factor_text(1 / Fraction(rule.factor)) if rule.kind == "scale" else None
        return {"width": width, "height": height, "factor": factor, "kind": self.kind}


def factor_text(value: Fraction) -> str:
    """A reduction factor as a name shows it: 3 for a third, 1.5 for two thirds."""
    if value.denominator == 1:
        return str(value.numerator)
    return f"{float(value):g}"


@dataclass(frozen=True)
class Steps:
    """How an output is made from the decoded (upright) input."""

    crop_input: tuple[int, int] | None  # rows and columns kept from the top left, or None
    resize_to: tuple[int, int] | None  # rows and columns, or None for no resizing
    box: tuple[int, int, int, int] | None  # top, left, rows, columns cut from the result
    untouched: bool  # the output would have the input's own pixels


class TooSmall(Exception):
    """The input has fewer pixels a side than the crop to a multiple needs."""


def steps_for(request: OutputRequest, height: int, width: int) -> Steps:
    rule = request.rule
    if request.modulus > 1 or request.original:
        rows, columns = multiple_below(height, request.modulus), multiple_below(width, request.modulus)
        if not rows or not columns:
            raise TooSmall(f"is {width}x{height}, smaller than the {request.modulus} pixels a side "
                           f"that --mod-crop keeps for the scale {rule.factor}")
        crop = None if (rows, columns) == (height, width) else (rows, columns)
        if request.original:
            return Steps(crop, None, None, crop is None)
        return Steps(crop, rule.target(rows, columns), None, False)
    if request.gravity is not None:
        # Filled, then cut: the box is filled with the aspect ratio kept,
        # and what sticks out is cut away.
        filled = SizeRule("fill", width=rule.width, height=rule.height).target(height, width)
        top, left = box_at(request.gravity, *filled, rule.height, rule.width)
        return Steps(None, filled, (top, left, rule.height, rule.width),
                     (height, width) == (rule.height, rule.width))
    if rule.leaves_alone(height, width):
        return Steps(None, (height, width), None, True)
    return Steps(None, rule.target(height, width), None, False)
