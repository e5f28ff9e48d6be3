"""Reading images into float32 planes, their metadata, resizing and encoding them back."""

from __future__ import annotations

import io
import os
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any, BinaryIO, Callable

import numpy as np

import vorelkan

from . import tiff
from .colour import srgb_profile, srgb_profile_bytes, to_srgb
from .deep import decode_16bit, is_deep_colour, raw_mode, write_png16
from .jpeg_quality import estimate_quality, with_pixel_aspect
from .sizes import MAX_PIXELS, MAX_SIDE

# Files picked up when walking a folder. A file named on the command line is
# tried whatever its name, and refused by content if it is none of these.
EXTENSIONS = frozenset({".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp", ".bmp", ".gif", ".avif",
                        ".heic", ".heif"})
FORMATS = frozenset({"PNG", "JPEG", "TIFF", "WEBP", "BMP", "GIF", "AVIF", "HEIF"})
FORMAT_NAMES = "PNG, JPEG, TIFF, WebP, BMP, GIF, AVIF or HEIC"

# The formats --format can ask for, and the suffix each output then gets.
OUTPUT_FORMATS = {"png": ("PNG", ".png"), "jpeg": ("JPEG", ".jpg"), "webp": ("WEBP", ".webp"),
                  "tiff": ("TIFF", ".tif"), "avif": ("AVIF", ".avif"), "heic": ("HEIF", ".heic")}

# Sides the encoders refuse past, after all the work has been done.
FORMAT_MAX_SIDE = {"JPEG": 65500, "WEBP": 16383, "GIF": 65535}

# The deepest samples each format holds: 8-bit, 16-bit or float32 ("32").
FORMAT_DEPTH = {"PNG": 16, "TIFF": 32, "JPEG": 8, "WEBP": 8, "BMP": 8, "GIF": 8, "AVIF": 8, "HEIF": 8}

# The lossy formats, written at --quality.
LOSSY = frozenset({"JPEG", "WEBP", "AVIF", "HEIF"})

HEIF_NEEDS = "HEIC needs pillow-heif: pip install pillow-heif (or, in the folder of the vorelkan " \
    "sources, pip install \".[heic]\")"

DEFAULT_QUALITY = 95

# Pillow's own refusal starts at twice its warning limit of 89,478,485
# pixels; the tool refuses there too unless told otherwise, in its own words.
DEFAULT_MAX_PIXELS = 2 * 89_478_485

# Tags of a TIFF's own directory that describe the picture rather than its
# layout (description, make, model, software, date, artist, copyright); the
# layout tags (size, strips, samples) are the encoder's to write.
TIFF_DESCRIPTIVE_TAGS = (270, 271, 272, 305, 306, 315, 33432)
ORIENTATION = 0x0112
EXIF_IFD = 0x8769
PIXEL_X_DIMENSION, PIXEL_Y_DIMENSION = 0xA002, 0xA003

# TIFF compressions that are written back as they were read; anything else
# (JPEG-in-TIFF, fax codings) is written uncompressed.
LOSSLESS_TIFF = frozenset({"raw", "tiff_lzw", "tiff_deflate", "tiff_adobe_deflate", "packbits"})


class UnsupportedImage(Exception):
    """A file that Pillow can read but this tool cannot resize faithfully."""


class TooLarge(Exception):
    """The output this file would get cannot be made or written."""


@dataclass(frozen=True)
class Treatment:
    """What is done to every file besides its size."""

    quality: int | None = DEFAULT_QUALITY  # None: the input's own tables (JPEG to JPEG)
    strip: bool = False  # drop EXIF, XMP and comments
    keep_icc: bool = True
    out_format: str | None = None  # a value of OUTPUT_FORMATS; None keeps each file's
    linear: bool = False  # resize in linear light
    fast_decode: bool = False  # JPEG: let the decoder scale down to twice the output
    max_pixels: int = DEFAULT_MAX_PIXELS
    to_srgb: bool = False  # convert colour through the embedded profile to sRGB
    # A JPEG written from a JPEG without --quality: at the input's
    # estimated quality rather than `quality`.
    follow_quality: bool = False


