"""vorelkan-resize: resize PNG, JPEG, TIFF, WebP, BMP and GIF files with vorelkan.

Each image is read with Pillow, converted to float32 in [0, 1], resized with
``vorelkan.dpid_resize`` or ``vorelkan.cubic_resize`` (colour premultiplied
by alpha), clipped, rounded back to its own bit depth (8 or 16) and written
in its own format under the output folder, keeping the layout of the input
folders and the file's metadata. Files are processed in
parallel on threads: the resize functions release the interpreter lock, and
so do Pillow's decoders and encoders for most of their work.

Run ``vorelkan-resize --help`` (or ``python -m vorelkan_cli --help``).
"""

from __future__ import annotations

import argparse
import math
import os
import shutil
import stat
import sys
import tempfile
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, Sequence, TextIO

import numpy as np

import vorelkan
from vorelkan_runtime import InternalFailure

PROG = "vorelkan-resize"

# Files picked up when walking a folder. A file named on the command line is
# tried whatever its name, and refused by content if it is none of these.
EXTENSIONS = frozenset({".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp", ".bmp", ".gif"})
FORMATS = frozenset({"PNG", "JPEG", "TIFF", "WEBP", "BMP", "GIF"})
FORMAT_NAMES = "PNG, JPEG, TIFF, WebP, BMP or GIF"

# The largest side the library takes, and the most output pixels the tool
# asks of it: a request past these cannot succeed for any file, so it is a
# usage error rather than one failure per file.
MAX_SIDE = 2**31 - 1
MAX_PIXELS = 2**31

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

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class UnsupportedImage(Exception):
    """A file that Pillow can read but this tool cannot resize faithfully."""


class OutputExists(Exception):
    """The destination appeared while the file was being processed."""


class TooLarge(Exception):
    """The output this file would get cannot be made or written."""


def _is_internal_failure(exc: BaseException) -> bool:
    # The extension raises vorelkan_runtime.InternalFailure, which derives
    # from BaseException. It is told apart so that one bad file cannot end
    # the whole run, while KeyboardInterrupt and SystemExit still do.
    return isinstance(exc, InternalFailure)


# --------------------------------------------------------------------------
# Output size


@dataclass(frozen=True)
class SizeRule:
    """How the output size follows from the input size."""

    kind: str  # "size", "scale", "width" or "height"
    width: int = 0
    height: int = 0
    factor: float = 0.0

    def target(self, height: int, width: int) -> tuple[int, int]:
        """(rows, columns) of the output for an input of `height` x `width`."""
        if self.kind == "size":
            return self.height, self.width
        if self.kind == "scale":
            return _scaled(height, self.factor), _scaled(width, self.factor)
        if self.kind == "width":
            return _scaled(height, self.width / width), self.width
        return self.height, _scaled(width, self.height / height)


def _scaled(length: int, factor: float) -> int:
    # Round half up and never reach 0: a 1-pixel-wide strip scaled by 0.1
    # stays 1 pixel wide rather than vanishing.
    return max(1, math.floor(length * factor + 0.5))


# --------------------------------------------------------------------------
# Reading and writing images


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


# --------------------------------------------------------------------------
# Writing without clobbering


def write_atomically(image: Any, picture: Picture, dest: Path, overwrite: bool, file_mode: int) -> None:
    """Write to a temporary file beside `dest`, then move it into place.

    A reader of `dest` sees either nothing (or the old file) or the complete
    new file, never a partial one. Without `overwrite` the move is done with
    a hard link, which fails if `dest` exists, so a file that appeared in
    the meantime is not replaced either.
    """
    dest.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp_name = tempfile.mkstemp(prefix=f".{dest.name}.", suffix=".tmp", dir=dest.parent)
    tmp = Path(tmp_name)
    try:
        # mkstemp creates the file readable by its owner only; give the
        # output the permissions an ordinary new file would get.
        os.fchmod(fd, file_mode)
        with os.fdopen(fd, "wb") as stream:
            image.save(stream, format=picture.format, **picture.save_options)
        if overwrite:
            os.replace(tmp, dest)
            return
        try:
            os.link(tmp, dest)
        except FileExistsError:
            raise OutputExists() from None
        except OSError:
            # A file system without hard links: check, then move. Only a
            # file created in the instant between the two is at risk.
            if dest.exists():
                raise OutputExists() from None
            os.replace(tmp, dest)
    finally:
        tmp.unlink(missing_ok=True)


def check_writable(outdir: Path) -> str | None:
    """Why nothing can be written into `outdir` (creating it if need be),
    or None if a file can be. Tried by writing one, since permissions alone
    do not tell (read-only mounts, access lists, root)."""
    try:
        outdir.mkdir(parents=True, exist_ok=True)
        fd, name = tempfile.mkstemp(prefix=f".{PROG}-", suffix=".tmp", dir=outdir)
        os.close(fd)
        os.unlink(name)
    except OSError as exc:
        return exc.strerror or str(exc)
    return None


