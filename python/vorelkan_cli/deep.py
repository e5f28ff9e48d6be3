"""16-bit colour and float samples, which Pillow's own modes do not hold.

Pillow unpacks 16-bit RGB and RGBA to 8 bits. Its decoders undo a PNG's
filters or a TIFF's compression before unpacking, so decoding the same file
twice, once keeping the high byte of each sample and once the low byte,
gives all 16 bits. The writers here store such samples (and float32 ones)
as PNG and baseline TIFF.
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


# TIFF field types by Python value: SHORT, LONG, RATIONAL, ASCII, UNDEFINED.
SHORT, LONG, RATIONAL, ASCII, UNDEFINED = 3, 4, 5, 2, 7


def write_tiff(stream: BinaryIO, pages: Sequence[np.ndarray], icc: bytes | None = None,
               dpi: tuple[float, float] | None = None, tags: dict[int, Any] | None = None,
               compress: bool = False) -> None:
    """A little-endian baseline TIFF of uint16 or float32 `pages` (H, W[, C]),
    one strip per page, deflate-compressed if `compress`. A fourth channel is
    unassociated alpha."""
    out = bytearray(b"II*\0\0\0\0\0")
    previous_link = 4
    for page in pages:
        height, width = page.shape[:2]
        channels = 1 if page.ndim == 2 else page.shape[2]
        floating = page.dtype == np.float32
        data = np.ascontiguousarray(page, "<f4" if floating else "<u2").tobytes()
        if compress:
            data = zlib.compress(data, 6)
        data_at = len(out)
        out += data
        if len(out) % 2:
            out += b"\0"
        entries: dict[int, tuple[int, Any]] = {
            256: (LONG, [width]), 257: (LONG, [height]), 258: (SHORT, [32 if floating else 16] * channels),
            259: (SHORT, [8 if compress else 1]), 262: (SHORT, [1 if channels < 3 else 2]),
            273: (LONG, [data_at]), 277: (SHORT, [channels]), 278: (LONG, [height]),
            279: (LONG, [len(data)]), 284: (SHORT, [1]), 339: (SHORT, [3 if floating else 1] * channels),
        }
        if channels in (2, 4):
            entries[338] = (SHORT, [2])
        if dpi:
            entries[282] = (RATIONAL, [_rational(dpi[0])])
            entries[283] = (RATIONAL, [_rational(dpi[1])])
            entries[296] = (SHORT, [2])
        if icc:
            entries[34675] = (UNDEFINED, icc)
        for tag, value in (tags or {}).items():
            if isinstance(value, str):
                entries[tag] = (ASCII, value.encode("utf-8", "replace") + b"\0")
            elif isinstance(value, int):
                entries[tag] = (SHORT, [value])
        ifd_at = len(out)
        struct.pack_into("<I", out, previous_link, ifd_at)
        extra_at = ifd_at + 2 + 12 * len(entries) + 4
        body, extra = bytearray(struct.pack("<H", len(entries))), bytearray()
        for tag in sorted(entries):
            kind, value = entries[tag]
            payload, count = _payload(kind, value)
            if len(payload) <= 4:
                body += struct.pack("<HHI", tag, kind, count) + payload.ljust(4, b"\0")
            else:
                body += struct.pack("<HHII", tag, kind, count, extra_at + len(extra))
                extra += payload + (b"\0" if len(payload) % 2 else b"")
        previous_link = len(out) + len(body)
        out += body + b"\0\0\0\0" + extra
    stream.write(bytes(out))


def _rational(value: float) -> tuple[int, int]:
    return int(round(value * 1000)), 1000


def _payload(kind: int, value: Any) -> tuple[bytes, int]:
    if kind in (ASCII, UNDEFINED):
        return bytes(value), len(value)
    if kind == SHORT:
        return struct.pack(f"<{len(value)}H", *value), len(value)
    if kind == LONG:
        return struct.pack(f"<{len(value)}I", *value), len(value)
    return b"".join(struct.pack("<II", *pair) for pair in value), len(value)