@dataclass
class Frame:
    colour: np.ndarray  # (H, W) for grey, (H, W, 3) for RGB
    alpha: np.ndarray | None  # (H, W), or None without an alpha channel
    duration: Any = None  # how long an animation shows it


@dataclass
class Picture:
    """A decoded image as float32 planes, in [0, 1] for integer samples."""

    frames: list[Frame]
    depth: int  # 8 or 16 bits per sample, or 32 for float samples
    format: str  # the format to write, one of FORMATS
    options: dict[str, Any] = field(default_factory=dict)
    linear: bool = False  # the planes hold linear light, to be encoded as sRGB

    @property
    def colour(self) -> np.ndarray:
        return self.frames[0].colour

    @property
    def alpha(self) -> np.ndarray | None:
        return self.frames[0].alpha


@dataclass(frozen=True)
class Header:
    """What the file's header says, before any pixel is decoded."""

    format: str
    height: int  # upright, after the EXIF orientation
    width: int
    frames: int
    orientation: int
    packing: str  # how the decoder reads the samples, such as "RGB;16B"
    bands: int = 3  # planes once decoded, alpha included


def _pil() -> Any:
    from PIL import Image, ImageOps

    # The tool checks the pixel count itself (--max-pixels), with its own
    # message; Pillow's check would warn with its own text, or refuse.
    Image.MAX_IMAGE_PIXELS = None
    return Image, ImageOps


def open_image(path: Path) -> Any:
    """The image at `path`, opened (not decoded) by Pillow, by pillow-heif
    for HEIC, or by tifffile for the float colour TIFF Pillow cannot open."""
    Image, _ = _pil()
    try:
        return Image.open(path)
    except Image.UnidentifiedImageError:
        kind = _container(path)
        if kind == "HEIF":
            if not _register_heif():
                raise UnsupportedImage(HEIF_NEEDS) from None
            return Image.open(path)
        if kind == "TIFF":
            try:
                return tiff.TiffPages(path)
            except ImportError as exc:
                raise UnsupportedImage(str(exc)) from None
            except Exception:
                pass
        raise


def _container(path: Path) -> str | None:
    with open(path, "rb") as stream:
        head = stream.read(16)
    if head[:4] in (b"II*\0", b"MM\0*"):
        return "TIFF"
    if head[4:8] == b"ftyp" and head[8:12] in (b"heic", b"heix", b"hevc", b"hevx", b"heim", b"heis",
                                               b"mif1", b"msf1"):
        return "HEIF"
    return None


def _register_heif() -> bool:
    """Let Pillow open and save HEIC, if pillow-heif is installed."""
    try:
        import pillow_heif
    except ImportError:
        return False
    pillow_heif.register_heif_opener()
    return True


def probe(image: Any) -> Header:
    fmt = image.format
    if fmt not in FORMATS:
        raise UnsupportedImage(f"{fmt} images are not supported (only {FORMAT_NAMES})")
    # Read first: asking a PNG for its EXIF may decode it.
    packing = raw_mode(image)
    orientation = _orientation(image)
    width, height = image.size
    # Pillow turns TIFFs upright while loading them, and then gives their
    # size upright already.
    stored = getattr(image, "_tile_size", None)
    turned_by_pillow = stored is not None and tuple(stored) != tuple(image.size)
    if orientation in (5, 6, 7, 8) and not turned_by_pillow:
        width, height = height, width
    # Palettes become RGB, or RGBA with transparency; CMYK becomes RGB.
    bands = {"P": 4, "PA": 4, "CMYK": 3, "1": 1}.get(image.mode, len(image.getbands()))
    return Header(fmt, height, width, getattr(image, "n_frames", 1), orientation, packing, bands)