# --------------------------------------------------------------------------
# One file


@dataclass(frozen=True)
class Job:
    source: Path
    dest: Path


@dataclass(frozen=True)
class Outcome:
    job: Job
    status: str  # "done", "skipped" or "failed"
    message: str = ""
    blocky: bool = False  # enlarged with dpid, which is made for reductions


@dataclass(frozen=True)
class Settings:
    rule: SizeRule
    method: str | None  # None: cubic for enlargements, dpid otherwise
    detail: float
    overwrite: bool
    file_mode: int
    quality: int = DEFAULT_QUALITY


def process(job: Job, settings: Settings) -> Outcome:
    """Resize one file. Every failure of this file becomes its Outcome."""
    if not settings.overwrite and job.dest.exists():
        return Outcome(job, "skipped", f"{job.dest} exists (use --overwrite to replace it)")
    try:
        picture = read_picture(job.source, settings.quality)
        h, w = output_size(picture, settings.rule)
        height, width = picture.colour.shape[:2]
        enlarging = h > height or w > width
        method = settings.method or ("cubic" if enlarging else "dpid")
        check_output(picture, h, w)
        resized = resize_picture(picture, h, w, method, settings.detail)
        image = encode_picture(resized)
        write_atomically(image, resized, job.dest, settings.overwrite, settings.file_mode)
    except OutputExists:
        return Outcome(job, "skipped", f"{job.dest} exists (use --overwrite to replace it)")
    except Exception as exc:
        return Outcome(job, "failed", _describe(exc))
    except BaseException as exc:
        if not _is_internal_failure(exc):
            raise
        return Outcome(job, "failed", f"resize failed: {exc}")
    return Outcome(job, "done", blocky=enlarging and method == "dpid")


def _describe(exc: Exception) -> str:
    from PIL import UnidentifiedImageError

    if isinstance(exc, UnidentifiedImageError):
        return f"not a readable image ({FORMAT_NAMES} expected)"
    if isinstance(exc, MemoryError):
        return "out of memory"
    if isinstance(exc, OSError) and exc.strerror:
        where = f": {exc.filename}" if exc.filename else ""
        return f"{exc.strerror}{where}"
    text = str(exc)
    return text if text else type(exc).__name__


# --------------------------------------------------------------------------
# Finding the files


@dataclass
class Plan:
    jobs: list[Job]
    problems: list[Outcome]  # inputs that are missing, empty or collide
    ignored: int  # files in the folders that are not images by their name


def plan_jobs(inputs: Sequence[str], outdir: Path) -> Plan:
    """Map every input file to its output path.

    A file named on the command line goes straight into `outdir`; the files
    under a folder keep their path relative to that folder. Hidden files and
    folders are not walked, nor is `outdir` itself when it lies inside an
    input folder (so a second run does not resize its own results).
    """
    plan = Plan([], [], 0)
    claimed: dict[Path, Path] = {}
    out_real = os.path.realpath(outdir)

    def add(source: Path, dest: Path) -> None:
        key = Path(os.path.realpath(dest))
        if key in claimed:
            plan.problems.append(Outcome(Job(source, dest), "failed",
                                         f"would write {dest}, as {claimed[key]} does"))
            return
        claimed[key] = source
        plan.jobs.append(Job(source, dest))

    for name in inputs:
        path = Path(name)
        if path.is_dir():
            ignored: list[int] = []
            found = 0
            for source, relative in _walk(path, out_real, ignored):
                add(source, outdir / relative)
                found += 1
            plan.ignored += len(ignored)
            if not found:
                plan.problems.append(Outcome(Job(path, outdir), "failed",
                                             f"no {FORMAT_NAMES} images in this folder"))
        elif path.exists():
            add(path, outdir / path.name)
        else:
            plan.problems.append(Outcome(Job(path, outdir / path.name), "failed",
                                         "no such file or folder"))
    return plan


def _walk(root: Path, skip_real: str, ignored: list[int]) -> Iterator[tuple[Path, Path]]:
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                         and os.path.realpath(os.path.join(folder, d)) != skip_real)
        for name in sorted(files):
            if name.startswith("."):
                continue
            if os.path.splitext(name)[1].lower() not in EXTENSIONS:
                ignored.append(1)
                continue
            source = Path(folder, name)
            yield source, source.relative_to(root)


