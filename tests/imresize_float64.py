"""MATLAB imresize(..., 'bicubic') with antialiasing, in float64.

Written from the method MATLAB documents, not from the module: Keys' cubic
(a = -0.5), the kernel stretched by 1/scale when shrinking, pixel-centre
mapping u = x / scale + 0.5 * (1 - 1/scale) on 1-based coordinates,
symmetric padding, weights normalised per output sample.  Each axis becomes
a dense (out x in) resampling matrix, so the resize is two matrix products
and the pass order does not matter in exact arithmetic.
"""

import numpy as np


def keys_cubic(x):
    ax = np.abs(x)
    ax2 = ax * ax
    ax3 = ax2 * ax
    return np.where(
        ax <= 1,
        1.5 * ax3 - 2.5 * ax2 + 1,
        np.where(ax <= 2, -0.5 * ax3 + 2.5 * ax2 - 4 * ax + 2, 0.0),
    )


def resampling_matrix(in_length, out_length):
    scale = out_length / in_length
    if scale < 1:
        width = 4 / scale
        kernel = lambda x: scale * keys_cubic(scale * x)
    else:
        width = 4.0
        kernel = keys_cubic
    x = np.arange(1, out_length + 1, dtype=np.float64)
    u = x / scale + 0.5 * (1 - 1 / scale)
    left = np.floor(u - width / 2)
    taps = int(np.ceil(width)) + 2
    positions = left[:, None] + np.arange(taps)[None, :]  # 1-based
    weights = kernel(u[:, None] - positions)
    weights /= weights.sum(axis=1, keepdims=True)
    # Symmetric padding: 1..n, n..1, repeating.
    aux = np.concatenate([np.arange(in_length), np.arange(in_length)[::-1]])
    source = aux[np.mod(positions.astype(np.int64) - 1, 2 * in_length)]
    matrix = np.zeros((out_length, in_length))
    rows = np.repeat(np.arange(out_length), taps)
    np.add.at(matrix, (rows, source.ravel()), weights.ravel())
    return matrix


def imresize_bicubic(image, h, w):
    image = np.asarray(image, np.float64)
    m_rows = resampling_matrix(image.shape[0], h)
    m_cols = resampling_matrix(image.shape[1], w)
    if image.ndim == 2:
        return m_rows @ image @ m_cols.T
    # Two matrix products through BLAS; a three-operand einsum would loop
    # over every (output, input) pair at once.
    rows_done = np.tensordot(m_rows, image, axes=(1, 0))          # (h, C, K)
    return np.tensordot(rows_done, m_cols, axes=(1, 1)).transpose(0, 2, 1)
