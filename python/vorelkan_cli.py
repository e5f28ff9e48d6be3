"""vorelkan-resize: resize PNG, JPEG and TIFF files with vorelkan.

Each image is read with Pillow, converted to float32 in [0, 1], resized with
``vorelkan.dpid_resize`` or ``vorelkan.cubic_resize``, clipped, rounded back
to its own bit depth (8 or 16) and written in its own format under the output
folder, keeping the layout of the input folders. Files are processed in
parallel on threads: the resize functions release the interpreter lock, and
so do Pillow's decoders and encoders for most of their work.

Run ``vorelkan-resize --help`` (or ``python -m vorelkan_cli --help``).
"""

from __future__ import annotations

import argparse
import math
import os
import shutil
import sys
import tempfile
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, Sequence, TextIO

import numpy as np

import vorelkan
from vorelkan_runtime import InternalFailure

PROG = "vorelkan-resize"

# Files picked up when walking a folder. A file named on the command line is
# tried whatever its name, and refused by content if it is none of these.
EXTENSIONS = frozenset({".png", ".jpg", ".jpeg", ".tif", ".tiff"})
FORMATS = frozenset({"PNG", "JPEG", "TIFF"})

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
    format: str  # "PNG", "JPEG" or "TIFF"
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


def read_picture(path: Path) -> Picture:
    Image, ImageOps = _pil()
    with Image.open(path) as image:
        fmt = image.format
        if fmt not in FORMATS:
            raise UnsupportedImage(f"{fmt} images are not supported (only PNG, JPEG and TIFF)")
        frames = getattr(image, "n_frames", 1)
        if frames > 1:
            raise UnsupportedImage(f"has {frames} frames; only single images are supported")
        mode = image.mode
        if mode in ("RGB", "RGBA", "LA") and "16" in _raw_mode(image):
            raise UnsupportedImage(
                f"16-bit {mode} is not supported: Pillow decodes it only as 8-bit "
                "(16-bit is supported for grey images)")
        image.load()
        info = dict(image.info)
        options = _save_options(fmt, info)
        # Rotate camera photos upright, since the EXIF orientation is not
        # carried over to the output.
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


def _save_options(fmt: str, info: dict[str, Any]) -> dict[str, Any]:
    options: dict[str, Any] = {}
    if info.get("icc_profile"):
        options["icc_profile"] = info["icc_profile"]
    if fmt == "JPEG":
        options["quality"] = 95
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
    return scaled.astype(np.uint8 if depth == 8 else np.uint16)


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


def resize_picture(picture: Picture, rule: SizeRule, method: str, detail: float) -> Picture:
    height, width = picture.colour.shape[:2]
    h, w = rule.target(height, width)

    def resize(plane: np.ndarray) -> np.ndarray:
        if method == "cubic":
            return vorelkan.cubic_resize(plane, h, w)
        return vorelkan.dpid_resize(plane, h, w, detail)

    alpha = None if picture.alpha is None else resize(picture.alpha)
    return Picture(resize(picture.colour), alpha, picture.depth, picture.format,
                   picture.save_options)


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


@dataclass(frozen=True)
class Settings:
    rule: SizeRule
    method: str
    detail: float
    overwrite: bool
    file_mode: int


def process(job: Job, settings: Settings) -> Outcome:
    """Resize one file. Every failure of this file becomes its Outcome."""
    if not settings.overwrite and job.dest.exists():
        return Outcome(job, "skipped", f"{job.dest} exists (use --overwrite to replace it)")
    try:
        picture = read_picture(job.source)
        resized = resize_picture(picture, settings.rule, settings.method, settings.detail)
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
    return Outcome(job, "done")


def _describe(exc: Exception) -> str:
    from PIL import UnidentifiedImageError

    if isinstance(exc, UnidentifiedImageError):
        return "not a readable image (PNG, JPEG or TIFF expected)"
    if isinstance(exc, MemoryError):
        return "out of memory"
    if isinstance(exc, OSError) and exc.strerror:
        where = f": {exc.filename}" if exc.filename else ""
        return f"{exc.strerror}{where}"
    text = str(exc)
    return text if text else type(exc).__name__


# --------------------------------------------------------------------------
# Finding the files


