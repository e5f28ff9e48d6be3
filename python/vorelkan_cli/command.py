"""The command line: the parser, the progress bar and main."""

from __future__ import annotations

import argparse
import gc
import math
import os
import shutil
import signal
import sys
import time
from collections import deque
from contextlib import contextmanager
from dataclasses import dataclass, field, replace
from fractions import Fraction
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, Any, Callable, Iterator, Sequence, TextIO

from . import temporaries
from .escaping import one_line, shown
from .images import DEFAULT_MAX_PIXELS, DEFAULT_QUALITY, FORMAT_NAMES, OUTPUT_FORMATS, Treatment, _pil
from .jobs import (PROG, Job, Outcome, Settings, check_writable, foreign_images, mark_output,
                   outputs_over_inputs, plan_jobs, process)
from .crop import GRAVITIES
from .naming import check_pattern, default_pattern, describe, render
from .outputs import OutputRequest
from .sizes import MAX_PIXELS, MAX_SIDE, SizeRule, _scaled, parse_geometry, parse_scale
from .workers import default_workers

if TYPE_CHECKING:
    from multiprocessing.connection import Connection

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 128 + signal.SIGTERM


class Terminated(BaseException):
    """SIGTERM arrived: the run ends as after Ctrl-C, cleaning up first."""

# --------------------------------------------------------------------------
# Progress


class Progress:
    """A one-line progress bar on stderr, drawn only on a terminal."""

    def __init__(self, total: int, stream: TextIO, clock: Callable[[], float] = time.monotonic) -> None:
        self.total = total
        self.stream = stream
        self.enabled = total > 0 and stream.isatty()
        self.done = 0
        self.failed = 0
        self.clock = clock
        self.started = clock()

    def advance(self, failed: bool) -> None:
        self.done += 1
        self.failed += failed
        self._draw()

    def say(self, text: str) -> None:
        self.clear()
        print(one_line(text), file=self.stream, flush=True)
        self._draw()

    def clear(self) -> None:
        if self.enabled:
            self.stream.write("\r\x1b[K")
            self.stream.flush()

    def _draw(self) -> None:
        if not self.enabled:
            return
        tail = f" {self.done}/{self.total}" + (f", {self.failed} failed" if self.failed else "")
        left = self.total - self.done
        if self.done and left:
            # The files so far at the pace so far: workers that all started
            # together finish at about that pace too.
            tail += f", about {_duration((self.clock() - self.started) / self.done * left)} left"
        columns = shutil.get_terminal_size((80, 24)).columns
        width = max(10, min(40, columns - len(tail) - 3))
        filled = width * self.done // self.total
        self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}]{tail}")
        self.stream.flush()


def _duration(seconds: float) -> str:
    whole = max(1, round(seconds))
    hours, rest = divmod(whole, 3600)
    minutes, seconds_left = divmod(rest, 60)
    return f"{hours}:{minutes:02}:{seconds_left:02}" if hours else f"{minutes}:{seconds_left:02}"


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


def _quality(text: str) -> int | str:
    if text == "keep":
        return text
    value = _positive_int(text)
    if value > 100:
        raise argparse.ArgumentTypeError(f"must be from 1 to 100, or keep: {text!r}")
    return value


