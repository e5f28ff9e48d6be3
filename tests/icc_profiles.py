"""ICC profiles of RGB spaces made here, from their primaries (no sample files).

A version 2 display profile of the matrix/TRC kind: the colorants adapted to
the D50 connection space with Bradford's transform, as the ICC asks, and a
tone curve that is a pure power (Adobe RGB) or a table of the sRGB curve
(Display P3). Pillow's ImageCms reads them like any other.
"""
import struct

import numpy as np

BRADFORD = np.array([[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]])
D50 = np.array([0.9642, 1.0, 0.8249])

SPACES = {
    # (primaries x, y of red, green and blue), white point x, y, tone curve
    "Adobe RGB": (((0.64, 0.33), (0.21, 0.71), (0.15, 0.06)), (0.3127, 0.3290), 563 / 256),
    "Display P3": (((0.680, 0.320), (0.265, 0.690), (0.150, 0.060)), (0.3127, 0.3290), "srgb"),
}


def xyz(x, y):
    return np.array([x / y, 1.0, (1 - x - y) / y])


def to_xyz_d50(primaries, white):
    """The matrix from linear RGB to XYZ, adapted to D50."""
    columns = np.stack([xyz(*p) for p in primaries], axis=1)
    matrix = columns * np.linalg.solve(columns, xyz(*white))
    cone = BRADFORD @ xyz(*white)
    adapt = np.linalg.inv(BRADFORD) @ np.diag((BRADFORD @ D50) / cone) @ BRADFORD
    return adapt @ matrix


def srgb_decode(values):
    return np.where(values <= 0.04045, values / 12.92, ((values + 0.055) / 1.055) ** 2.4)


def _s15(value):
    return struct.pack(">i", int(round(value * 65536)))


def _padded(data):
    return data + b"\0" * (-len(data) % 4)


def profile(name):
    primaries, white, curve = SPACES[name]
    matrix = to_xyz_d50(primaries, white)
    text = name.encode("ascii") + b"\0"
    tags = {
        b"desc": b"desc\0\0\0\0" + struct.pack(">I", len(text)) + text + b"\0" * 12 + b"\0" * 67,
        b"cprt": b"text\0\0\0\0" + b"No copyright, made by the tests\0",
        b"wtpt": b"XYZ \0\0\0\0" + b"".join(_s15(v) for v in D50),
    }
    if curve == "srgb":
        table = np.rint(srgb_decode(np.linspace(0, 1, 1024)) * 65535).astype(">u2").tobytes()
        trc = b"curv\0\0\0\0" + struct.pack(">I", 1024) + table
    else:
        trc = b"curv\0\0\0\0" + struct.pack(">IH", 1, int(round(curve * 256)))
    for index, channel in enumerate(b"rgb"):
        tags[bytes([channel]) + b"XYZ"] = b"XYZ \0\0\0\0" + b"".join(_s15(v) for v in matrix[:, index])
        tags[bytes([channel]) + b"TRC"] = trc
    offset = 128 + 4 + 12 * len(tags)
    table, data = [], b""
    for signature, body in tags.items():
        table.append(struct.pack(">4sII", signature, offset + len(data), len(body)))
        data += _padded(body)
    body = struct.pack(">I", len(tags)) + b"".join(table) + data
    size = 128 + len(body)
    header = (struct.pack(">I", size) + b"\0" * 4 + bytes([2, 0x10, 0, 0]) + b"mntrRGB XYZ "
              + struct.pack(">6H", 2026, 1, 1, 0, 0, 0) + b"acsp" + b"\0" * 24
              + struct.pack(">I", 0) + b"".join(_s15(v) for v in D50) + b"\0" * 48)
    assert len(header) == 128
    return header + body


def to_srgb_exactly(samples, name):
    """The float64 conversion of 8-bit samples in the space to sRGB (relative
    colorimetric, clipped), by the same primaries: the reference for tests."""
    primaries, white, curve = SPACES[name]
    unit = samples.astype(np.float64) / 255
    light = srgb_decode(unit) if curve == "srgb" else unit ** curve
    srgb_matrix = to_xyz_d50(((0.64, 0.33), (0.30, 0.60), (0.15, 0.06)), (0.3127, 0.3290))
    linear = np.clip(light @ (np.linalg.inv(srgb_matrix) @ to_xyz_d50(primaries, white)).T, 0, 1)
    encoded = np.where(linear <= 0.0031308, linear * 12.92, 1.055 * linear ** (1 / 2.4) - 0.055)
    return encoded * 255
