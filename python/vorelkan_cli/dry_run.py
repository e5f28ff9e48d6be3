"""--dry-run: what a run would do with each file, from the headers alone."""

from __future__ import annotations

from collections import Counter
from typing import TextIO

from .images import OUTPUT_FORMATS, check_pixels, open_image, output_size_of, probe
from .jobs import PROG, Job, Plan, Settings, describe_failure
from .names import shown


PLANNED = (("resized", "to resize"), ("copied", "to copy"), ("left out", "to leave out"), ("skipped", "to skip"))


def _verdict(job: Job, settings: Settings) -> tuple[str, str]:
    """(what would happen, the line's text after the names)."""
    if not settings.overwrite and job.dest.exists():
        return "skipped", "skipped, the output exists (--overwrite replaces it)"
    treatment = settings.treatment
    try:
        with open_image(job.source) as image:
            header = probe(image)
            check_pixels(header, treatment.max_pixels)
    except Exception as exc:
        return "failed", f"would fail: {describe_failure(exc)}"
    size = f"{header.width}x{header.height}"
    frames = f" ({header.frames} frames)" if header.frames > 1 else ""
    converting = treatment.out_format is not None and OUTPUT_FORMATS[treatment.out_format][0] != header.format
    if settings.rule.leaves_alone(header.height, header.width):
        if not (converting or treatment.strip):
            if settings.copy_unchanged:
                return "copied", f"{size}{frames}, needs no resizing: copied as it is"
            return "left out", f"{size}{frames}, needs no resizing: left out"
        if settings.rule.shrink_only:
            return "resized", f"{size}{frames}, written again at its own size"
    h, w = output_size_of(header, settings.rule)
    return "resized", f"{size}{frames} to {w}x{h}"


def dry_run(plan: Plan, settings: Settings, out: TextIO, err: TextIO) -> int:
    """Say what would become of every file, writing nothing; the exit
    status is 1 if any would fail."""
    counts: Counter[str] = Counter()
    for problem in plan.problems:
        counts["failed"] += 1
        print(f"{shown(problem.job.source)}: would fail: {problem.message}", file=out)
    for job in plan.jobs:
        status, text = _verdict(job, settings)
        counts[status] += 1
        print(f"{shown(job.source)} -> {shown(job.dest)}: {text}", file=out)
    planned = ", ".join(f"{counts[status]} {verb}" for status, verb in PLANNED if counts[status])
    print(f"{PROG}: dry run, nothing written: {planned or '0 to resize'}, {counts['failed']} would fail",
          file=err)
    return 1 if counts["failed"] else 0
