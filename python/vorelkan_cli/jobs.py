"""The jobs: planning outputs, walking folders, clashes with inputs, processing one file and writing it atomically."""

from __future__ import annotations

import glob
import os
import shutil
import signal
import stat
import tempfile
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any, BinaryIO, Callable, Iterator, Sequence

from vorelkan_runtime import InternalFailure

from . import temporaries
from .crop import crop_picture
from .images import (EXTENSIONS, FORMAT_NAMES, OUTPUT_FORMATS, Header, Picture, Treatment, check_output,
                     check_pixels, encoder, open_image, probe, read_picture, resize_picture)
from .escaping import shown
from .outputs import OutputRequest, Steps, steps_for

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
        fd, tmp = temporaries.create(dest.parent, prefix=f".{dest.name}.", suffix=TEMPORARY_SUFFIX)
    except BaseException:
        _release_signals(held)
        raise
    try:
        _release_signals(held)
        # The file is created readable by its owner only; give the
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
TEMPORARY_SUFFIX = ".tmp"


def leftover_temporary_files(dest: Path) -> list[Path]:
    """The temporary files that write_atomically makes for `dest` and that are
    still there: left by a process that was killed while writing. Only for
    use once no writer of `dest` can still be running."""
    # The names temporaries.create gives: the prefix, its random hex digits, the suffix.
    pattern = glob.escape(f".{dest.name}.") + "?" * (2 * temporaries.RANDOM_BYTES) + glob.escape(TEMPORARY_SUFFIX)
    return sorted(Path(name) for name in glob.glob(os.path.join(glob.escape(str(dest.parent)), pattern)))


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
    dests: tuple[Path, ...]  # one for each of the run's outputs, in their order

    @property
    def dest(self) -> Path:
        return self.dests[0]


@dataclass(frozen=True)
class Outcome:
    job: Job
    status: str  # "done", "copied", "unchanged", "skipped" or "failed"
    message: str = ""
    blocky: bool = False  # enlarged with dpid, which is made for reductions
    skipped: tuple[Path, ...] = ()  # outputs that existed, when others were written


@dataclass(frozen=True)
class Settings:
    outputs: tuple[OutputRequest, ...]
    method: str | None  # None: cubic for enlargements, dpid otherwise
    detail: float
    overwrite: bool
    file_mode: int
    treatment: Treatment = field(default_factory=Treatment)
    copy_unchanged: bool = False  # copy files that need no resizing, byte for byte
    rounding: str = "end"  # "passes": round to the file's depth after each one-axis cubic pass


def _exists(dest: Path) -> str:
    return f"{shown(dest)} exists (use --overwrite to replace it)"


def re_encoded(image: Any, header: Header, treatment: Treatment) -> bool:
    """Whether every output of this file is encoded anew, even one of its
    own size: its format or its profile's colours change."""
    converting = treatment.out_format is not None and OUTPUT_FORMATS[treatment.out_format][0] != header.format
    # A profile that --to-srgb replaces changes the pixels too.
    return converting or (treatment.to_srgb and bool(image.info.get("icc_profile"))
                          and image.mode in ("RGB", "RGBA", "P", "PA"))


def fate_of(request: OutputRequest, steps: Steps, header: Header, converting: bool, settings: Settings) -> str:
    """What becomes of one output: "make" (decoded, resized or cut, and
    encoded), "copy" (the input's own bytes) or "leave" (not written)."""
    # A pair's original is written upright, as its reduction is: a copy
    # would keep pixels that only EXIF turns.
    turned = request.original and header.orientation != 1
    if not steps.untouched or converting or settings.treatment.strip or turned:
        return "make"
    # Already as asked: never re-encoded, since that would only lose
    # quality. Copied by default, so that a pipeline finds an output for
    # every input; a pair's original always, since it is half the pair.
    return "copy" if request.original or settings.copy_unchanged else "leave"


def process(job: Job, settings: Settings) -> Outcome:
    """Make every output of one file from one decode. Every failure of this
    file becomes its Outcome; the outputs written before it stay, whole."""
    pending = [(request, dest) for request, dest in zip(settings.outputs, job.dests)
               if settings.overwrite or not dest.exists()]
    skipped = tuple(dest for dest in job.dests if all(dest != p for _, p in pending))
    if not pending:
        more = "" if len(job.dests) == 1 else f" and its other {len(job.dests) - 1} outputs"
        return Outcome(job, "skipped", _exists(job.dest) if not more else
                       f"{shown(job.dest)}{more} exist (use --overwrite to replace them)")
    treatment = settings.treatment
    written = copied = 0
    blocky = False
    try:
        with open_image(job.source) as image:
            header = probe(image)
            check_pixels(header, treatment.max_pixels)
            converting = re_encoded(image, header, treatment)
            to_make = []
            for request, dest in pending:
                steps = steps_for(request, header.height, header.width)
                fate = fate_of(request, steps, header, converting, settings)
                if fate == "copy":
                    write_atomically(lambda stream: _copy(job.source, stream), dest,
                                     settings.overwrite, settings.file_mode)
                    copied += 1
                elif fate == "make":
                    to_make.append((dest, steps))
            if not to_make:
                return Outcome(job, "copied" if copied else "unchanged", skipped=skipped)
            largest = (max(s.resize_to[0] if s.resize_to else header.height for _, s in to_make),
                       max(s.resize_to[1] if s.resize_to else header.width for _, s in to_make))
            if settings.rounding == "passes" or any(request.original or request.modulus > 1
                                                    for request in settings.outputs):
                # A pair's crop counts the input's own pixels, and its
                # reduction is made from the original written beside it
                # (copied or not); MATLAB's rounding is of the full image.
                treatment = replace(treatment, fast_decode=False)
            decoded = [read_picture(job.source, image, header, treatment, largest)]
        for index, (dest, steps) in enumerate(to_make):
            # The last output is handed the decoded picture itself, so that
            # its memory goes back as soon as the resize is done, before
            # the result is encoded.
            last = index == len(to_make) - 1
            blocky = _make(decoded, dest, steps, settings, last) or blocky
            written += 1
    except OutputExists:
        if written or copied:
            return Outcome(job, "done", _exists(dest), blocky, skipped)
        return Outcome(job, "skipped", _exists(dest))
    except Exception as exc:
        return Outcome(job, "failed", describe_failure(exc))
    except BaseException as exc:
        if not _is_internal_failure(exc):
            raise
        return Outcome(job, "failed", f"resize failed: {exc}")
    return Outcome(job, "done", blocky=blocky, skipped=skipped)


