"""Conversion of colour through a file's embedded ICC profile to sRGB."""

from __future__ import annotations

import io
from typing import Any


def srgb_profile() -> Any:
    from PIL import ImageCms

    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB"))


# Where an ICC profile's header keeps the time it was made.
_CREATED = slice(24, 36)


def srgb_profile_bytes() -> bytes:
    """The sRGB profile that converted outputs carry. The colour engine
    stamps a profile with the second it makes it; that stamp is left empty,
    so that the same input gives the same file on every run."""
    made: bytes = srgb_profile().tobytes()
    return made[:_CREATED.start] + bytes(_CREATED.stop - _CREATED.start) + made[_CREATED.stop:]


def to_srgb(image: Any) -> tuple[Any, bytes | None]:
    """An 8-bit RGB or RGBA Pillow image converted from its embedded profile
    to sRGB (alpha kept as it is), with the sRGB profile that now describes
    it; the image itself, and None, when it has no profile. A profile that
    cannot be read or used raises ValueError, since the file's colours
    would otherwise be given the wrong meaning."""
    from PIL import ImageCms

    embedded = image.info.get("icc_profile")
    if not embedded:
        return image, None
    srgb = srgb_profile()
    try:
        source = ImageCms.ImageCmsProfile(io.BytesIO(embedded))
        converted = ImageCms.profileToProfile(image, source, srgb, outputMode=image.mode)
    except (ImageCms.PyCMSError, OSError) as exc:
        raise ValueError(f"its ICC profile cannot be used to convert it to sRGB ({exc})") from None
    return converted, srgb_profile_bytes()
