"""How the output size follows from the input size."""

from __future__ import annotations

import math
from dataclasses import dataclass


# The largest side the library takes, and the most output pixels the tool
# asks of it: a request past these cannot succeed for any file, so it is a
# usage error rather than one failure per file.
MAX_SIDE = 2**31 - 1
MAX_PIXELS = 2**31


@dataclass(frozen=True)
class SizeRule:
    """How the output size follows from the input size."""

    kind: str  # "size", "scale", "width" or "height"
    width: int = 0
    height: int = 0
    factor: float = 0.0

    def target(self, height: int, width: int) -> tuple[int, int]:
        """(rows, columns) of the output for an input of `height` x `width`."""
        if self.kind == "size":
            return self.height, self.width
        if self.kind == "scale":
            return _scaled(height, self.factor), _scaled(width, self.factor)
        if self.kind == "width":
            return _scaled(height, self.width / width), self.width
        return self.height, _scaled(width, self.height / height)


def _scaled(length: int, factor: float) -> int:
    # Round half up and never reach 0: a 1-pixel-wide strip scaled by 0.1
    # stays 1 pixel wide rather than vanishing.
    return max(1, math.floor(length * factor + 0.5))