def _finite(text: str, accepts: Callable[[float], bool], wanted: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (accepts(value) and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be {wanted}: {text!r}")
    return value


def _detail(text: str) -> float:
    return _finite(text, lambda value: value >= 0, "0 or more")


def _size(text: str) -> SizeRule:
    try:
        return replace(parse_geometry(text), given=f"--size {text.strip()}")
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _scale(text: str) -> Fraction:
    try:
        return parse_scale(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("vorelkan")
    except Exception:
        return "unknown"


class _VersionAction(argparse.Action):
    """--version, which looks the version up only when it is asked for
    (importlib.metadata costs more than a small job's own imports)."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS,
                         help="show the version and exit")

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        print(f"{PROG} {_version()}")
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=f"Resize {FORMAT_NAMES} images (8-bit grey, RGB, RGBA and CMYK, "
        "16-bit grey, RGB and RGBA, float grey, RGB and RGBA; animations and multi-page files "
        "frame by frame) into OUTDIR, keeping each file's format, bit depth and "
        "metadata. A file named on the command line is written directly into "
        "OUTDIR; the images under a folder keep their paths relative to that "
        "folder. No output may replace an input.",
        epilog="--size WxH fits the image inside the box, keeping its aspect ratio "
        "(earlier versions stretched it to exactly WxH, which is now WxH!). "
        "A file that needs no resizing (already the size asked for, or inside the "
        "box of WxH>) is never re-encoded: it is copied as it is, so that every "
        "input has its output (--skip-unchanged leaves it out instead). "
        "Exit status: 0 when every file was resized, copied, left out or skipped because "
        "its output exists, 1 when any file or input folder failed or OUTDIR "
        "cannot be written to, 2 for a usage error (including an output that "
        "would replace an input), 130 after Ctrl-C and 143 after SIGTERM.",
    )
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="image files or folders (walked recursively; "
                        "symlinked folders are not followed)")
    parser.add_argument("-o", "--output", required=True, metavar="OUTDIR", type=Path,
                        help="folder for the results (created if needed)")
    parser.add_argument("--version", action=_VersionAction)
    size = parser.add_argument_group("output size (one of --size, --scale, or --width and/or --height; "
                                     "each may be given several times, for several outputs from one "
                                     "decode, but not --width with --height, nor --size values of "
                                     "different kinds)")
    size.add_argument("--size", type=_size, metavar="WxH", action="append",
                      help="fit inside the box WxH, keeping the aspect ratio; WxH! is exactly that "
                      "size, WxH> only shrinks images larger than the box, WxH^ fills the box; "
                      "Wx or xH is that width or height alone (Wx> or xH> only shrinks), "
                      "and P%% scales both sides by P percent")
    size.add_argument("--scale", type=_scale, metavar="F", action="append",
                      help="scale both sides by F, a decimal or a fraction (0.25 or 1/4 = a quarter); "
                      "sizes are rounded half up, exactly")
    size.add_argument("--width", type=_side, metavar="W", action="append",
                      help="output width; the height keeps the aspect ratio")
    size.add_argument("--height", type=_side, metavar="H", action="append",
                      help="output height; the width keeps the aspect "
                      "ratio; with --width, the two are a box to fit inside, as --size WxH")
    outputs = parser.add_argument_group("crops, pairs and names")
    outputs.add_argument("--crop", action="store_true",
                         help="with --size WxH (or WxH^, or --width and --height): fill the box, keeping "
                         "the aspect ratio, and cut what sticks out, for exactly WxH")
    outputs.add_argument("--gravity", choices=GRAVITIES, type=str.lower, default=None,
                         help="which part --crop keeps (default center)")
    outputs.add_argument("--mod-crop", action="store_true",
                         help="with --scale: crop each input, keeping its top left, to sides that are "
                         "multiples of the scale's denominator (3 for 1/3), and write that cropped "
                         "original beside each reduction: super-resolution pairs (default names "
                         "hr/x3/SUBFOLDERS/NAME and lr/x3/SUBFOLDERS/NAME)")
    outputs.add_argument("--name", metavar="PATTERN", default=None,
                         help="output names, under the input's sub-folders, from the fields {stem}, "
                         "{ext}, {folder} (the input's sub-folders, which otherwise come first), "
                         "{width} and {height} (of the box asked for), {factor} (3 for "
                         "--scale 1/3, 4 for --size 25%%) and {kind} (hr for --mod-crop's originals, "
                         "lr otherwise); a / makes sub-folders. Default {stem}.{ext}; with several "
                         "outputs {stem}-{width}x{height}.{ext}, {stem}-{width}.{ext}, "
                         "{stem}-{height}.{ext} or x{factor}/{stem}.{ext}")
    method = parser.add_argument_group("method")
    method.add_argument("--method", choices=("dpid", "cubic"), default=None,
                        help="dpid: detail-preserving downscaling, for reductions; "
                        "cubic: bicubic as MATLAB's imresize, for reductions and enlargements "
                        "(default: cubic where an output side is larger than the input's, "
                        "dpid otherwise)")
    method.add_argument("--lambda", dest="detail", type=_detail, default=None, metavar="L",
                        help="detail exponent for dpid (implies --method dpid): 0 is a plain "
                        "area average, 0.5 (default) suits photos, 1 keeps thin lines and text")
    method.add_argument("--linear", action="store_true",
                        help="resize in linear light: sRGB samples are decoded to linear light, "
                        "resized and encoded back (float samples are resized as they are)")
    method.add_argument("--rounding", choices=("end", "passes"), default="end",
                        help="end (default): round the result once; passes: round 8- and 16-bit "
                        "samples after each one-axis pass, the axis with the smaller scale first, as "
                        "MATLAB's imresize does (implies --method cubic)")
    written = parser.add_argument_group("format, colour and metadata")
    written.add_argument("--format", choices=sorted(OUTPUT_FORMATS), default=None,
                         help="write every output in this format, with its suffix (default: each "
                         "file's own format)")
    written.add_argument("--quality", type=_quality, default=None, metavar="Q",
                         help="JPEG, lossy WebP, AVIF and HEIC quality, 1 to 100, or keep: a JPEG "
                         "written from a JPEG reuses its quantisation tables (default: a JPEG written "
                         "from a JPEG gets the input's quality as its tables show it, any other output "
                         f"{DEFAULT_QUALITY}); lossless WebP stays lossless")
    written.add_argument("--to-srgb", action="store_true",
                         help="convert 8-bit RGB and RGBA with an embedded ICC profile (Adobe RGB, "
                         "Display P3, ...) through it to sRGB, written with an sRGB profile, or with "
                         "none with --strip-icc (default: keep the colours and their profile)")
    written.add_argument("--strip", action="store_true",
                         help="drop EXIF (GPS included), XMP and comments; the ICC profile is kept")
    written.add_argument("--strip-icc", action="store_true", help="drop the ICC profile too")
    pipeline = parser.add_argument_group("decoding, planning and what is written")
    decoding = pipeline.add_mutually_exclusive_group()
    decoding.add_argument("--exact-decode", action="store_true",
                          help="decode every JPEG in full before resizing (default: a JPEG reduced "
                          "at least 4 times is decoded scaled down by a power of two, to no less "
                          "than twice the output, as vips does: about twice as fast, in a third "
                          "of the memory, with slightly different pixels; --mod-crop and "
                          "--rounding passes always decode in full)")
    decoding.add_argument("--fast-decode", action="store_true", help=argparse.SUPPRESS)  # now the default
    unchanged = pipeline.add_mutually_exclusive_group()
    unchanged.add_argument("--skip-unchanged", action="store_true",
                           help="leave out an output that needs no resizing (default: copy the input "
                           "byte for byte, so that every input has its output)")
    unchanged.add_argument("--copy-unchanged", action="store_true", help=argparse.SUPPRESS)  # the default
    pipeline.add_argument("--overwrite", action="store_true",
                          help="replace existing output files (never an input; default: skip them, so "
                          "that a run started again makes only the missing outputs)")
    pipeline.add_argument("--dry-run", action="store_true",
                          help="read only the headers and say, a line an output on stdout, what would "
                          "be done and at what size; nothing is written")
    pipeline.add_argument("--max-pixels", type=_positive_int, default=DEFAULT_MAX_PIXELS, metavar="N",
                          help=f"refuse input images of more than N pixels, all frames and pages "
                          f"counted (default {DEFAULT_MAX_PIXELS}), which guards against "
                          "decompression bombs")
    running = parser.add_argument_group("where the work runs")
    running.add_argument("--workers", type=_positive_int, default=None, metavar="N",
                         help="worker processes, each reading its own files (default: the CPUs this "
                         "process may run on, within a container's CPU quota; never more than the files)")
    running.add_argument("--scheduler", metavar="ADDRESS", default=None,
                         help="run the files on the Dask distributed cluster whose scheduler is at "
                         "ADDRESS (such as tcp://10.0.0.5:8786), one task a file; its workers must "
                         "see the inputs and OUTDIR at the same paths (--workers then does not apply)")
    return parser


def _size_rules(parser: argparse.ArgumentParser, args: argparse.Namespace) -> list[SizeRule]:
    given = [name for name in ("size", "scale") if getattr(args, name) is not None]
    sides = args.width is not None or args.height is not None
    if len(given) + sides > 1:
        parser.error("argument --" + given[0] + ": not allowed with argument "
                     + ("--" + given[1] if len(given) > 1 else "--width or --height"))
    if not given and not sides:
        parser.error("one of the arguments --size --scale --width --height is required")
    if args.size is not None:
        rules: list[SizeRule] = args.size
        return rules
    if args.scale is not None:
        return [SizeRule("scale", factor=factor, given=f"--scale {factor}") for factor in args.scale]
    if args.width is not None and args.height is not None:
        if len(args.width) > 1 or len(args.height) > 1:
            parser.error("--width with --height is one box: give several boxes as --size WxH")
        width, height = args.width[0], args.height[0]
        if width * height > MAX_PIXELS:
            parser.error(f"--width {width} --height {height} is more than {MAX_PIXELS} pixels")
        return [SizeRule("fit", width=width, height=height, given=f"--width {width} --height {height}")]
    if args.width is not None:
        return [SizeRule("width", width=width, given=f"--width {width}") for width in args.width]
    return [SizeRule("height", height=height, given=f"--height {height}") for height in args.height]


def _output_requests(parser: argparse.ArgumentParser, args: argparse.Namespace,
                     rules: list[SizeRule]) -> tuple[OutputRequest, ...]:
    if args.gravity is not None and not args.crop:
        parser.error("--gravity applies to --crop only")
    if args.crop and args.mod_crop:
        parser.error("--crop and --mod-crop cannot be given together")
    if args.crop:
        if any(rule.kind not in ("fit", "fill") or rule.shrink_only for rule in rules):
            parser.error("--crop needs --size WxH or WxH^ (or --width with --height), the box to fill")
        return tuple(OutputRequest(rule, gravity=args.gravity or "center") for rule in rules)
    if args.mod_crop:
        if args.scale is None:
            parser.error("--mod-crop needs --scale")
        requests = []
        for rule in rules:
            modulus = Fraction(rule.factor).denominator
            requests += [OutputRequest(rule, modulus=modulus, original=True), OutputRequest(rule, modulus=modulus)]
        return tuple(requests)
    return tuple(OutputRequest(rule) for rule in rules)


def _namer(parser: argparse.ArgumentParser, args: argparse.Namespace, requests: tuple[OutputRequest, ...],
           suffix: str | None) -> Callable[[Path], tuple[Path | None, ...]]:
    # --size takes boxes, single sides and percentages alike: outputs that
    # differ in which of {width}, {height} and {factor} they have share no
    # field that could tell their names apart.
    given = {tuple(value is None for value in request.fields().values()): request for request in requests}
    if len(given) > 1:
        first, second = list(given.values())[:2]
        parser.error(f"{describe(first)} and {describe(second)} cannot be asked for in one run: no output "
                     "name field has a value for both (run once for each)")
    pattern = args.name if args.name is not None else default_pattern(requests)
    problem = check_pattern(pattern, requests)
    if problem is not None:
        parser.error(f"argument --name: {problem}")

    def names(relative: Path) -> tuple[Path | None, ...]:
        ext = suffix[1:] if suffix else relative.suffix[1:]
        return tuple(render(pattern, relative, ext, request) for request in requests)

    return names


# --------------------------------------------------------------------------
# Running the jobs


def _keep_freed_memory() -> None:
    """Let glibc's malloc keep large freed blocks for the next image.

    Each photo takes a few arrays of a hundred megabytes or more; glibc maps
    every such block afresh and unmaps it when freed, so each image pays
    again for the kernel to fault in and zero all of its pages (as much
    system time as the resize's own time, and worse with many workers).
    Served from the heap and not trimmed, the blocks are reused; a process
    then keeps the memory of its largest image, which it needed anyway.
    The memory policy as a whole: docs/development.md, "Memory".
    """
    import ctypes
    import platform

    if platform.libc_ver()[0] != "glibc":
        return
    try:
        libc = ctypes.CDLL(None)
        m_trim_threshold, m_mmap_max = -1, -4
        libc.mallopt(m_mmap_max, 0)
        libc.mallopt(m_trim_threshold, 2**31 - 1)
    except (OSError, AttributeError):
        pass


@contextmanager
def _inputs_read_in_place(enabled: bool) -> Iterator[None]:
    """While enabled, the library reads each image where it lies instead of
    copying it first, holding the interpreter lock while it reads: the copy
    only keeps other threads from changing the array during the call, and
    costs a whole image of memory and two passes over it. Only for a process
    that runs one job at a time and has no other thread that must run
    meanwhile: a worker, or the command's own process resizing by itself.
    The memory policy as a whole: docs/development.md, "Memory"."""
    if not enabled:
        yield
        return
    import vorelkan

    opt_in: Callable[[bool], bool] = getattr(vorelkan, "_read_in_place")
    previous = opt_in(True)
    try:
        yield
    finally:
        opt_in(previous)


def _raise_terminated(signum: int, frame: FrameType | None) -> None:
    raise Terminated()


def _end_worker(signum: int, frame: FrameType | None) -> None:
    # A worker is often sent SIGTERM twice (by a service manager that stops
    # the whole group, then by the main process): a second exit raised in the
    # middle of the first one's cleanup would leave its temporary file.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.exit(EXIT_TERMINATED)


def _worker(connection: Connection, settings: Settings) -> None:
    """A worker process: resizes the jobs it is sent until it is sent None."""
    # Ctrl-C reaches every process of the terminal's group: the main
    # process stops the workers, so they ignore it. SIGTERM, from the main
    # process or from outside, ends a worker through its cleanup: the
    # exit unwinds the job, whose temporary file is removed on the way.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _end_worker)
    _keep_freed_memory()
    temporaries.announce_to(connection.send)
    # Forked or spawned, a worker has this one thread.
    with _inputs_read_in_place(True):
        while True:
            job = connection.recv()
            if job is None:
                return
            connection.send(process(job, settings))


def _died(job: Job, worker: Any) -> Outcome:
    code = worker.exitcode
    if code is not None and code < 0:
        how = f"killed by signal {-code}" + (", perhaps for lack of memory" if -code == signal.SIGKILL else "")
    else:
        how = f"exit status {code}"
    return Outcome(job, "failed", f"its worker process ended while resizing it ({how})")


@dataclass
class Busy:
    """A worker process, the job it was sent and the temporary files it
    has announced for that job (`files`)."""

    worker: Any
    job: Job
    files: list[str] = field(default_factory=list)

    def note(self, word: temporaries.Temporary) -> None:
        if word.created:
            self.files.append(word.path)
        elif word.path in self.files:
            self.files.remove(word.path)


def _run_jobs(jobs: list[Job], settings: Settings, workers: int,
              on_outcome: Callable[[Outcome], None], own_process: bool = False) -> None:
    """`own_process`: this is the command's own process, with no thread of
    a program around it, so that a job run here may hold the interpreter
    lock for the whole of a resize."""
    if workers <= 1 or len(jobs) <= 1:
        with _inputs_read_in_place(own_process):
            for job in jobs:
                on_outcome(process(job, settings))
        return
    # Processes, each reading, resizing and writing its own files: the
    # decoders and the conversion then run in parallel as the resizing
    # does. Each is sent one job at a time, so that a worker that dies (a
    # crash in a decoder, the kernel's out-of-memory killer) fails only the
    # file it had, and another takes its place. Forked where the system
    # allows, so that a worker starts at once with what is imported here.
    import multiprocessing
    from multiprocessing.connection import wait

    # Pillow loads its common format plugins at the first file it opens:
    # once here rather than once in every worker (about 12 ms each).
    Image, _ = _pil()
    Image.preinit()
    methods = multiprocessing.get_all_start_methods()
    context: Any = multiprocessing.get_context("fork" if "fork" in methods else "spawn")
    queue = deque(jobs)
    busy: dict[Any, Busy] = {}  # by the connection to its worker
    # Workers sent None, joined only once every result is in: joining each
    # as it ran out of jobs would leave the others' results waiting while
    # it tore down its memory.
    retiring: list[tuple[Any, Any]] = []

    def hand_out(connection: Any, worker: Any) -> None:
        if not queue:
            try:
                connection.send(None)
            except OSError:
                pass
            retiring.append((worker, connection))
            return
        job = queue.popleft()
        try:
            connection.send(job)
        except OSError:
            # The worker ended after its last result: the job goes to a new one.
            queue.appendleft(job)
            worker.join()
            connection.close()
            start()
            return
        busy[connection] = Busy(worker, job)

    def start() -> None:
        ours, theirs = context.Pipe()
        worker = context.Process(target=_worker, args=(theirs, settings), daemon=True)
        # The objects made so far are kept out of the worker's collections,
        # so that a forked worker does not write to (and so copy) every page
        # of them it shares with this process; this process takes them back.
        # A worker started in place of one that died is forked the same way.
        gc.freeze()
        try:
            worker.start()
        finally:
            gc.unfreeze()
        theirs.close()
        hand_out(ours, worker)

    try:
        for _ in range(min(workers, len(queue))):
            start()
        while busy:
            ready = wait([*busy, *(task.worker.sentinel for task in busy.values())])
            for connection in [c for c in busy if c in ready or busy[c].worker.sentinel in ready]:
                task = busy[connection]
                try:
                    message = connection.recv()
                except (EOFError, OSError):
                    # Everything it sent has been read: the temporary files
                    # it announced are all known, and no longer its own.
                    del busy[connection]
                    task.worker.join()
                    connection.close()
                    temporaries.remove(task.files)
                    on_outcome(_died(task.job, task.worker))
                    if queue:
                        start()
                    continue
                if isinstance(message, temporaries.Temporary):
                    task.note(message)
                    continue
                del busy[connection]
                on_outcome(message)
                hand_out(connection, task.worker)
    except BaseException:
        # Ctrl-C or SIGTERM: each worker is sent SIGTERM, removes its
        # temporary file and ends; one that does not is killed, and its
        # files are removed here. A retiring worker has no job left and
        # is ended the same way.
        for task in busy.values():
            task.worker.terminate()
        for worker, _ in retiring:
            worker.terminate()
        for task in busy.values():
            task.worker.join(10)
            if task.worker.is_alive():
                task.worker.kill()
                task.worker.join()
                temporaries.remove(task.files)
        raise
    finally:
        for worker, connection in retiring:
            worker.join(10)
            if worker.is_alive():
                worker.kill()
                worker.join()
            connection.close()


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.detail is not None and args.method == "cubic":
        parser.error("--lambda applies to --method dpid only")
    rules = _size_rules(parser, args)
    for rule in rules:
        if rule.kind == "scale":
            # Even a 1x1 image would get this; no file can be given it.
            side = _scaled(1, rule.factor)
            if side > MAX_SIDE or side * side > MAX_PIXELS:
                parser.error(f"{rule.given} would make even a 1x1 image {side}x{side}, "
                             f"more than {MAX_PIXELS} pixels")
    requests = _output_requests(parser, args, rules)
    if args.rounding == "passes":
        if args.method == "dpid" or args.detail is not None:
            parser.error("--rounding passes applies to --method cubic only")
        if args.linear:
            parser.error("--rounding passes cannot be given with --linear")
        args.method = "cubic"
    if args.scheduler is not None:
        from .cluster import cluster_missing

        missing = cluster_missing()
        if missing is not None:
            parser.error(missing)
        if args.workers is not None:
            parser.error("--workers does not apply with --scheduler: the cluster has its own workers")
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
    quality = None if args.quality == "keep" else (args.quality or DEFAULT_QUALITY)
    treatment = Treatment(quality=quality, follow_quality=args.quality is None, strip=args.strip,
                          keep_icc=not args.strip_icc, out_format=args.format, linear=args.linear,
                          fast_decode=not args.exact_decode, max_pixels=args.max_pixels, to_srgb=args.to_srgb)
    settings = Settings(requests, method, detail, args.overwrite, 0o666 & ~umask, treatment,
                        copy_unchanged=not args.skip_unchanged, rounding=args.rounding)

    outdir: Path = args.output
    if outdir.exists() and not outdir.is_dir():
        print(f"{PROG}: {shown(outdir)} exists and is not a folder", file=sys.stderr)
        return EXIT_USAGE
    suffix = OUTPUT_FORMATS[args.format][1] if args.format else None
    plan = plan_jobs(args.inputs, outdir, suffix, _namer(parser, args, requests, suffix))
    clashes = outputs_over_inputs(plan)
    if clashes:
        dest, source = clashes[0]
        more = f" (and {len(clashes) - 1} more outputs would replace inputs)" if len(clashes) > 1 else ""
        print(f"{PROG}: the output {shown(dest)} would replace the input {shown(source)}{more}; "
              "choose an OUTDIR that holds no input (--overwrite never replaces inputs)",
              file=sys.stderr)
        return EXIT_USAGE
    if plan.inside is not None:
        hidden = foreign_images(outdir)
        if hidden is not None:
            print(f"{PROG}: OUTDIR {shown(outdir)} lies inside the input folder {shown(plan.inside)} and "
                  f"already holds images such as {shown(hidden)}, which would be left out, since OUTDIR is not "
                  "walked; choose an OUTDIR outside the input folders or an empty one",
                  file=sys.stderr)
            return EXIT_USAGE
    if args.dry_run:
        from .dry_run import dry_run

        return dry_run(plan, settings, sys.stdout, sys.stderr)
    if plan.jobs:
        unwritable = check_writable(outdir)
        if unwritable is not None:
            print(f"{PROG}: cannot write into {shown(outdir)}: {unwritable}", file=sys.stderr)
            return EXIT_FAILED
        if plan.inside is not None:
            mark_output(outdir)

    total = len(plan.jobs) + len(plan.problems)
    progress = Progress(total, sys.stderr)
    counts = dict.fromkeys(("done", "copied", "unchanged", "skipped", "failed"), 0)
    warned = False

    def finished(outcome: Outcome) -> None:
        # Messages come as the files finish, each with how far the run has
        # got, so that a long run's log can be followed.
        nonlocal warned
        counts[outcome.status] += 1
        progress.advance(outcome.status == "failed")
        where = f"{PROG}: [{progress.done}/{total}]"
        for dest in outcome.skipped:
            progress.say(f"{where} skipped: {shown(dest)} exists (use --overwrite to replace it)")
        if outcome.status == "skipped" or (outcome.status == "done" and outcome.message):
            progress.say(f"{where} skipped: {outcome.message}")
        elif outcome.status == "failed":
            progress.say(f"{where} error: {shown(outcome.job.source)}: {outcome.message}")
        if outcome.blocky and not warned:
            warned = True
            progress.say(f"{where} warning: {shown(outcome.job.source)} and any other enlarged "
                         "file are enlarged with --method dpid, which is made for "
                         "reductions and gives blocky enlargements; --method cubic "
                         "enlarges smoothly (this is said once)")

    for problem in plan.problems:
        finished(problem)
    workers = args.workers or default_workers()
    if argv is None and workers <= 1:
        # Run as the command, in one process: the freed memory is kept here
        # (not when main is called from a program of its own).
        _keep_freed_memory()
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        if args.scheduler is not None:
            from .cluster import ClusterUnreachable, run_on_cluster

            try:
                run_on_cluster(args.scheduler, plan.jobs, settings, finished)
            except ClusterUnreachable as exc:
                progress.clear()
                print(f"{PROG}: {exc}", file=sys.stderr)
                return EXIT_FAILED
        else:
            _run_jobs(plan.jobs, settings, workers, finished, own_process=argv is None)
    except KeyboardInterrupt:
        progress.clear()
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Terminated:
        progress.clear()
        print(f"{PROG}: terminated", file=sys.stderr)
        return EXIT_TERMINATED
    finally:
        signal.signal(signal.SIGTERM, previous)
    progress.clear()

    summary = f"{PROG}: {counts['done']} resized, {counts['failed']} failed"
    if counts["skipped"]:
        summary += f", {counts['skipped']} skipped (output exists)"
    if counts["copied"]:
        summary += f", {counts['copied']} copied unchanged (no resizing needed)"
    if counts["unchanged"]:
        summary += f", {counts['unchanged']} left out (no resizing needed, --skip-unchanged)"
    if plan.ignored:
        summary += f", {plan.ignored} ignored (not {FORMAT_NAMES} by name)"
    if plan.linked_folders:
        summary += f", {plan.linked_folders} symlinked folders not followed"
    if plan.earlier_outputs:
        summary += f", {plan.earlier_outputs} earlier output folders not walked"
    print(summary, file=sys.stderr)
    return EXIT_FAILED if counts["failed"] else EXIT_OK
