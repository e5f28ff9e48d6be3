"""Float colour TIFF read, and 16-bit colour and float TIFF written, through tifffile.

Pillow cannot open float colour TIFF at all, and writes neither 16-bit
colour nor float colour; tifffile does both, page by page. 16-bit colour
TIFF is still read through Pillow (see deep.py): its libtiff decodes every
compression, where tifffile alone decodes only uncompressed and deflated
strips (LZW and the rest need imagecodecs). tifffile is imported only when
such a file is met.
"""

from __future__ import annotations

import io
from pathlib import Path
from typing import Any, BinaryIO, Sequence

import numpy as np

ORIENTATION_TAG = 274

# tifffile's names of the lossless compressions, as Pillow names them
# (which is how the rest of the tool says what to write back).
COMPRESSION_NAMES = {1: "raw", 5: "tiff_lzw", 8: "tiff_adobe_deflate", 32946: "tiff_deflate", 32773: "packbits"}

# Descriptive tags written as text (description, make, model, software,
# date, artist, copyright); the layout tags are tifffile's to write.
TEXT_TAGS = (270, 271, 272, 305, 306, 315, 33432)


def _library() -> Any:
    try:
        import tifffile
    except ImportError:
        raise ImportError("16-bit colour and float TIFF need tifffile: pip install tifffile "
                          "(or, in the folder of the vorelkan sources, pip install \".[cli]\")") from None
    return tifffile


def read_page(path: Path, index: int) -> tuple[np.ndarray, int]:
    """Page `index` of the TIFF at `path` as (H, W[, C]) samples, uint16 or
    float32, with the orientation its tag gives (not yet applied). A
    compression that needs imagecodecs fails with tifffile's words."""
    tifffile = _library()
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[index]
        samples = page.asarray()
        axes = page.axes
        orientation = page.tags.get(ORIENTATION_TAG)
        orientation = int(orientation.value) if orientation is not None else 1
    if "S" in axes and axes.index("S") < axes.index("Y"):  # planar: one plane per channel
        samples = np.moveaxis(samples, axes.index("S"), -1)
    samples = samples.reshape(samples.shape[-3:] if samples.ndim >= 3 and "S" in axes else samples.shape[-2:])
    if samples.dtype.kind == "f":
        samples = samples.astype(np.float32, copy=False)
    elif samples.dtype != np.uint16:
        raise ValueError(f"TIFF samples of type {samples.dtype} are not supported here (16-bit or float)")
    return samples, orientation if orientation in range(1, 9) else 1


class TiffPages:
    """A TIFF that Pillow cannot open (float colour), seen through tifffile
    with the few attributes of a Pillow image that the reader asks for."""

    format = "TIFF"
    tile: list[Any] = []

    def __init__(self, path: Path) -> None:
        tifffile = _library()
        from PIL import Image

        with tifffile.TiffFile(path) as tif:
            page = tif.pages[0]
            channels = page.samplesperpixel
            if page.dtype is None or page.dtype.kind != "f" or channels not in (1, 2, 3, 4):
                raise ValueError("not a float TIFF")
            self.mode = {1: "F", 2: "LA", 3: "RGB", 4: "RGBA"}[channels]
            self.size = (page.imagewidth, page.imagelength)
            self.n_frames = len(tif.pages)
            tags = page.tags
            self.info: dict[str, Any] = {
                "compression": COMPRESSION_NAMES.get(int(page.compression), "other"),
            }
            if 34675 in tags:
                self.info["icc_profile"] = bytes(tags[34675].value)
            if 282 in tags and 283 in tags:
                self.info["dpi"] = tuple(_ratio(tags[tag].value) for tag in (282, 283))
            self._exif = Image.Exif()
            for tag in (ORIENTATION_TAG, *TEXT_TAGS):
                if tag in tags:
                    value = tags[tag].value
                    self._exif[tag] = int(value) if isinstance(value, int) else value

    def getexif(self) -> Any:
        return self._exif

    def getbands(self) -> tuple[str, ...]:
        return tuple(self.mode) if self.mode != "F" else ("F",)

    def seek(self, index: int) -> None:
        pass  # each page is read by read_page

    def load(self) -> None:
        pass

    def close(self) -> None:
        pass

    def __enter__(self) -> "TiffPages":
        return self

    def __exit__(self, *exc: Any) -> None:
        pass


def _ratio(value: Any) -> float:
    if isinstance(value, tuple):
        return value[0] / value[1] if value[1] else 0.0
    return float(value)


def write_tiff(stream: BinaryIO, pages: Sequence[np.ndarray], icc: bytes | None = None,
               dpi: tuple[float, float] | None = None, tags: dict[int, Any] | None = None,
               compress: bool = False) -> None:
    """A TIFF of uint16 or float32 `pages` (H, W[, C]), deflate-compressed
    if `compress`. A second or fourth channel is unassociated alpha."""
    tifffile = _library()
    extratags: list[tuple[int, str, int, Any, bool]] = []
    for tag, value in (tags or {}).items():
        if isinstance(value, str):
            extratags.append((tag, "s", 0, value, True))
        elif isinstance(value, int) and tag == ORIENTATION_TAG:
            extratags.append((tag, "H", 1, value, True))
    # Written in memory first: tifffile takes a file by its name, and the
    # stream here is an open temporary file that has none.
    buffer = io.BytesIO()
    with tifffile.TiffWriter(buffer) as writer:
        for page in pages:
            channels = 1 if page.ndim == 2 else page.shape[2]
            writer.write(
                page,
                photometric="rgb" if channels >= 3 else "minisblack",
                planarconfig="contig" if channels > 1 else None,
                extrasamples=["unassalpha"] if channels in (2, 4) else None,
                compression="adobe_deflate" if compress else None,
                iccprofile=icc,
                resolution=(dpi[0], dpi[1]) if dpi else None,
                resolutionunit="inch" if dpi else None,
                extratags=extratags,
                software=False,  # the input's own, if any, is among the tags
                metadata=None,
            )
    stream.write(buffer.getbuffer())