def outputs_over_inputs(plan: Plan) -> list[tuple[Job, Path]]:
    """The jobs whose output would be one of the input files, each with that
    input. Paths are compared resolved, so symlinks and "." or ".." name the
    same file; an existing output is also compared by device and inode, as
    os.path.samefile does, which catches hard links. Inputs that will not be
    resized (two that map to one output) count too: they are still inputs."""
    by_path: dict[str, Path] = {}
    by_id: dict[tuple[int, int], Path] = {}
    for source in [job.source for job in plan.jobs] + [p.job.source for p in plan.problems]:
        try:
            info = os.stat(source)
        except OSError:
            continue
        if stat.S_ISREG(info.st_mode):
            by_path[os.path.realpath(source)] = source
            by_id[info.st_dev, info.st_ino] = source
    clashes = []
    for job in plan.jobs:
        same = by_path.get(os.path.realpath(job.dest))
        if same is None:
            try:
                dest = os.stat(job.dest)
            except OSError:
                continue
            same = by_id.get((dest.st_dev, dest.st_ino))
        if same is not None:
            clashes.append((job, same))
    return clashes


# --------------------------------------------------------------------------
# Progress


class Progress:
    """A one-line progress bar on stderr, drawn only on a terminal."""

    def __init__(self, total: int, stream: TextIO) -> None:
        self.total = total
        self.stream = stream
        self.enabled = total > 0 and stream.isatty()
        self.done = 0
        self.failed = 0

    def advance(self, failed: bool) -> None:
        self.done += 1
        self.failed += failed
        self._draw()

    def say(self, text: str) -> None:
        self.clear()
        print(text, file=self.stream, flush=True)
        self._draw()

    def clear(self) -> None:
        if self.enabled:
            self.stream.write("\r\x1b[K")
            self.stream.flush()

    def _draw(self) -> None:
        if not self.enabled:
            return
        tail = f" {self.done}/{self.total}" + (f", {self.failed} failed" if self.failed else "")
        columns = shutil.get_terminal_size((80, 24)).columns
        width = max(10, min(40, columns - len(tail) - 3))
        filled = width * self.done // self.total
        self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}]{tail}")
        self.stream.flush()


# --------------------------------------------------------------------------
# Command line


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def _side(text: str) -> int:
    value = _positive_int(text)
    if value > MAX_SIDE:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_SIDE}: {text!r}")
    return value


def _quality(text: str) -> int:
    value = _positive_int(text)
    if value > 100:
        raise argparse.ArgumentTypeError(f"must be from 1 to 100: {text!r}")
    return value


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be a positive number: {text!r}")
    return value


def _detail(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (value >= 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return value


def _size(text: str) -> tuple[int, int]:
    parts = text.lower().split("x")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, such as 640x480: {text!r}")
    width, height = (_side(p) for p in parts)
    if width * height > MAX_PIXELS:
        raise argparse.ArgumentTypeError(f"{width}x{height} is more than {MAX_PIXELS} pixels: {text!r}")
    return width, height


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=f"Resize {FORMAT_NAMES} images (8-bit grey, RGB and RGBA, "
        "16-bit grey) into OUTDIR, keeping each file's format, bit depth and "
        "metadata. A file named on the command line is written directly into "
        "OUTDIR; the images under a folder keep their paths relative to that "
        "folder. No output may replace an input.",
        epilog="Exit status: 0 when every file was resized or skipped because "
        "its output exists, 1 when any file or input folder failed or OUTDIR "
        "cannot be written to, 2 for a usage error (including an output that "
        "would replace an input).",
    )
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="image files or folders (walked recursively)")
    parser.add_argument("-o", "--output", required=True, metavar="OUTDIR", type=Path,
                        help="folder for the results (created if needed)")
    size = parser.add_mutually_exclusive_group(required=True)
    size.add_argument("--size", type=_size, metavar="WxH", help="exact output size, such as 640x480")
    size.add_argument("--scale", type=_positive_float, metavar="F", help="scale both sides by F (0.25 = a quarter)")
    size.add_argument("--width", type=_side, metavar="W", help="output width; the height keeps the aspect ratio")
    size.add_argument("--height", type=_side, metavar="H", help="output height; the width keeps the aspect ratio")
    parser.add_argument("--method", choices=("dpid", "cubic"), default=None,
                        help="dpid: detail-preserving downscaling, for reductions; "
                        "cubic: bicubic as MATLAB's imresize, for reductions and enlargements "
                        "(default: cubic where an output side is larger than the input's, "
                        "dpid otherwise)")
    parser.add_argument("--lambda", dest="detail", type=_detail, default=None, metavar="L",
                        help="detail exponent for dpid (implies --method dpid): 0 is a plain "
                        "area average, 0.5 (default) suits photos, 1 keeps thin lines and text")
    parser.add_argument("--quality", type=_quality, default=DEFAULT_QUALITY, metavar="Q",
                        help=f"JPEG and lossy WebP quality, 1 to 100 (default {DEFAULT_QUALITY}); "
                        "lossless WebP stays lossless")
    parser.add_argument("--workers", type=_positive_int, default=None, metavar="N",
                        help="files processed at once (default: the number of CPUs)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace existing output files (never an input)")
    return parser


