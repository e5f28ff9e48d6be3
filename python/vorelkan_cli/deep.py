"""16-bit colour and float samples, which Pillow's own modes do not hold.

Pillow unpacks 16-bit RGB and RGBA to 8 bits. Its decoders undo a PNG's
filters or a TIFF's compression before unpacking, so decoding the same file
twice, once keeping the high byte of each sample and once the low byte,
gives all 16 bits, for PNG and for TIFF of any compression libtiff reads.
Pillow cannot write 16-bit colour PNG either, and no
well-kept library that the tool already needs can, so the small writer here
does: one IDAT of "Up"-filtered rows, with the profile, density and EXIF.
"""

from __future__ import annotations

import struct
import zlib
from typing import Any, BinaryIO, Sequence

import numpy as np

# The high byte of a big-endian sample is the low byte of a little-endian
# one: the packing with the other byte order gives the other half.
OTHER_ORDER = {"RGB;16B": "RGB;16L", "RGB;16L": "RGB;16B", "RGBA;16B": "RGBA;16L",
               "RGBA;16L": "RGBA;16B"}


def raw_mode(image: Any) -> str:
    """The packing the decoder will read, before loading."""
    if not image.tile:
        return ""
    args = image.tile[0][3]  # (decoder, extents, offset, args)
    if isinstance(args, tuple):
        args = args[0] if args else ""
    return args if isinstance(args, str) else ""


def is_deep_colour(mode: str, packing: str) -> bool:
    return mode in ("RGB", "RGBA") and packing.startswith(("RGB;16", "RGBA;16"))


def decode_16bit(open_image: Any) -> tuple[np.ndarray, int]:
    """All 16 bits of a 16-bit RGB or RGBA image as uint16 (H, W, C), with
    the EXIF orientation still to apply once decoded (Pillow turns some
    files itself). `open_image` opens the file afresh at the frame wanted."""
    halves: list[np.ndarray] = []
    orientation = 1
    first = open_image()
    packing = raw_mode(first)
    if packing.endswith("N"):
        packing = packing[:-1] + ("L" if np.little_endian else "B")
    other = OTHER_ORDER.get(packing)
    if other is None:
        raise ValueError(f"16-bit samples packed as {packing} are not supported")
    for image, rawmode in ((first, packing), (open_image(), other)):
        with image:
            image.tile = [_with_rawmode(tile, rawmode) for tile in image.tile]
            image.load()
            if not halves:
                orientation = image.getexif().get(0x0112, 1)
            halves.append(np.asarray(image))
    high, low = halves
    samples = high.astype(np.uint16)
    samples <<= 8
    samples |= low
    return samples, orientation if orientation in range(1, 9) else 1


def _with_rawmode(tile: Any, rawmode: str) -> Any:
    args = tile[3]
    args = (rawmode, *args[1:]) if isinstance(args, tuple) else rawmode
    if hasattr(tile, "_replace"):
        return tile._replace(args=args)
    return (tile[0], tile[1], tile[2], args)


def _chunk(tag: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))


def write_png16(stream: BinaryIO, samples: np.ndarray, icc: bytes | None = None,
                dpi: tuple[float, float] | None = None, exif: bytes | None = None) -> None:
    """A 16-bit grey, RGB or RGBA PNG of uint16 `samples` (H, W[, C])."""
    height, width = samples.shape[:2]
    channels = 1 if samples.ndim == 2 else samples.shape[2]
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    rows = samples.astype(">u2").reshape(height, -1).view(np.uint8)
    # Every row "Up"-filtered (the difference with the row above), which
    # suits photographs and is one vector operation.
    filtered = np.empty((height, rows.shape[1] + 1), np.uint8)
    filtered[:, 0] = 2
    filtered[:, 1:] = rows
    filtered[1:, 1:] -= rows[:-1]
    stream.write(b"\x89PNG\r\n\x1a\n")
    stream.write(_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, colour_type, 0, 0, 0)))
    if icc:
        stream.write(_chunk(b"iCCP", b"ICC profile\0\0" + zlib.compress(icc)))
    if dpi:
        stream.write(_chunk(b"pHYs", struct.pack(">IIB", *(int(d / 0.0254 + 0.5) for d in dpi), 1)))
    if exif:
        stream.write(_chunk(b"eXIf", exif[6:] if exif.startswith(b"Exif\0\0") else exif))
    stream.write(_chunk(b"IDAT", zlib.compress(filtered.tobytes(), 6)))
    stream.write(_chunk(b"IEND", b""))
