"""Fast, bit-exact resizing of float32 NumPy images.

Both functions take a float32 array of shape (H, W) or (H, W, C) and return a
new, writeable, row-major float32 array:

- (H, W)    -> (h, w)
- (H, W, C) -> (h, w, 3)

Errors, for both functions:

- TypeError: a wrong argument. ``input`` must be a ``numpy.ndarray`` (or a
  subclass) whose dtype is float32; other dtypes are refused, not converted.
  ``h`` and ``w`` must be integers (anything with ``__index__``), ``l`` a real
  number.
- OverflowError: a negative ``h`` or ``w``, or one above 2**64 - 1.
- ``vorelkan_runtime.InternalFailure``: an input the computation cannot take
  (see each function), or an output too large to address. The class is not
  an attribute of this module: ``import vorelkan_runtime`` to name it. It
  derives from BaseException, not Exception, so ``except Exception:`` does
  not catch it.
- MemoryError: the result does not fit in memory.

Each call copies the input, releases the interpreter lock while it computes,
and keeps no state, so calls from several threads run in parallel.
"""

from typing import Any, SupportsFloat, SupportsIndex

import numpy as np

__all__ = ["dpid_resize", "cubic_resize"]

_Float32Array = np.ndarray[Any, np.dtype[np.float32]]

def dpid_resize(
    input: _Float32Array,
    h: SupportsIndex,
    w: SupportsIndex,
    l: SupportsFloat | SupportsIndex,
) -> _Float32Array:
    """Detail-Preserving Image Downscaling of ``input`` to ``h`` rows and ``w`` columns.

    Each output pixel is a weighted mean of the input pixels under its
    footprint (the rectangle of the input it covers). A pixel's weight is
    its fractional coverage times its distance from a smoothed guidance
    value (a 3x3 blend of neighbouring footprint means) raised to the power
    ``l``. Colour distance is Euclidean over the three channels.

    Parameters:
        input: float32 array, (H, W) or (H, W, C) with C >= 3. Only the first
            three channels are used; a fourth (alpha, say) is ignored, so
            resize it separately as a 2-D array. A single-channel image must
            be given as 2-D, not (H, W, 1).
        h, w: output rows and columns. Meant for reductions; enlarging gives
            blocky, box-filtered results.
        l: the detail exponent. How to choose it:

            - 0: exact area-weighted mean (a box filter): smooth, no
              ringing, but thin lines and fine texture fade.
            - 0.5: a good default for photos; keeps fine detail crisp.
            - 1: stronger, for line art, text, maps and pixel detail.
            - above 1: increasingly picks the outliers of each footprint;
              noise and single bright pixels are exaggerated.

            Negative values invert the effect and are rarely useful (flat
            areas become NaN). The value is rounded to float32.

    Returns:
        A new float32 array of shape (h, w) for a 2-D input, (h, w, 3) for a
        3-D input.

    Raises:
        TypeError: wrong argument types (see the module documentation).
        OverflowError: negative ``h`` or ``w``.
        vorelkan_runtime.InternalFailure: ``input`` has neither 2 nor 3 axes,
            a 3-D ``input`` has fewer than 3 channels, or the output is too
            large to address.
        MemoryError: no memory for the result.
    """

def cubic_resize(
    input: _Float32Array,
    h: SupportsIndex,
    w: SupportsIndex,
) -> _Float32Array:
    """Bicubic resize of ``input`` to ``h`` rows and ``w`` columns, as MATLAB's ``imresize``.

    Keys' cubic kernel (a = -0.5), widened along an axis that shrinks
    (antialiasing), mirrored borders, normalised weights, one separable pass
    per axis. Results agree with a float64 rendition of ``imresize(A,
    [h w], 'bicubic')`` to about 1e-5 at moderate sizes; sample positions
    are float32, so the gap grows with the axis length (around 1e-4 when
    enlarging noise to 1500 columns). Works for reduction and enlargement;
    a same-size call returns the input unchanged (-0.0 becomes +0.0).
    Values may overshoot the input's range near edges (ringing), so clip
    before converting to integers.

    Parameters:
        input: float32 array, (H, W) or (H, W, C) with C = 1 or C = 3. One
            channel is spread over the three output channels. H and W must
            be non-zero unless the matching output size is 0.
        h, w: output rows and columns.

    Returns:
        A new float32 array of shape (h, w) for a 2-D input, (h, w, 3) for a
        3-D input.

    Raises:
        TypeError: wrong argument types (see the module documentation).
        OverflowError: negative ``h`` or ``w``.
        vorelkan_runtime.InternalFailure: ``input`` has neither 2 nor 3 axes,
            a 3-D ``input`` has a channel count other than 1 or 3, an input
            axis is empty while its output size is not, or the output is too
            large to address.
        MemoryError: no memory for the result.
    """