def check_pixels(header: Header, max_pixels: int) -> None:
    """Refuse, from the header alone, a file whose frames or pages hold
    more pixels in all than `max_pixels`, or more than memory can decode:
    every frame is decoded before any is resized, so a small file of many
    frames is as large as its frames together."""
    frame = header.width * header.height
    pixels = frame * header.frames
    if pixels > max_pixels:
        size = f"{header.width}x{header.height}"
        if header.frames > 1:
            size += f" in {header.frames} frames or pages"
        raise TooLarge(f"is {size}, {pixels} pixels, more than the {max_pixels} that --max-pixels allows")
    # Each decoded sample becomes float32, and the resize takes a copy of
    # each plane: at least 8 bytes a sample before the output is counted.
    needed = 8 * pixels * header.bands
    available = memory_available()
    if available is not None and needed > available:
        raise TooLarge(f"{header.frames} frames of {header.width}x{header.height} need about "
                       f"{_gib(needed)} of memory to decode, more than the {_gib(available)} available")


def _orientation(image: Any) -> int:
    # Asked before loading: Pillow may turn a TIFF's pixels upright while
    # loading them, and then drops the tag that said how.
    try:
        value = image.getexif().get(ORIENTATION, 1)
        return value if value in range(1, 9) else 1
    except Exception:
        return 1


def _upright(samples: np.ndarray, orientation: int) -> np.ndarray:
    """The view of `samples` that turns them as EXIF orientation says."""
    if orientation == 2:
        return samples[:, ::-1]
    if orientation == 3:
        return samples[::-1, ::-1]
    if orientation == 4:
        return samples[::-1]
    if orientation == 5:
        return samples.swapaxes(0, 1)
    if orientation == 6:
        return np.rot90(samples, -1)
    if orientation == 7:
        return np.rot90(samples, 1)[::-1]
    if orientation == 8:
        return np.rot90(samples, 1)
    return samples


def read_picture(path: Path, image: Any, header: Header, treatment: Treatment,
                 target: tuple[int, int]) -> Picture:
    """Decode the open `image` (at `path`) upright into float32 planes, with
    what its output keeps of its metadata. `target` is the output's
    (rows, columns), which the JPEG decoder may approach (unless --exact-decode).
    `image` is closed once every frame is decoded, giving its memory back."""
    fmt = header.format
    out_format = OUTPUT_FORMATS[treatment.out_format][0] if treatment.out_format else fmt
    mode = image.mode
    if header.packing.startswith("LA;16"):
        raise UnsupportedImage("16-bit grey with alpha is not supported (16-bit grey, RGB and RGBA are)")
    if header.frames > 1 and out_format in ("JPEG", "BMP"):
        raise UnsupportedImage(f"has {header.frames} frames, and {out_format} holds one; "
                               "--format png, webp or tiff keeps them all")
    if treatment.to_srgb and image.info.get("icc_profile") and \
            (is_deep_colour(mode, header.packing) or isinstance(image, tiff.TiffPages)):
        raise UnsupportedImage("--to-srgb converts 8-bit colour only, and this file has 16-bit or float "
                               "colour with an ICC profile (without --to-srgb it keeps its profile)")
    options = _options(path, image, header, treatment, out_format)
    if treatment.fast_decode and fmt == "JPEG":
        # DCT scaling in the decoder, by a power of two, to no less than
        # twice the output a side, so that the exact resize still does the
        # reduction that shows.
        rows, columns = target
        if header.orientation in (5, 6, 7, 8):
            rows, columns = columns, rows
        image.draft(mode, (2 * columns, 2 * rows))
    frames = []
    depth = 8
    for index in range(header.frames):
        if index:
            image.seek(index)
        frame, depth, icc = _frame(path, image, index, header, treatment)
        if icc is not None:
            options["icc_profile"] = icc
        frames.append(frame)
    if header.frames > 1:
        # Frames of one file share a depth and a layout; the first sets them.
        if any(f.colour.shape != frames[0].colour.shape or (f.alpha is None) != (frames[0].alpha is None)
               for f in frames):
            frames = [_like(f, frames[0]) for f in frames]
    # Every frame is decoded: the decoded image's memory goes back before
    # the resize takes its own.
    image.close()
    depth = min(depth, FORMAT_DEPTH[out_format])
    if not treatment.keep_icc:
        options.pop("icc_profile", None)
    return Picture(frames, depth, out_format, options, linear=treatment.linear and depth != 32)