def plan_jobs(inputs: Sequence[str], outdir: Path) -> tuple[list[Job], list[Outcome]]:
    """Map every input file to its output path.

    A file named on the command line goes straight into `outdir`; the files
    under a folder keep their path relative to that folder. Hidden files and
    folders are not walked, nor is `outdir` itself when it lies inside an
    input folder (so a second run does not resize its own results).
    """
    jobs: list[Job] = []
    problems: list[Outcome] = []
    claimed: dict[Path, Path] = {}
    out_real = os.path.realpath(outdir)

    def add(source: Path, dest: Path) -> None:
        key = Path(os.path.realpath(dest))
        if key in claimed:
            problems.append(Outcome(Job(source, dest), "failed",
                                    f"would write {dest}, as {claimed[key]} does"))
            return
        claimed[key] = source
        jobs.append(Job(source, dest))

    for name in inputs:
        path = Path(name)
        if path.is_dir():
            for source, relative in _walk(path, out_real):
                add(source, outdir / relative)
        elif path.exists():
            add(path, outdir / path.name)
        else:
            problems.append(Outcome(Job(path, outdir / path.name), "failed",
                                    "no such file or folder"))
    return jobs, problems


def _walk(root: Path, skip_real: str) -> Iterator[tuple[Path, Path]]:
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                         and os.path.realpath(os.path.join(folder, d)) != skip_real)
        for name in sorted(files):
            if not name.startswith(".") and os.path.splitext(name)[1].lower() in EXTENSIONS:
                source = Path(folder, name)
                yield source, source.relative_to(root)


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
    width, height = (_positive_int(p) for p in parts)
    return width, height


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Resize PNG, JPEG and TIFF images (8-bit grey, RGB and RGBA, "
        "16-bit grey) into OUTDIR, keeping each file's format and bit depth. "
        "A file named on the command line is written directly into OUTDIR; the "
        "images under a folder keep their paths relative to that folder.",
        epilog="Exit status: 0 when every file was resized or skipped because "
        "its output exists, 1 when any file failed, 2 for a usage error.",
    )
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="image files or folders (walked recursively)")
    parser.add_argument("-o", "--output", required=True, metavar="OUTDIR", type=Path,
                        help="folder for the results (created if needed)")
    size = parser.add_mutually_exclusive_group(required=True)
    size.add_argument("--size", type=_size, metavar="WxH", help="exact output size, such as 640x480")
    size.add_argument("--scale", type=_positive_float, metavar="F", help="scale both sides by F (0.25 = a quarter)")
    size.add_argument("--width", type=_positive_int, metavar="W", help="output width; the height keeps the aspect ratio")
    size.add_argument("--height", type=_positive_int, metavar="H", help="output height; the width keeps the aspect ratio")
    parser.add_argument("--method", choices=("dpid", "cubic"), default="dpid",
                        help="dpid: detail-preserving downscaling (default; for reductions); "
                        "cubic: bicubic as MATLAB's imresize (reductions and enlargements)")
    parser.add_argument("--lambda", dest="detail", type=_detail, default=None, metavar="L",
                        help="detail exponent for dpid: 0 is a plain area average, "
                        "0.5 (default) suits photos, 1 keeps thin lines and text")
    parser.add_argument("--workers", type=_positive_int, default=None, metavar="N",
                        help="files processed at once (default: the number of CPUs)")
    parser.add_argument("--overwrite", action="store_true", help="replace existing output files")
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
    if args.detail is not None and args.method != "dpid":
        parser.error("--lambda applies to --method dpid only")
    detail = 0.5 if args.detail is None else args.detail
    try:
        _pil()
    except ImportError:
        print(f"{PROG}: needs Pillow; install it with: pip install 'vorelkan[cli]'", file=sys.stderr)
        return EXIT_USAGE

    umask = os.umask(0)
    os.umask(umask)
    settings = Settings(_size_rule(args), args.method, detail, args.overwrite, 0o666 & ~umask)

    outdir: Path = args.output
    if outdir.exists() and not outdir.is_dir():
        print(f"{PROG}: {outdir} exists and is not a folder", file=sys.stderr)
        return EXIT_USAGE
    jobs, problems = plan_jobs(args.inputs, outdir)

    progress = Progress(len(jobs), sys.stderr)
    counts = {"done": 0, "skipped": 0, "failed": 0}

    def report(outcome: Outcome) -> None:
        counts[outcome.status] += 1
        if outcome.status != "done":
            label = "skipped" if outcome.status == "skipped" else "error"
            source = outcome.job.source
            text = outcome.message if outcome.status == "skipped" else f"{source}: {outcome.message}"
            progress.say(f"{PROG}: {label}: {text}")

    def finished(outcome: Outcome) -> None:
        report(outcome)
        progress.advance(outcome.status == "failed")

    for problem in problems:
        report(problem)
    workers = args.workers or os.cpu_count() or 1
    try:
        _run_jobs(jobs, settings, workers, finished)
    except KeyboardInterrupt:
        progress.clear()
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    progress.clear()

    summary = f"{PROG}: {counts['done']} resized, {counts['failed']} failed"
    if counts["skipped"]:
        summary += f", {counts['skipped']} skipped (output exists)"
    print(summary, file=sys.stderr)
    return EXIT_FAILED if counts["failed"] else EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
