"""Reading images into float32 planes, their metadata, resizing and encoding them back."""

from __future__ import annotations

import os
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any

import numpy as np

import vorelkan

from .sizes import MAX_PIXELS, MAX_SIDE, SizeRule

# Files picked up when walking a folder. A file named on the command line is
# tried whatever its name, and refused by content if it is none of these.
EXTENSIONS = frozenset({".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp", ".bmp", ".gif"})
FORMATS = frozenset({"PNG", "JPEG", "TIFF", "WEBP", "BMP", "GIF"})
FORMAT_NAMES = "PNG, JPEG, TIFF, WebP, BMP or GIF"

# Sides the encoders refuse past, after all the work has been done.
FORMAT_MAX_SIDE = {"JPEG": 65500, "WEBP": 16383, "GIF": 65535}

DEFAULT_QUALITY = 95

# Tags of a TIFF's own directory that describe the picture rather than its
# layout (description, make, model, software, date, artist, copyright); the
# layout tags (size, strips, samples) are the encoder's to write.
TIFF_DESCRIPTIVE_TAGS = (270, 271, 272, 305, 306, 315, 33432)
ORIENTATION = 0x0112

# TIFF compressions that are written back as they were read; anything else
# (JPEG-in-TIFF, fax codings) is written uncompressed.
LOSSLESS_TIFF = frozenset({"raw", "tiff_lzw", "tiff_deflate", "tiff_adobe_deflate", "packbits"})


class UnsupportedImage(Exception):
    """A file that Pillow can read but this tool cannot resize faithfully."""


class TooLarge(Exception):
    """The output this file would get cannot be made or written."""


@dataclass
class Picture:
    """A decoded image as float32 planes in [0, 1]."""

    colour: np.ndarray  # (H, W) for grey, (H, W, 3) for RGB
    alpha: np.ndarray | None  # (H, W), or None without an alpha channel
    depth: int  # 8 or 16 bits per sample
    format: str  # one of FORMATS
    save_options: dict[str, Any]


def _pil() -> Any:
    from PIL import Image, ImageOps

    return Image, ImageOps


def _raw_mode(image: Any) -> str:
    # The packing the decoder will read, before loading: Pillow decodes
    # 16-bit colour into 8-bit modes, and this is where that shows.
    if not image.tile:
        return ""
    args = image.tile[0][3]  # (decoder, extents, offset, args)
    if isinstance(args, tuple):
        args = args[0] if args else ""
    return args if isinstance(args, str) else ""


def read_picture(path: Path, quality: int = DEFAULT_QUALITY) -> Picture:
    Image, ImageOps = _pil()
    with Image.open(path) as image:
        fmt = image.format
        if fmt not in FORMATS:
            raise UnsupportedImage(f"{fmt} images are not supported (only {FORMAT_NAMES})")
        frames = getattr(image, "n_frames", 1)
        if frames > 1:
            raise UnsupportedImage(f"has {frames} frames; only single images are supported")
        mode = image.mode
        if mode in ("RGB", "RGBA", "LA") and "16" in _raw_mode(image):
            raise UnsupportedImage(
                f"16-bit {mode} is not supported: Pillow decodes it only as 8-bit "
                "(16-bit is supported for grey images)")
        turned = _has_orientation(image)
        image.load()
        info = dict(image.info)
        options = _save_options(fmt, info, _metadata(image, fmt, turned), quality,
                                lossless=fmt == "WEBP" and _webp_is_lossless(path))
        # Rotate camera photos upright; the orientation tag written with the
        # output says so.
        image = ImageOps.exif_transpose(image) or image

        if mode == "1":
            image, mode = image.convert("L"), "L"
        elif mode in ("P", "PA"):
            has_alpha = mode == "PA" or "transparency" in info
            mode = "RGBA" if has_alpha else "RGB"
            image = image.convert(mode)

        if mode in ("I;16", "I;16L", "I;16B", "I;16N") or (mode == "I" and fmt == "PNG"):
            # Older Pillow opens 16-bit grey PNG as 32-bit "I"; the samples
            # are still 0..65535.
            samples = np.asarray(image)
            return Picture(_to_unit(samples, 16), None, 16, fmt, options)
        if mode not in ("L", "LA", "RGB", "RGBA"):
            raise UnsupportedImage(f"pixel format {mode} is not supported "
                                   "(grey, RGB or RGBA with 8-bit samples, or 16-bit grey)")
        samples = np.asarray(image)
    if mode == "L":
        return Picture(_to_unit(samples, 8), None, 8, fmt, options)
    if mode == "LA":
        return Picture(_to_unit(samples[:, :, 0], 8), _to_unit(samples[:, :, 1], 8), 8, fmt, options)
    if mode == "RGB":
        return Picture(_to_unit(samples, 8), None, 8, fmt, options)
    return Picture(_to_unit(samples[:, :, :3], 8), _to_unit(samples[:, :, 3], 8), 8, fmt, options)