def _like(frame: Frame, first: Frame) -> Frame:
    if frame.colour.shape != first.colour.shape:
        raise UnsupportedImage("has frames or pages of different sizes or colours")
    if first.alpha is not None and frame.alpha is None:
        return Frame(frame.colour, np.ones(frame.colour.shape[:2], np.float32), frame.duration)
    if first.alpha is None and frame.alpha is not None:
        raise UnsupportedImage("has frames or pages with and without transparency")
    return frame


def _frame(path: Path, image: Any, index: int, header: Header,
           treatment: Treatment) -> tuple[Frame, int, bytes | None]:
    """One frame (or page) of `image` as planes, with its depth, and the ICC
    profile that replaces the file's when its colours were converted."""
    Image, _ = _pil()
    mode = image.mode
    linear = treatment.linear
    icc = None
    if isinstance(image, tiff.TiffPages):
        samples, orientation = tiff.read_page(path, index)
        depth = 32 if samples.dtype == np.float32 else 16
        return _split(_upright(samples, orientation), depth, linear, None), depth, None
    if is_deep_colour(image.mode, header.packing if index == 0 else raw_mode(image)):
        def reopen() -> Any:
            again = Image.open(path)
            if index:
                again.seek(index)
            return again

        samples, orientation = decode_16bit(reopen)
        samples = _upright(samples, orientation)
        return _split(samples, 16, linear, None), 16, None
    image.load()  # a frame's duration is known once it is decoded
    duration = image.info.get("duration") if header.frames > 1 else None
    if header.frames > 1 and header.format in ("GIF", "WEBP"):
        # Animation frames come composed onto the canvas; palettes and
        # transparency become RGBA.
        converted = image.convert("RGBA" if _has_alpha(image) else "RGB")
        if treatment.to_srgb:
            converted, icc = to_srgb(converted)
        return _frame_of(converted, 1, linear, duration), 8, icc
    orientation = _orientation(image)
    if mode == "1":
        image, mode = image.convert("L"), "L"
    elif mode in ("P", "PA"):
        mode = "RGBA" if _has_alpha(image) else "RGB"
        image = image.convert(mode)
    elif mode == "CMYK":
        # Resized as sRGB: converted through the file's own profile where
        # it has one, and written with an sRGB profile.
        image, icc = _cmyk_to_srgb(image)
        mode = "RGB"
    if treatment.to_srgb and mode in ("RGB", "RGBA") and icc is None:
        # Grey keeps its own profile: it has no colour to convert.
        image, icc = to_srgb(image)
    if mode in ("I;16", "I;16L", "I;16B", "I;16N") or (mode == "I" and header.format == "PNG"):
        # Older Pillow opens 16-bit grey PNG as 32-bit "I"; the samples
        # are still 0..65535.
        samples = _upright(np.asarray(image), orientation)
        return Frame(_to_unit(samples, 16, linear), None, duration), 16, icc
    if mode == "F":
        samples = _upright(np.asarray(image), orientation)
        return Frame(np.array(samples, np.float32), None, duration), 32, icc
    if mode not in ("L", "LA", "RGB", "RGBA"):
        raise UnsupportedImage(f"pixel format {mode} is not supported (grey, RGB, RGBA or CMYK "
                               "with 8-bit samples, 16-bit grey, RGB or RGBA, or float grey)")
    return _frame_of(image, orientation, linear, duration), 8, icc


# Samples converted at a time: the 8-bit samples are never whole in NumPy,
# only in Pillow's image and in the float32 result, and the float32 result
# is never whole twice. Small enough that a band's own arrays stay in the
# caches, and large enough that NumPy's loops run long.
BAND_SAMPLES = 1 << 18


