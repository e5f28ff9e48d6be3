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

import os

# NumPy's BLAS starts a thread per CPU that spins for about a second of CPU
# time when NumPy is imported; the tool does no linear algebra, and its
# worker processes would compete with those threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from .command import main  # noqa: E402

__all__ = ["main"]
