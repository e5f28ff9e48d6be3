"""vorelkan-resize: resize PNG, JPEG, TIFF, WebP, BMP, GIF, AVIF and HEIC files with vorelkan.

Each image is read with Pillow, converted to float32 in [0, 1], resized with
``vorelkan.dpid_resize`` or ``vorelkan.cubic_resize`` (colour premultiplied
by alpha), clipped, rounded back to its own bit depth (8 or 16) and written
in its own format under the output folder, keeping the layout of the input
folders and the file's metadata. Files are processed in
parallel on threads: the resize functions release the interpreter lock, and
so do Pillow's decoders and encoders for most of their work.

Run ``vorelkan-resize --help`` (or ``python -m vorelkan_cli --help``).
"""

from .command import main

__all__ = ["main"]
