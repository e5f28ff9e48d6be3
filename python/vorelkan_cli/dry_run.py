"""--dry-run: what a run would do with each file, from the headers alone."""

from __future__ import annotations

from collections import Counter
from typing import TextIO

from .images import check_pixels, open_image, probe
from .jobs import PROG, Job, Plan, Settings, describe_failure, fate_of, re_encoded
from .escaping import shown
from .outputs import Steps, steps_for

PLANNED = (("resized", "to resize"), ("copied", "to copy"), ("left out", "to leave out"), ("skipped", "to skip"))
SAID = {"copy": ("copied", "needs no resizing: copied as it is"),
        "leave": ("left out", "needs no resizing: left out")}


def _made(size: str, steps: Steps, height: int, width: int) -> str:
    """The line's text for an output that is decoded and encoded anew."""
    if steps.box is not None:
        rows, columns = steps.box[2:]
    elif steps.resize_to is not None:
        rows, columns = steps.resize_to
    elif steps.crop_input is not None:
        rows, columns = steps.crop_input
        return f"{size} cropped to {columns}x{rows}"
    else:
        rows, columns = height, width
    if (rows, columns) == (height, width):
        return f"{size}, written again at its own size"
    return f"{size} to {columns}x{rows}"


def _verdicts(job: Job, settings: Settings) -> list[tuple[str, str]]:
    """(what would happen, the line's text after the names) for each of
    the job's outputs; one failure for the whole file if it would fail."""
    pending = [(request, dest) for request, dest in zip(settings.outputs, job.dests)
               if settings.overwrite or not dest.exists()]
    if not pending:
        return [("skipped", "skipped, the output exists (--overwrite replaces it)")] * len(job.dests)
    treatment = settings.treatment
    try:
        with open_image(job.source) as image:
            header = probe(image)
            check_pixels(header, treatment.max_pixels)
            converting = re_encoded(image, header, treatment)
            planned = [steps_for(request, header.height, header.width) for request in settings.outputs]
    except Exception as exc:
        return [("failed", f"would fail: {describe_failure(exc)}")]
    size = f"{header.width}x{header.height}" + (f" ({header.frames} frames)" if header.frames > 1 else "")
    verdicts = []
    for request, dest, steps in zip(settings.outputs, job.dests, planned):
        if all(dest != waiting for _, waiting in pending):
            verdicts.append(("skipped", "skipped, the output exists (--overwrite replaces it)"))
            continue
        fate = fate_of(request, steps, header, converting, settings)
        if fate == "make":
            verdicts.append(("resized", _made(size, steps, header.height, header.width)))
        else:
            status, text = SAID[fate]
            verdicts.append((status, f"{size}, {text}"))
    return verdicts


def dry_run(plan: Plan, settings: Settings, out: TextIO, err: TextIO) -> int:
    """Say what would become of every output of every file, a line each,
    writing nothing; the exit status is 1 if any file would fail."""
    counts: Counter[str] = Counter()
    for problem in plan.problems:
        counts["failed"] += 1
        print(f"{shown(problem.job.source)}: would fail: {problem.message}", file=out)
    for job in plan.jobs:
        verdicts = _verdicts(job, settings)
        if verdicts[0][0] == "failed":
            counts["failed"] += 1
            print(f"{shown(job.source)} -> {shown(job.dest)}: {verdicts[0][1]}", file=out)
            continue
        for dest, (status, text) in zip(job.dests, verdicts):
            counts[status] += 1
            print(f"{shown(job.source)} -> {shown(dest)}: {text}", file=out)
    planned = ", ".join(f"{counts[status]} {verb}" for status, verb in PLANNED if counts[status])
    planned = planned or "0 to resize"
    if len(settings.outputs) > 1:
        # Each file has several outputs, counted one by one; failures are files'.
        said = f"outputs: {planned}; {counts['failed']} files would fail"
    else:
        said = f"{planned}, {counts['failed']} would fail"
    print(f"{PROG}: dry run, nothing written: {said}", file=err)
    return 1 if counts["failed"] else 0