def _has_orientation(image: Any) -> bool:
    # Asked before loading: Pillow may turn a TIFF's pixels upright while
    # loading them, and then drops the tag that said how.
    try:
        return ORIENTATION in image.getexif()
    except Exception:
        return False


def _metadata(image: Any, fmt: str, turned: bool) -> bytes | dict[int, Any] | None:
    """The file's EXIF (camera, date, ...) to write with the output, with its
    orientation set to 1 where it had one (`turned`), since the output's
    pixels are upright: EXIF bytes for JPEG, PNG and WebP, the descriptive
    tags for TIFF, None otherwise."""
    if fmt not in ("JPEG", "PNG", "WEBP", "TIFF"):
        return None
    Image, _ = _pil()
    try:
        exif = image.getexif()
        if fmt == "TIFF":
            # A TIFF's own directory also holds its layout, which must not
            # be copied to a file of another size; libtiff cannot write an
            # EXIF sub-directory, so only the descriptive tags go along.
            tags = {tag: exif[tag] for tag in TIFF_DESCRIPTIVE_TAGS if tag in exif}
            if turned or ORIENTATION in exif:
                tags[ORIENTATION] = 1
            return tags or None
        if not exif:
            return None
        # A copy: the image's own EXIF still has to tell exif_transpose how
        # to turn the pixels.
        upright = Image.Exif()
        upright.load(exif.tobytes())
        if ORIENTATION in upright:
            upright[ORIENTATION] = 1
        return bytes(upright.tobytes())
    except Exception:
        # Malformed EXIF is dropped rather than copied with an orientation
        # that no longer fits the pixels.
        return None


def _webp_is_lossless(path: Path) -> bool:
    # A WebP file is RIFF chunks: lossless pixels are a "VP8L" chunk, lossy
    # ones "VP8 ". Pillow does not say which it read.
    with open(path, "rb") as stream:
        head = stream.read(12)
        if head[:4] != b"RIFF" or head[8:12] != b"WEBP":
            return False
        while True:
            chunk = stream.read(8)
            if len(chunk) < 8:
                return False
            kind, size = chunk[:4], int.from_bytes(chunk[4:], "little")
            if kind in (b"VP8L", b"VP8 "):
                return kind == b"VP8L"
            stream.seek(size + (size & 1), os.SEEK_CUR)


def _save_options(fmt: str, info: dict[str, Any], metadata: bytes | dict[int, Any] | None,
                  quality: int, lossless: bool = False) -> dict[str, Any]:
    options: dict[str, Any] = {}
    if info.get("icc_profile"):
        options["icc_profile"] = info["icc_profile"]
    if info.get("dpi") and fmt in ("JPEG", "PNG", "TIFF", "BMP"):
        options["dpi"] = info["dpi"]
    if isinstance(metadata, dict):
        options["tiffinfo"] = metadata
    elif metadata:
        options["exif"] = metadata
    if fmt == "JPEG":
        options["quality"] = quality
    elif fmt == "WEBP":
        options.update({"lossless": True} if lossless else {"quality": quality})
    elif fmt == "TIFF" and info.get("compression") in LOSSLESS_TIFF:
        options["compression"] = info["compression"]
    return options


def _to_unit(samples: np.ndarray, depth: int) -> np.ndarray:
    top = np.float32(255 if depth == 8 else 65535)
    return samples.astype(np.float32) / top


def _from_unit(values: np.ndarray, depth: int) -> np.ndarray:
    top = 255 if depth == 8 else 65535
    scaled = np.clip(values, 0.0, 1.0) * np.float32(top)
    np.rint(scaled, out=scaled)
    samples: np.ndarray = scaled.astype(np.uint8 if depth == 8 else np.uint16)
    return samples


