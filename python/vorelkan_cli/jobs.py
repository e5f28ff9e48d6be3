"""The jobs: planning outputs, walking folders, clashes with inputs, processing one file and writing it atomically."""

from __future__ import annotations

import os
import stat
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator, Sequence

from vorelkan_runtime import InternalFailure

from .images import (DEFAULT_QUALITY, EXTENSIONS, FORMAT_NAMES, Picture, check_output,
                     encode_picture, output_size, read_picture, resize_picture)
from .sizes import SizeRule

PROG = "vorelkan-resize"


class OutputExists(Exception):
    """The destination appeared while the file was being processed."""


def _is_internal_failure(exc: BaseException) -> bool:
    # The extension raises vorelkan_runtime.InternalFailure, which derives
    # from BaseException. It is told apart so that one bad file cannot end
    # the whole run, while KeyboardInterrupt and SystemExit still do.
    return isinstance(exc, InternalFailure)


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