def _band_rows(row_samples: int) -> int:
    """Rows of `row_samples` samples each in one band."""
    return max(1, BAND_SAMPLES // max(1, row_samples))


def _frame_of(image: Any, orientation: int, linear: bool, duration: Any) -> Frame:
    """The 8-bit Pillow `image` as float32 planes, turned by `orientation`.

    Converted a band of rows at a time, straight into one float32 array,
    colour and alpha side by side: NumPy's own copy of the whole image, and
    the bytes Pillow makes to give it, would each cost as much memory as
    the decoded image again, in every worker, for every file. Each sample's
    value is the one the whole-image conversion gives.
    """
    width, height = image.size
    channels = len(image.getbands())
    row = (width, channels) if channels > 1 else (width,)
    unit = np.empty((height, *row), np.float32)
    step = _band_rows(width * channels)
    for top in range(0, height, step):
        bottom = min(height, top + step)
        band = np.frombuffer(image.crop((0, top, width, bottom)).tobytes(), np.uint8)
        band = band.reshape(bottom - top, *row)
        if channels in (2, 4):
            _to_unit(band[:, :, :-1], 8, linear, out=unit[top:bottom, :, :-1])
            _to_unit(band[:, :, -1], 8, False, out=unit[top:bottom, :, -1])
        else:
            _to_unit(band, 8, linear, out=unit[top:bottom])
    unit = _upright(unit, orientation)
    if channels in (2, 4):
        colour = unit[:, :, 0] if channels == 2 else unit[:, :, :3]
        return Frame(colour, unit[:, :, -1], duration)
    return Frame(unit, None, duration)


def _has_alpha(image: Any) -> bool:
    return image.mode in ("RGBA", "LA", "PA") or "transparency" in image.info


def _split(samples: np.ndarray, depth: int, linear: bool, duration: Any) -> Frame:
    if samples.ndim == 3 and samples.shape[2] in (2, 4):
        alpha = _to_unit(samples[:, :, -1], depth, False)
        colour = samples[:, :, 0] if samples.shape[2] == 2 else samples[:, :, :3]
        return Frame(_to_unit(colour, depth, linear), alpha, duration)
    return Frame(_to_unit(samples, depth, linear), None, duration)


def _cmyk_to_srgb(image: Any) -> tuple[Any, bytes | None]:
    from PIL import ImageCms

    srgb = srgb_profile()
    profile = image.info.get("icc_profile")
    if not profile:
        return image.convert("RGB"), None
    try:
        converted = ImageCms.profileToProfile(image, ImageCms.ImageCmsProfile(io.BytesIO(profile)),
                                              srgb, outputMode="RGB")
    except (ImageCms.PyCMSError, OSError):
        return image.convert("RGB"), None
    return converted, srgb_profile_bytes()


def _to_unit(samples: np.ndarray, depth: int, linear: bool, out: np.ndarray | None = None) -> np.ndarray:
    """Samples as float32 in [0, 1] (or linear light), made as one array
    (or written into `out`): no full-size temporary besides the result.
    Float samples are kept as they are, in linear light or not."""
    if out is None:
        out = np.empty(samples.shape, np.float32)
    if depth == 32:
        out[...] = samples
    elif linear:
        np.take(_decoding_table(depth), samples, out=out)
    else:
        # The samples are widened to float32 inside the loop: the float32
        # quotient of each, as from a float32 copy divided by the same.
        np.divide(samples, np.float32(255 if depth == 8 else 65535), out=out, dtype=np.float32)
    return out


_tables: dict[int, np.ndarray] = {}


def _decoding_table(depth: int) -> np.ndarray:
    """Linear light of every sample value, by the sRGB transfer function."""
    if depth not in _tables:
        top = 255 if depth == 8 else 65535
        unit = np.arange(top + 1, dtype=np.float32) / np.float32(top)
        _tables[depth] = np.where(unit <= np.float32(0.04045), unit / np.float32(12.92),
                                  ((unit + np.float32(0.055)) / np.float32(1.055)) ** np.float32(2.4)
                                  ).astype(np.float32)
    return _tables[depth]


def _to_srgb(values: np.ndarray) -> np.ndarray:
    values = np.clip(values, 0.0, 1.0)
    curve = np.float32(1.055) * values ** np.float32(1 / 2.4) - np.float32(0.055)
    result: np.ndarray = np.where(values <= np.float32(0.0031308), values * np.float32(12.92), curve)
    return result.astype(np.float32)


def _options(path: Path, image: Any, header: Header, treatment: Treatment,
             out_format: str) -> dict[str, Any]:
    """What the output keeps: profile, resolution, metadata and the
    encoder's settings. EXIF is kept as an Exif object, whose pixel
    dimensions are set when the output's size is known."""
    info = image.info
    options: dict[str, Any] = {}
    if info.get("icc_profile"):
        options["icc_profile"] = info["icc_profile"]
    dpi = _resolution(image, header)
    if dpi and out_format in ("JPEG", "PNG", "TIFF", "BMP"):
        options["dpi"] = dpi
    aspect = info.get("jfif_density") if dpi is None and info.get("jfif_unit") == 0 else None
    if aspect and tuple(aspect) != (1, 1) and out_format == "JPEG" and header.format == "JPEG":
        options["pixel_aspect"] = tuple(aspect)
    if not treatment.strip:
        exif = _exif(image, header)
        if exif is not None and out_format == "TIFF":
            tags = {tag: exif[tag] for tag in TIFF_DESCRIPTIVE_TAGS if tag in exif}
            if ORIENTATION in exif or header.orientation != 1:
                tags[ORIENTATION] = 1
            if tags:
                options["tiffinfo"] = tags
        elif exif is not None and out_format in ("JPEG", "PNG", "WEBP", "AVIF", "HEIF"):
            options["exif"] = exif
        if info.get("comment") and out_format in ("JPEG", "GIF"):
            options["comment"] = info["comment"]
        if info.get("xmp") and out_format in ("JPEG", "WEBP", "AVIF", "HEIF"):
            options["xmp"] = info["xmp"]
    if out_format == "JPEG":
        if header.format == "JPEG":
            from PIL import JpegImagePlugin

            sampling = JpegImagePlugin.get_sampling(image)
            if sampling >= 0:
                options["subsampling"] = sampling
            if treatment.quality is None and getattr(image, "quantization", None):
                options["qtables"] = dict(image.quantization)
        if "qtables" not in options:
            quality = treatment.quality or DEFAULT_QUALITY
            if treatment.follow_quality and header.format == "JPEG":
                quality = estimate_quality(getattr(image, "quantization", None) or {}) or quality
            options["quality"] = quality
    elif out_format == "WEBP":
        lossless = header.format == "WEBP" and _webp_is_lossless(path)
        options.update({"lossless": True} if lossless else {"quality": treatment.quality or DEFAULT_QUALITY})
    elif out_format in ("AVIF", "HEIF"):
        options["quality"] = treatment.quality or DEFAULT_QUALITY
    elif out_format == "TIFF" and header.format == "TIFF" and info.get("compression") in LOSSLESS_TIFF:
        options["compression"] = info["compression"]
    if header.frames > 1:
        if "loop" in info:
            options["loop"] = info["loop"]
    return options


def _resolution(image: Any, header: Header) -> Any:
    """The file's resolution in dots per inch, or None if it gives none.

    A JPEG whose JFIF header gives only a pixel aspect (density unit 0)
    has no resolution, whatever Pillow makes of it: Pillow then takes the
    EXIF resolution even when EXIF says it has no unit either, or 72."""
    dpi = image.info.get("dpi")
    if header.format == "JPEG" and image.info.get("jfif_unit") == 0:
        try:
            unit = image.getexif().get(0x0128)
        except Exception:
            unit = None
        if unit not in (2, 3):  # inches or centimetres
            return None
    return dpi


def _exif(image: Any, header: Header) -> Any:
    """A copy of the file's EXIF with its orientation set to 1, since the
    output's pixels are upright, or None without (or with malformed) EXIF."""
    Image, _ = _pil()
    try:
        exif = image.getexif()
        if not exif:
            return None
        upright = Image.Exif()
        upright.load(exif.tobytes())
        if ORIENTATION in upright or header.orientation != 1:
            upright[ORIENTATION] = 1
        return upright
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


def _from_unit(values: np.ndarray, depth: int, linear: bool = False, out: np.ndarray | None = None) -> np.ndarray:
    """Unit samples (or linear light) as the integer samples of `depth` bits
    (clipped, scaled and rounded to nearest even), or float32 for depth 32;
    in `out` if given. Converted a band of rows at a time: the float32
    result is not copied whole for its clipping and rounding."""
    if depth == 32:
        if out is None:
            return np.asarray(values, np.float32)
        out[...] = values
        return out
    top = np.float32(255 if depth == 8 else 65535)
    if out is None:
        out = np.empty(values.shape, np.uint8 if depth == 8 else np.uint16)
    step = _band_rows(values[0].size)
    # One band's float32 values at a time, in the same memory for each band.
    scratch = np.empty((min(step, len(values)), *values.shape[1:]), np.float32)
    for start in range(0, len(values), step):
        band = values[start:start + step]
        scaled = scratch[:len(band)]
        if linear:
            scaled[...] = _to_srgb(band)
        else:
            np.clip(band, 0.0, 1.0, out=scaled)
        scaled *= top
        np.rint(scaled, out=scaled)
        out[start:start + step] = scaled  # whole numbers in range: the cast is exact
    return out


def _samples(frame: Frame, picture: Picture) -> np.ndarray:
    """The frame's integer (or float) samples, channels last, alpha last."""
    colour, alpha = frame.colour, frame.alpha
    if alpha is not None and picture.format == "JPEG":
        # JPEG holds no transparency: shown over white, as it would be on a page.
        spread = alpha if colour.ndim == 2 else alpha[:, :, np.newaxis]
        colour = colour * spread + (np.float32(1) - spread)
        alpha = None
    if alpha is None:
        return _from_unit(colour, picture.depth, picture.linear)
    channels = colour.shape[2] if colour.ndim == 3 else 1
    kind = {8: np.uint8, 16: np.uint16, 32: np.float32}[picture.depth]
    samples = np.empty((*colour.shape[:2], channels + 1), kind)
    _from_unit(colour, picture.depth, picture.linear,
               out=samples[:, :, :channels] if colour.ndim == 3 else samples[:, :, 0])
    _from_unit(alpha, picture.depth, out=samples[:, :, -1])
    return samples


def encoder(picture: Picture) -> Callable[[BinaryIO], None]:
    """What writes the picture to a stream, in its format, with its options.
    Made before the stream is opened, so that a failure leaves no file."""
    Image, _ = _pil()
    options = dict(picture.options)
    aspect = options.pop("pixel_aspect", None)
    height, width = picture.colour.shape[:2]
    exif = options.get("exif")
    if exif is not None:
        dimensions = exif.get_ifd(EXIF_IFD)
        if PIXEL_X_DIMENSION in dimensions or PIXEL_Y_DIMENSION in dimensions:
            dimensions[PIXEL_X_DIMENSION], dimensions[PIXEL_Y_DIMENSION] = width, height
        options["exif"] = exif.tobytes()
    pages = [_samples(frame, picture) for frame in picture.frames]
    deep = picture.depth == 32 or (picture.depth == 16 and pages[0].ndim == 3)
    fmt = picture.format
    if deep and not (fmt == "TIFF" and picture.depth == 32 and pages[0].ndim == 2):
        icc, dpi = options.get("icc_profile"), options.get("dpi")
        if fmt == "PNG":
            if len(pages) > 1:
                raise UnsupportedImage("16-bit colour animations are not supported")
            return lambda stream: write_png16(stream, pages[0], icc, dpi, options.get("exif"))
        compress = options.get("compression", "raw") != "raw"
        return lambda stream: tiff.write_tiff(stream, pages, icc, dpi, options.get("tiffinfo"), compress)
    images = [Image.fromarray(page) for page in pages]
    if len(images) > 1:
        options.update(save_all=True, append_images=images[1:])
        durations = [frame.duration for frame in picture.frames]
        if all(d is not None for d in durations):
            options["duration"] = durations
        if fmt == "GIF" and picture.alpha is not None:
            options["disposal"] = 2  # each frame is whole: clear what the last showed
    if fmt == "HEIF" and not _register_heif():
        raise UnsupportedImage(HEIF_NEEDS)
    if aspect is not None:
        def write_with_aspect(stream: BinaryIO) -> None:
            encoded = io.BytesIO()
            images[0].save(encoded, format=fmt, **options)
            stream.write(with_pixel_aspect(encoded.getvalue(), aspect))

        return write_with_aspect
    return lambda stream: images[0].save(stream, format=fmt, **options)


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
    sample = {8: 1, 16: 2, 32: 4}[picture.depth]
    frames = len(picture.frames)
    # On top of the decoded input: the premultiplied colour and the
    # library's own copy of each plane; then the float32 result, its
    # unpremultiplied and clipped copies, and the integer samples twice
    # (NumPy's and Pillow's).
    return frames * (8 * height * width * planes + (12 + 2 * sample) * h * w * planes)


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


def resize_picture(picture: Picture, h: int, w: int, method: str, detail: float,
                   rounding: str = "end", owned: bool = False) -> Picture:
    """The picture resized; with `rounding` "passes" (cubic on integer
    samples), each one-axis pass is rounded to the samples' depth, as
    MATLAB's imresize rounds, rather than only the result. With `owned`,
    the caller uses `picture` no more, and its planes may be overwritten."""
    return replace(picture, frames=[_resize_frame(f, picture.depth, h, w, method, detail, rounding, owned)
                                    for f in picture.frames])


def _resize_frame(frame: Frame, depth: int, h: int, w: int, method: str, detail: float,
                  rounding: str, owned: bool) -> Frame:
    def resize(plane: np.ndarray) -> np.ndarray:
        if method == "cubic" and rounding == "passes" and depth in (8, 16):
            from vorelkan_pairs import round_each_pass

            return round_each_pass(plane, h, w, 255 if depth == 8 else 65535)
        if method == "cubic":
            return vorelkan.cubic_resize(plane, h, w)
        return vorelkan.dpid_resize(plane, h, w, detail)

    if frame.alpha is None:
        return replace(frame, colour=resize(frame.colour))
    # Colour is resized premultiplied by alpha, so that the colour hidden
    # under transparent pixels weighs nothing and bleeds into no edge, then
    # divided again by the resized alpha. Premultiplied in place when the
    # planes are the caller's no more: a copy would be as large as the colour.
    spread = frame.alpha if frame.colour.ndim == 2 else frame.alpha[:, :, np.newaxis]
    alpha = resize(frame.alpha)
    premultiplied = np.multiply(frame.colour, spread, out=frame.colour) if owned else frame.colour * spread
    weighted = resize(premultiplied)
    del premultiplied
    # A pixel whose alpha is written as 0 is invisible; its colour is 0, as
    # in every such pixel. The division is written over the resized colour,
    # which is this call's own.
    visible = _from_unit(alpha, 8 if depth == 32 else depth) > 0
    if weighted.ndim == 3:
        visible = np.broadcast_to(visible[:, :, np.newaxis], weighted.shape)
        alpha_per_sample = np.broadcast_to(alpha[:, :, np.newaxis], weighted.shape)
    else:
        alpha_per_sample = alpha
    np.divide(weighted, alpha_per_sample, out=weighted, where=visible)
    np.copyto(weighted, np.float32(0), where=~visible)
    return replace(frame, colour=weighted, alpha=alpha)
