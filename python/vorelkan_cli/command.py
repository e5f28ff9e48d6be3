"""The command line: the parser, the progress bar and main."""

from __future__ import annotations

import argparse
import math
import os
import shutil
import sys
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from pathlib import Path
from typing import Callable, Iterable, Sequence, TextIO

from .images import DEFAULT_QUALITY, FORMAT_NAMES, _pil
from .jobs import PROG, Job, Outcome, Settings, check_writable, outputs_over_inputs, plan_jobs, process
from .sizes import MAX_PIXELS, MAX_SIDE, SizeRule, _scaled

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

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
