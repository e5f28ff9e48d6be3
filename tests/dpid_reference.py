"""Slow, literal float32 model of the detail-preserving downscaler.

Written for obviousness, not speed: every operation is a single np.float32
scalar operation, and every sum is a sequential left-to-right accumulation
started at +0.  The order of the operations is the one the native code must
follow, so the two agree to the last bit.  Keep the images small.
"""

import ctypes

import numpy as np

f32 = np.float32

# The C library's powf, called directly so that no vectorised or
# approximate NumPy power routine stands in for it.
_libm = ctypes.CDLL("libm.so.6")
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]

MEAN_FLOOR = f32(2.0**-23)
KERNEL = [[f32(1), f32(2), f32(1)], [f32(2), f32(4), f32(2)], [f32(1), f32(2), f32(1)]]
ZERO = f32(0)
ONE = f32(1)


def powf(x, y):
    return f32(_libm.powf(float(x), float(y)))


def size_to_f32(n):
    # Exact through double below 2**53, so np.float32 rounds only once.
    assert 0 <= n < 2**53
    return f32(n)


def saturating_u64(v):
    if not v > 0:
        return 0
    if v >= 2.0**64:
        return 2**64 - 1
    return int(v)


def fmin(a, b):
    return b if b < a else a


def fmax(a, b):
    return b if a < b else a


def axis_footprint(n, s, length):
    p0 = size_to_f32(n) * s
    p1 = s + p0
    first = saturating_u64(np.floor(p0))
    end = saturating_u64(fmin(np.ceil(p1), size_to_f32(length)))
    return p0, p1, first, end


def coverage_factors(k, p0, p1):
    start = fmin(ONE - fmax(p0 - size_to_f32(k), ZERO), ONE)
    stop = fmin(ONE - fmax(size_to_f32(k + 1) - p1, ZERO), ONE)
    return start, stop


class _Model:
    def __init__(self, image, h, w):
        self.image = image
        self.channels = 1 if image.ndim == 2 else 3
        self.H, self.W = image.shape[0], image.shape[1]
        self.h, self.w = h, w
        self.sy = size_to_f32(self.H) / size_to_f32(h)
        self.sx = size_to_f32(self.W) / size_to_f32(w)
        self._means = {}

    def value(self, i, j):
        if self.image.ndim == 2:
            return [self.image[i, j]]
        return [self.image[i, j, c] for c in range(3)]

    def cells(self, y, x):
        """(i, j, coverage) of every pixel of the footprint, in traversal order."""
        p0y, p1y, fy, ey = axis_footprint(y, self.sy, self.H)
        p0x, p1x, fx, ex = axis_footprint(x, self.sx, self.W)
        if fy >= ey or fx >= ex:
            return
        for i in range(fy, ey):
            rs, re = coverage_factors(i, p0y, p1y)
            for j in range(fx, ex):
                cs, ce = coverage_factors(j, p0x, p1x)
                yield i, j, ((cs * ce) * rs) * re

    def footprint_mean(self, y, x):
        # A pure function of (y, x); remembered only to keep the model quick.
        if (y, x) not in self._means:
            self._means[(y, x)] = self._footprint_mean(y, x)
        return self._means[(y, x)]

    def _footprint_mean(self, y, x):
        s = ZERO
        t = [ZERO] * self.channels
        for i, j, cov in self.cells(y, x):
            s = s + cov
            v = self.value(i, j)
            t = [t[c] + cov * v[c] for c in range(self.channels)]
        recip = ONE / fmax(s, MEAN_FLOOR)
        return [recip * t[c] for c in range(self.channels)]

    def guidance_value(self, y, x):
        kernel_sum = ZERO
        blend = [ZERO] * self.channels
        for dy in range(3):
            for dx in range(3):
                r = min(max(y + dy - 1, 0), self.h - 1)
                q = min(max(x + dx - 1, 0), self.w - 1)
                k = KERNEL[dy][dx]
                m = self.footprint_mean(r, q)
                blend = [blend[c] + m[c] * k for c in range(self.channels)]
                kernel_sum = kernel_sum + k
        recip = ONE / fmax(kernel_sum, MEAN_FLOOR)
        return [recip * blend[c] for c in range(self.channels)]

    def distance(self, g, v):
        if self.channels == 1:
            return abs(g[0] - v[0])
        d = [g[c] - v[c] for c in range(3)]
        return np.sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2])

    def output_pixel(self, y, x, l):
        g = self.guidance_value(y, x)
        a = ZERO
        b = [ZERO] * self.channels
        for i, j, cov in self.cells(y, x):
            v = self.value(i, j)
            weight = cov if l == 0 else powf(self.distance(g, v), l) * cov
            a = a + weight
            b = [b[c] + v[c] * weight for c in range(self.channels)]
        return [b[c] / a if a > 0 else g[c] for c in range(self.channels)]


def dpid_reference(image, h, w, l):
    """Result of the downscaler for a 2-D image or a 3-D image with >= 3 channels."""
    image = np.asarray(image, dtype=np.float32)
    assert image.ndim in (2, 3)
    shape = (h, w) if image.ndim == 2 else (h, w, 3)
    out = np.zeros(shape, dtype=np.float32)
    if h == 0 or w == 0:
        return out
    model = _Model(image, h, w)
    l = f32(l)
    with np.errstate(all="ignore"):
        for y in range(h):
            for x in range(w):
                px = model.output_pixel(y, x, l)
                if image.ndim == 2:
                    out[y, x] = px[0]
                else:
                    out[y, x, :] = px
    return out
