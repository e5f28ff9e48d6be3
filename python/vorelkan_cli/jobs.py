"""The jobs: planning outputs, walking folders, clashes with inputs, processing one file and writing it atomically."""

from __future__ import annotations

import os
import shutil
import signal
import stat
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, BinaryIO, Callable, Iterator, Sequence

from vorelkan_runtime import InternalFailure

from . import temporaries
from .names import shown
from .images import (EXTENSIONS, FORMAT_NAMES, OUTPUT_FORMATS, Treatment, check_output, check_pixels,
                     encoder, open_image, output_size_of, probe, read_picture, resize_picture)
from .sizes import SizeRule

PROG = "vorelkan-resize"

# Left in every output folder that lies inside an input folder, so that a
# later run over that input, with this or another -o, knows the folder for
# earlier results and does not resize them again.
MARKER = ".vorelkan-resize-output"


class OutputExists(Exception):
    """The destination appeared while the file was being processed."""


def _is_internal_failure(exc: BaseException) -> bool:
    # The extension raises vorelkan_runtime.InternalFailure, which derives
    # from BaseException. It is told apart so that one bad file cannot end
    # the whole run, while KeyboardInterrupt and SystemExit still do.
    return isinstance(exc, InternalFailure)


# --------------------------------------------------------------------------
# Writing without clobbering


def write_atomically(write: Callable[[BinaryIO], None], dest: Path, overwrite: bool, file_mode: int) -> None:
    """Write to a temporary file beside `dest`, then move it into place.

    A reader of `dest` sees either nothing (or the old file) or the complete
    new file, never a partial one. Without `overwrite` the move is done with
    a hard link, which fails if `dest` exists, so a file that appeared in
    the meantime is not replaced either. The temporary file is removed
    whatever ends the write, an interruption or termination included; if
    SIGKILL ends a worker process, the main process removes it (the path
    is announced to it before the file is created).
    """
    dest.parent.mkdir(parents=True, exist_ok=True)
    # Ctrl-C and SIGTERM are held from the creation of the temporary file
    # until its removal is sure to follow, so that neither can land in
    # between and leave the file behind.
    held = _hold_signals()
    try:
        fd, tmp = temporaries.create(dest.parent, prefix=f".{dest.name}.", suffix=".tmp")
    except BaseException:
        _release_signals(held)
        raise
    try:
        _release_signals(held)
        # mkstemp creates the file readable by its owner only; give the
        # output the permissions an ordinary new file would get.
        os.fchmod(fd, file_mode)
        # Read as well as written: a multi-page TIFF is written by appending.
        with os.fdopen(fd, "w+b") as stream:
            write(stream)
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
        # Held again, so that a signal cannot end the removal itself.
        held = _hold_signals()
        try:
            tmp.unlink(missing_ok=True)
        finally:
            _release_signals(held)


STOPPING_SIGNALS = {signal.SIGINT, signal.SIGTERM}


def _hold_signals() -> Any:
    if not hasattr(signal, "pthread_sigmask"):
        return None
    return signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)


def _release_signals(held: Any) -> None:
    if held is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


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
    status: str  # "done", "copied", "unchanged", "skipped" or "failed"
    message: str = ""
    blocky: bool = False  # enlarged with dpid, which is made for reductions


@dataclass(frozen=True)
class Settings:
    rule: SizeRule
    method: str | None  # None: cubic for enlargements, dpid otherwise
    detail: float
    overwrite: bool
    file_mode: int
    treatment: Treatment = field(default_factory=Treatment)
    copy_unchanged: bool = False  # copy files that need no resizing, byte for byte


def process(job: Job, settings: Settings) -> Outcome:
    """Resize one file. Every failure of this file becomes its Outcome."""
    exists = f"{shown(job.dest)} exists (use --overwrite to replace it)"
    if not settings.overwrite and job.dest.exists():
        return Outcome(job, "skipped", exists)
    treatment = settings.treatment
    try:
        with open_image(job.source) as image:
            header = probe(image)
            check_pixels(header, treatment.max_pixels)
            h, w = output_size_of(header, settings.rule)
            converting = treatment.out_format is not None and \
                OUTPUT_FORMATS[treatment.out_format][0] != header.format
            if settings.rule.leaves_alone(header.height, header.width) and not (converting or treatment.strip):
                # Already within the size: never re-encoded, since that
                # would only lose quality.
                if not settings.copy_unchanged:
                    return Outcome(job, "unchanged")
                write_atomically(lambda stream: _copy(job.source, stream), job.dest,
                                 settings.overwrite, settings.file_mode)
                return Outcome(job, "copied")
            if settings.rule.shrink_only and settings.rule.leaves_alone(header.height, header.width):
                h, w = header.height, header.width
            picture = read_picture(job.source, image, header, treatment, (h, w))
        enlarging = h > header.height or w > header.width
        method = settings.method or ("cubic" if enlarging else "dpid")
        check_output(picture, h, w)
        # A signal's Python handler is kept from running inside the
        # library's calls: Ctrl-C or SIGTERM lands once they are done.
        held = _hold_signals()
        try:
            resized = resize_picture(picture, h, w, method, settings.detail)
        finally:
            _release_signals(held)
        write_atomically(encoder(resized), job.dest, settings.overwrite, settings.file_mode)
    except OutputExists:
        return Outcome(job, "skipped", exists)
    except Exception as exc:
        return Outcome(job, "failed", describe_failure(exc))
    except BaseException as exc:
        if not _is_internal_failure(exc):
            raise
        return Outcome(job, "failed", f"resize failed: {exc}")
    return Outcome(job, "done", blocky=enlarging and method == "dpid")