def encode_picture(picture: Picture) -> Any:
    Image, _ = _pil()
    colour = _from_unit(picture.colour, picture.depth)
    if picture.depth == 16:
        # Only 16-bit grey gets here: the reader refuses 16-bit colour.
        return Image.fromarray(colour)
    planes = [colour] if colour.ndim == 2 else [colour[:, :, c] for c in range(3)]
    if picture.alpha is not None:
        planes.append(_from_unit(picture.alpha, 8))
    mode = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}[len(planes)]
    if len(planes) == 1:
        return Image.fromarray(planes[0])
    return Image.merge(mode, [Image.fromarray(p) for p in planes])


def output_size(picture: Picture, rule: SizeRule) -> tuple[int, int]:
    return rule.target(*picture.colour.shape[:2])


def check_output(picture: Picture, h: int, w: int) -> None:
    """Refuse, before any work, an output that cannot be made or written."""
    if h > MAX_SIDE or w > MAX_SIDE or h * w > MAX_PIXELS:
        raise TooLarge(f"a {w}x{h} output is more than the {MAX_PIXELS} pixels "
                       "the tool makes for one image")
    side = FORMAT_MAX_SIDE.get(picture.format)
    if side is not None and max(h, w) > side:
        raise TooLarge(f"a {w}x{h} output is too large for {picture.format} "
                       f"(at most {side} pixels a side)")
    needed = _bytes_needed(picture, h, w)
    available = memory_available()
    if available is not None and needed > available:
        raise TooLarge(f"a {w}x{h} output needs about {_gib(needed)} of memory, "
                       f"more than the {_gib(available)} available")


def _bytes_needed(picture: Picture, h: int, w: int) -> int:
    height, width = (int(n) for n in picture.colour.shape[:2])
    planes = int(picture.colour.shape[2] if picture.colour.ndim == 3 else 1) + (picture.alpha is not None)
    sample = 1 if picture.depth == 8 else 2
    # On top of the decoded input: the premultiplied colour and the
    # library's own copy of each plane; then the float32 result, its
    # unpremultiplied and clipped copies, and the integer samples twice
    # (NumPy's and Pillow's).
    return 8 * height * width * planes + (12 + 2 * sample) * h * w * planes


def memory_available() -> int | None:
    """Bytes this process can still take, or None where that is unknown:
    the system's available memory and free swap, and no more than the
    address-space limit leaves."""
    available = None
    try:
        with open("/proc/meminfo") as stream:
            fields = dict(line.split(":", 1) for line in stream if ":" in line)
        available = sum(int(fields[key].split()[0]) * 1024
                        for key in ("MemAvailable", "SwapFree") if key in fields) or None
    except (OSError, ValueError):
        pass
    try:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_AS)[0]
        if limit != resource.RLIM_INFINITY:
            used = 0
            with open("/proc/self/status") as stream:
                for line in stream:
                    if line.startswith("VmSize:"):
                        used = int(line.split()[1]) * 1024
            room = max(0, limit - used)
            available = room if available is None else min(available, room)
    except (ImportError, OSError, ValueError):
        pass
    return available


def _gib(size: int) -> str:
    return f"{size / 2**30:.1f} GiB"


def resize_picture(picture: Picture, h: int, w: int, method: str, detail: float) -> Picture:
    def resize(plane: np.ndarray) -> np.ndarray:
        if method == "cubic":
            return vorelkan.cubic_resize(plane, h, w)
        return vorelkan.dpid_resize(plane, h, w, detail)

    if picture.alpha is None:
        return replace(picture, colour=resize(picture.colour))
    # Colour is resized premultiplied by alpha, so that the colour hidden
    # under transparent pixels weighs nothing and bleeds into no edge, then
    # divided again by the resized alpha.
    spread = picture.alpha if picture.colour.ndim == 2 else picture.alpha[:, :, np.newaxis]
    alpha = resize(picture.alpha)
    weighted = resize(picture.colour * spread)
    # A pixel whose alpha is written as 0 is invisible; its colour is 0, as
    # in every such pixel.
    visible = _from_unit(alpha, picture.depth) > 0
    if weighted.ndim == 3:
        visible = np.broadcast_to(visible[:, :, np.newaxis], weighted.shape)
        alpha_per_sample = np.broadcast_to(alpha[:, :, np.newaxis], weighted.shape)
    else:
        alpha_per_sample = alpha
    colour = np.zeros_like(weighted)
    np.divide(weighted, alpha_per_sample, out=colour, where=visible)
    return replace(picture, colour=colour, alpha=alpha)