def _size_rule(args: argparse.Namespace) -> SizeRule:
    if args.size is not None:
        return SizeRule("size", width=args.size[0], height=args.size[1])
    if args.scale is not None:
        return SizeRule("scale", factor=args.scale)
    if args.width is not None:
        return SizeRule("width", width=args.width)
    return SizeRule("height", height=args.height)


def _run_jobs(jobs: Iterable[Job], settings: Settings, workers: int,
              on_outcome: Callable[[Outcome], None]) -> None:
    # Keep a bounded number of files in flight, so a dataset of a million
    # files does not become a million queued futures.
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix=PROG) as pool:
        pending: set[Future[Outcome]] = set()
        queue = iter(jobs)
        try:
            while True:
                for job in queue:
                    pending.add(pool.submit(process, job, settings))
                    if len(pending) >= 2 * workers:
                        break
                if not pending:
                    return
                finished, pending = wait(pending, return_when=FIRST_COMPLETED)
                for future in finished:
                    on_outcome(future.result())
        except BaseException:
            # Ctrl-C: drop what has not started; what runs finishes and
            # cleans up its temporary file before the pool shuts down.
            for future in pending:
                future.cancel()
            raise


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.detail is not None and args.method == "cubic":
        parser.error("--lambda applies to --method dpid only")
    rule = _size_rule(args)
    if rule.kind == "scale":
        # Even a 1x1 image would get this; no file can be given it.
        side = _scaled(1, rule.factor)
        if side > MAX_SIDE or side * side > MAX_PIXELS:
            parser.error(f"--scale {args.scale:g} would make even a 1x1 image {side}x{side}, "
                         f"more than {MAX_PIXELS} pixels")
    detail = 0.5 if args.detail is None else args.detail
    method = args.method or ("dpid" if args.detail is not None else None)
    try:
        _pil()
    except ImportError:
        print(f"{PROG}: needs Pillow: pip install pillow (or, in the folder of the "
              "vorelkan sources, pip install \".[cli]\")", file=sys.stderr)
        return EXIT_USAGE

    umask = os.umask(0)
    os.umask(umask)
    settings = Settings(rule, method, detail, args.overwrite, 0o666 & ~umask, args.quality)

    outdir: Path = args.output
    if outdir.exists() and not outdir.is_dir():
        print(f"{PROG}: {outdir} exists and is not a folder", file=sys.stderr)
        return EXIT_USAGE
    plan = plan_jobs(args.inputs, outdir)
    clashes = outputs_over_inputs(plan)
    if clashes:
        job, source = clashes[0]
        more = f" (and {len(clashes) - 1} more outputs would replace inputs)" if len(clashes) > 1 else ""
        print(f"{PROG}: the output {job.dest} would replace the input {source}{more}; "
              "choose an OUTDIR that holds no input (--overwrite never replaces inputs)",
              file=sys.stderr)
        return EXIT_USAGE
    if plan.jobs:
        unwritable = check_writable(outdir)
        if unwritable is not None:
            print(f"{PROG}: cannot write into {outdir}: {unwritable}", file=sys.stderr)
            return EXIT_FAILED

    total = len(plan.jobs) + len(plan.problems)
    progress = Progress(total, sys.stderr)
    counts = {"done": 0, "skipped": 0, "failed": 0}
    warned = False

    def finished(outcome: Outcome) -> None:
        # Messages come as the files finish, each with how far the run has
        # got, so that a long run's log can be followed.
        nonlocal warned
        counts[outcome.status] += 1
        progress.advance(outcome.status == "failed")
        where = f"{PROG}: [{progress.done}/{total}]"
        if outcome.status == "skipped":
            progress.say(f"{where} skipped: {outcome.message}")
        elif outcome.status == "failed":
            progress.say(f"{where} error: {outcome.job.source}: {outcome.message}")
        if outcome.blocky and not warned:
            warned = True
            progress.say(f"{where} warning: {outcome.job.source} and any other enlarged "
                         "file are enlarged with --method dpid, which is made for "
                         "reductions and gives blocky enlargements; --method cubic "
                         "enlarges smoothly (this is said once)")

    for problem in plan.problems:
        finished(problem)
    workers = args.workers or os.cpu_count() or 1
    try:
        _run_jobs(plan.jobs, settings, workers, finished)
    except KeyboardInterrupt:
        progress.clear()
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    progress.clear()

    summary = f"{PROG}: {counts['done']} resized, {counts['failed']} failed"
    if counts["skipped"]:
        summary += f", {counts['skipped']} skipped (output exists)"
    if plan.ignored:
        summary += f", {plan.ignored} ignored (not {FORMAT_NAMES} by name)"
    print(summary, file=sys.stderr)
    return EXIT_FAILED if counts["failed"] else EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
