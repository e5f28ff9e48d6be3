"""vorelkan-resize: resize PNG, JPEG, TIFF, WebP, BMP, GIF, AVIF and HEIC files with vorelkan.

Each image is read with Pillow, converted to float32 in [0, 1], resized with
``vorelkan.dpid_resize`` or ``vorelkan.cubic_resize`` (colour premultiplied
by alpha), clipped, rounded back to its own bit depth (8 or 16) and written
in its own format under the output folder, keeping the layout of the input
folders and the file's metadata. Files are processed in parallel by worker
processes (``--workers``, by default one per CPU the process may use), each
reading, resizing and writing its own files.

Run ``vorelkan-resize --help`` (or ``python -m vorelkan_cli --help``).
"""

from __future__ import annotations

from typing import Sequence

__all__ = ["main"]


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with `argv` (by default, the process's arguments);
    its exit status. Importing the package imports nothing else: the
    command's modules are loaded when it runs."""
    from .command import main as run

    return run(argv)
