"""Output names from a pattern such as {stem}-{width}.{ext}."""

from __future__ import annotations

import string
from pathlib import Path, PurePosixPath
from typing import Sequence

from .outputs import OutputRequest

FIELDS = ("stem", "ext", "folder", "width", "height", "factor", "kind")


def default_pattern(requests: Sequence[OutputRequest]) -> str:
    """The name each output gets unless --name says otherwise: the input's
    own name for one output; with several, names that tell them apart."""
    if any(request.original for request in requests):
        return "{kind}/x{factor}/{folder}/{stem}.{ext}"
    if len(requests) == 1:
        return "{stem}.{ext}"
    fields = requests[0].fields()
    if fields["factor"] is not None:
        return "x{factor}/{stem}.{ext}"
    if fields["width"] is None:
        return "{stem}-{height}.{ext}"
    if fields["height"] is None:
        return "{stem}-{width}.{ext}"
    return "{stem}-{width}x{height}.{ext}"


def check_pattern(pattern: str, requests: Sequence[OutputRequest]) -> str | None:
    """Why `pattern` cannot name these outputs, or None if it can."""
    try:
        used = _fields_of(pattern)
    except ValueError as exc:
        return f"{exc}: {pattern!r}"
    unknown = sorted(used - set(FIELDS))
    if unknown:
        return f"unknown field {{{unknown[0]}}} (the fields are {', '.join('{' + f + '}' for f in FIELDS)})"
    if "stem" not in used:
        return "needs {stem}, or every input would be given the same name"
    for request in requests:
        missing = [name for name, value in request.fields().items() if name in used and value is None]
        if missing:
            return f"{{{missing[0]}}} has no value for {describe(request)}"
    try:
        sample = render(pattern, Path("photo.jpg"), "jpg", requests[0])
    except (ValueError, TypeError, IndexError) as exc:
        return f"{exc}: {pattern!r}"
    if sample is None:
        return f"must name a file inside OUTDIR (no absolute path, no '..', no empty part): {pattern!r}"
    return None


def describe(request: OutputRequest) -> str:
    """The output's size as the command line asked for it."""
    rule = request.rule
    if rule.given:
        return rule.given
    if rule.kind == "scale":
        return f"--scale {rule.factor}"
    if rule.kind == "width":
        return f"--width {rule.width}"
    if rule.kind == "height":
        return f"--height {rule.height}"
    return f"--size {rule.width}x{rule.height}"


def render(pattern: str, relative: Path, ext: str, request: OutputRequest) -> Path | None:
    """The output's path relative to OUTDIR for the input at `relative`
    (relative to its folder, or its bare name): the pattern filled in, after
    the input's sub-folders unless the pattern places them with {folder}.
    None if the name would lead out of OUTDIR."""
    folder = relative.parent.as_posix()
    values = {"stem": relative.stem, "ext": ext, "folder": "" if folder == "." else folder, **request.fields()}
    name = pattern.format(**values)
    if not ext and name.endswith("."):
        name = name[:-1]  # an input without a suffix keeps none
    if name.startswith("/") or name.endswith("/"):
        return None
    # An empty {folder} leaves an empty part, which is dropped.
    parts = [part for part in name.split("/") if part]
    if not parts or any(part in (".", "..") for part in parts):
        return None
    placed = "folder" in _fields_of(pattern)
    return Path(*parts) if placed else relative.parent.joinpath(*parts)


def _fields_of(pattern: str) -> set[str]:
    return {name for _, name, _, _ in string.Formatter().parse(pattern) if name is not None}