def _copy(source: Path, stream: BinaryIO) -> None:
    with open(source, "rb") as original:
        shutil.copyfileobj(original, stream)


def describe_failure(exc: Exception) -> str:
    from PIL import UnidentifiedImageError

    if isinstance(exc, UnidentifiedImageError):
        return f"not a readable image ({FORMAT_NAMES} expected)"
    if isinstance(exc, MemoryError):
        return "out of memory"
    if isinstance(exc, OSError) and exc.strerror:
        where = f": {shown(str(exc.filename))}" if exc.filename else ""
        return f"{exc.strerror}{where}"
    text = str(exc)
    return text if text else type(exc).__name__


# --------------------------------------------------------------------------
# Finding the files


@dataclass
class Plan:
    jobs: list[Job]
    problems: list[Outcome]  # inputs that are missing, empty or collide
    ignored: int = 0  # files in the folders that are not images by their name
    linked_folders: int = 0  # symlinked folders, which are not followed
    earlier_outputs: int = 0  # output folders of earlier runs, which are not walked
    inside: Path | None = None  # the input folder that OUTDIR lies in, if any


def plan_jobs(inputs: Sequence[str], outdir: Path, suffix: str | None = None) -> Plan:
    """Map every input file to its output path (with `suffix` in place of
    its own, if given).

    A file named on the command line goes straight into `outdir`; the files
    under a folder keep their path relative to that folder. Hidden files and
    folders are not walked, nor are symlinked folders, `outdir` itself when
    it lies inside an input folder (so a second run does not resize its own
    results), and the output folders of earlier runs. A file named twice,
    or named and also found in a folder, is done once.
    """
    plan = Plan([], [])
    claimed: dict[Path, Path] = {}
    sources: set[str] = set()
    out_real = os.path.realpath(outdir)

    def add(source: Path, dest: Path) -> None:
        if suffix is not None:
            dest = dest.with_suffix(suffix)
        real = os.path.realpath(source)
        if real in sources:
            return
        key = Path(os.path.realpath(dest))
        if key in claimed:
            plan.problems.append(Outcome(Job(source, dest), "failed",
                                         f"would write {shown(dest)}, as {shown(claimed[key])} does"))
            return
        sources.add(real)
        claimed[key] = source
        plan.jobs.append(Job(source, dest))

    for name in inputs:
        path = Path(name)
        if path.is_dir():
            if plan.inside is None and _within(out_real, os.path.realpath(path)):
                plan.inside = path
            found = 0
            for source, relative in _walk(path, out_real, plan):
                add(source, outdir / relative)
                found += 1
            if not found:
                plan.problems.append(Outcome(Job(path, outdir), "failed",
                                             f"no {FORMAT_NAMES} images in this folder"))
        elif path.exists():
            add(path, outdir / path.name)
        else:
            plan.problems.append(Outcome(Job(path, outdir / path.name), "failed",
                                         "no such file or folder"))
    return plan


def _within(path: str, folder: str) -> bool:
    return path != folder and path.startswith(folder.rstrip(os.sep) + os.sep)


def _walk(root: Path, skip_real: str, plan: Plan) -> Iterator[tuple[Path, Path]]:
    for folder, dirs, files in os.walk(root):
        kept = []
        for name in sorted(dirs):
            where = os.path.join(folder, name)
            if name.startswith(".") or os.path.realpath(where) == skip_real:
                continue
            if os.path.islink(where):
                plan.linked_folders += 1
            elif os.path.exists(os.path.join(where, MARKER)):
                plan.earlier_outputs += 1
            else:
                kept.append(name)
        dirs[:] = kept
        for name in sorted(files):
            if name.startswith("."):
                continue
            if os.path.splitext(name)[1].lower() not in EXTENSIONS:
                plan.ignored += 1
                continue
            source = Path(folder, name)
            yield source, source.relative_to(root)


def foreign_images(outdir: Path) -> Path | None:
    """An image already in `outdir` that no run of this tool wrote there
    (the folder has no marker), or None. Such a folder inside an input
    folder would hide real inputs, since it is not walked."""
    if not outdir.is_dir() or (outdir / MARKER).exists():
        return None
    for folder, dirs, files in os.walk(outdir):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(files):
            if not name.startswith(".") and os.path.splitext(name)[1].lower() in EXTENSIONS:
                return Path(folder, name)
    return None


def mark_output(outdir: Path) -> None:
    (outdir / MARKER).write_text(f"Results of {PROG}; this folder is not walked as an input.\n")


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
