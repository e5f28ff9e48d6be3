"""Temporary files that outlive the process that made them only if it is killed.

A worker process removes its temporary files whatever ends it, except
SIGKILL (the kernel's out-of-memory killer), which runs no code at all. So
a worker tells the main process the path of each temporary file before it
creates it, and the main process removes the files of a worker that died.
A job may write several outputs: each is announced, and all are removed.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Callable


@dataclass(frozen=True)
class Temporary:
    """A worker's word to the main process: `path` is about to be created
    (`created` True), or was not created after all (False)."""

    path: str
    created: bool = True


# The random part of a name, as bytes; the name shows twice as many hex digits.
RANDOM_BYTES = 4

_announce: Callable[[Temporary], None] | None = None


def announce_to(announce: Callable[[Temporary], None] | None) -> None:
    """Send every temporary path made in this process to `announce` first."""
    global _announce
    _announce = announce


def create(folder: Path, prefix: str, suffix: str) -> tuple[int, Path]:
    """A new file in `folder`, named prefix + random + suffix, opened for
    writing and readable by its owner only, as tempfile.mkstemp makes it;
    its path is announced before the file exists."""
    while True:
        # The system's random bytes, as the secrets module takes them: that
        # module's imports (OpenSSL's hashes) cost every run a few milliseconds.
        path = folder / f"{prefix}{os.urandom(RANDOM_BYTES).hex()}{suffix}"
        if _announce is not None:
            _announce(Temporary(str(path)))
        try:
            return os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600), path
        except OSError as exc:
            # Not created: a file of that name is someone else's, and must
            # not be removed for us.
            if _announce is not None:
                _announce(Temporary(str(path), created=False))
            if not isinstance(exc, FileExistsError):
                raise


def remove(paths: list[str]) -> None:
    """Remove the temporary files of a worker that died (those it had
    already moved into place or removed are gone)."""
    for path in paths:
        try:
            os.unlink(path)
        except OSError:
            pass
