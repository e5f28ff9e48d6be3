"""A float32 NumPy model of the bicubic resize, written for readability.

Every operation is a float32 NumPy operation on scalars or arrays, in the
order the native code must follow: NumPy's element-wise ufuncs round each
product, sum and quotient to 32 bits and never fuse them.  Sums over taps
are loops that add one float32 array per tap, so each element's sum stays
sequential.  Slow, but fast enough for the test images.
"""

import numpy as np

F = np.float32


def cubic_kernel(x):
    x = np.asarray(x, dtype=F)
    with np.errstate(all="ignore"):
        ax = np.abs(x)
        x2 = x * x
        x3 = x2 * ax
        near = ((x2 * F(-2.5)) + (x3 * F(1.5))) + F(1)
        far = ((ax * F(-4)) + ((x2 * F(2.5)) + (x3 * F(-0.5)))) + F(2)
    # NaN fails both comparisons and gets 0, like |x| > 2.
    return np.where(ax <= F(1), near, np.where(ax <= F(2), far, F(0))).astype(F)


def contributions(input_length, output_length, scale):
    """Returns (weights float32, indices int64), both (output_length, taps)."""
    scale = F(scale)
    shrinking = bool(scale < F(1))
    with np.errstate(all="ignore"):
        width = F(4) / scale if shrinking else F(4)
    if output_length == 0:
        return np.zeros((0, 0), F), np.zeros((0, 0), np.int64)
    slots = int(np.ceil(width)) + 2

    with np.errstate(all="ignore"):
        inv = F(1) / scale
        offset = (F(1) - inv) * F(0.5)
        half = width * F(0.5)
        k = np.arange(output_length, dtype=np.int64).astype(F)
        u = ((k + F(1)) * inv) + offset
        left = np.floor(u - half).astype(np.int64)

    positions = left[:, None] - 1 + np.arange(slots, dtype=np.int64)[None, :]
    distance = (u[:, None] - positions.astype(F)) - F(1)
    if shrinking:
        weights = cubic_kernel(distance * scale) * scale
    else:
        weights = cubic_kernel(distance)

    if input_length == 0:
        raise ZeroDivisionError("attempt to calculate the remainder with a divisor of zero")
    period = 2 * input_length
    residue = (np.fmod(positions, period) + period) % period
    mirror = np.concatenate([np.arange(input_length), np.arange(input_length)[::-1]])
    indices = mirror[residue]

    total = np.zeros(output_length, F)
    for j in range(slots):
        total = total + weights[:, j]
    with np.errstate(all="ignore"):
        normalise = total != F(0)  # NaN sums normalise as well
        weights[normalise] = weights[normalise] / total[normalise][:, None]

    keep = np.any(weights != F(0), axis=0)  # NaN is not zero
    return weights[:, keep].astype(F), indices[:, keep]


def resize_along_axis(source, weights, indices, axis):
    moved = np.moveaxis(source, axis, 0)
    out = np.zeros((weights.shape[0],) + moved.shape[1:], F)
    spread = (slice(None),) + (None,) * (moved.ndim - 1)
    with np.errstate(all="ignore"):
        for t in range(weights.shape[1]):
            product = weights[:, t][spread] * moved[indices[:, t]]
            out = out + product
    return np.moveaxis(out, 0, axis)


def scales(shape, h, w):
    with np.errstate(all="ignore"):
        return F(h) / F(shape[0]), F(w) / F(shape[1])


def cubic_resize(image, h, w, order=None):
    """`order` overrides the pass order ("rows" or "columns" first)."""
    image = np.asarray(image, F)
    if image.ndim not in (2, 3):
        raise ValueError("incompatible shapes")
    scale_h, scale_w = scales(image.shape, h, w)
    if order is None:
        order = "rows" if scale_w > scale_h else "columns"
    row_table = contributions(image.shape[0], h, scale_h)
    col_table = contributions(image.shape[1], w, scale_w)
    passes = [(row_table, 0), (col_table, 1)]
    if order == "columns":
        passes.reverse()
    result = image
    for (weights, indices), axis in passes:
        result = resize_along_axis(result, weights, indices, axis)
    if image.ndim == 3:
        channels = result.shape[2]
        if channels == 1:
            result = np.repeat(result, 3, axis=2)
        elif channels != 3:
            raise ValueError("could not broadcast")
    return np.ascontiguousarray(result, F)