def _make(decoded: list[Picture], dest: Path, steps: Steps, settings: Settings, owned: bool) -> bool:
    """Make and write one output from the picture in `decoded`; whether it
    was enlarged with dpid. With `owned`, no other output is made from it:
    it is taken out of `decoded`, held only until its output is made from
    it, and its planes may be overwritten. (Taken out here, not by the
    caller: an argument of a call stays referenced by the caller's frame
    until the call returns on CPython before 3.11.)"""
    picture = decoded.pop() if owned else decoded[0]
    if steps.crop_input is not None:
        picture = crop_picture(picture, 0, 0, *steps.crop_input)
    blocky = False
    if steps.resize_to is not None:
        h, w = steps.resize_to
        height, width = picture.colour.shape[:2]
        enlarging = h > height or w > width
        method = settings.method or ("cubic" if enlarging else "dpid")
        check_output(picture, h, w)
        # A signal's Python handler is kept from running inside the
        # library's calls: Ctrl-C or SIGTERM lands once they are done.
        held = _hold_signals()
        try:
            picture = resize_picture(picture, h, w, method, settings.detail, settings.rounding, owned)
        finally:
            _release_signals(held)
        blocky = enlarging and method == "dpid"
    if steps.box is not None:
        picture = crop_picture(picture, *steps.box)
    write_atomically(encoder(picture), dest, settings.overwrite, settings.file_mode)
    return blocky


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


Namer = Callable[[Path], "tuple[Path | None, ...]"]


def plan_jobs(inputs: Sequence[str], outdir: Path, suffix: str | None = None,
              namer: Namer | None = None) -> Plan:
    """Map every input file to its output paths: `namer` gives them, relative
    to OUTDIR, from the input's path relative to its folder (None for a name
    that would lead out of OUTDIR); without it, the input's own name, with
    `suffix` in place of its own if given.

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

    def own_name(relative: Path) -> tuple[Path | None, ...]:
        return (relative.with_suffix(suffix) if suffix is not None else relative,)

    def add(source: Path, relative: Path) -> None:
        real = os.path.realpath(source)
        if real in sources:
            return
        names = (namer or own_name)(relative)
        if any(name is None for name in names):
            plan.problems.append(Outcome(Job(source, (outdir,)), "failed",
                                         "its output name would lead out of OUTDIR"))
            return
        dests = tuple(outdir / name for name in names if name is not None)
        keys = [Path(os.path.realpath(dest)) for dest in dests]
        for dest, key in zip(dests, keys):
            if key in claimed or keys.count(key) > 1:
                other = f"as {shown(claimed[key])} does" if key in claimed else "for two of its outputs"
                plan.problems.append(Outcome(Job(source, dests), "failed",
                                             f"would write {shown(dest)}, {other}"))
                return
        sources.add(real)
        for key in keys:
            claimed[key] = source
        plan.jobs.append(Job(source, dests))

    for name in inputs:
        path = Path(name)
        if path.is_dir():
            if plan.inside is None and _within(out_real, os.path.realpath(path)):
                plan.inside = path
            found = 0
            for source, relative in _walk(path, out_real, plan):
                add(source, relative)
                found += 1
            if not found:
                plan.problems.append(Outcome(Job(path, (outdir,)), "failed",
                                             f"no {FORMAT_NAMES} images in this folder"))
        elif path.exists():
            add(path, Path(path.name))
        else:
            plan.problems.append(Outcome(Job(path, (outdir / path.name,)), "failed",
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


def outputs_over_inputs(plan: Plan) -> list[tuple[Path, Path]]:
    """The outputs that would be one of the input files, each with that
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
    for dest in [dest for job in plan.jobs for dest in job.dests]:
        same = by_path.get(os.path.realpath(dest))
        if same is None:
            try:
                found = os.stat(dest)
            except OSError:
                continue
            same = by_id.get((found.st_dev, found.st_ino))
        if same is not None:
            clashes.append((dest, same))
    return clashes
