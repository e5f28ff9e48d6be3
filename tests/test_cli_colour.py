"""vorelkan-resize --to-srgb: wide-gamut files converted through their profile."""
import struct
import zlib

import numpy as np
import pytest

from icc_profiles import profile, to_srgb_exactly
from test_cli import png16

Image = pytest.importorskip("PIL.Image")
ImageCms = pytest.importorskip("PIL.ImageCms")
import vorelkan_cli  # noqa: E402

SAME_SIZE = ["--scale", "1", "--method", "cubic", "--workers", "1"]


def srgb_bytes():
    # The engine's own sRGB profile, without the second it was made in:
    # outputs carry it unstamped, so that a rerun writes the same bytes.
    made = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    return made[:24] + bytes(12) + made[36:]


def photo(channels):
    rng = np.random.default_rng(3)
    samples = rng.integers(0, 256, (24, 32, channels), dtype=np.uint8)
    # Alpha never 0, whose colour is written as 0.
    samples[..., 3:] |= 1
    return samples


@pytest.mark.parametrize("space", ["Adobe RGB", "Display P3"])
@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("strip", [False, True])
def test_wide_gamut_is_converted_to_srgb_tagged_or_stripped(tmp_path, capsys, space, channels, strip):
    samples = photo(channels)
    Image.fromarray(samples).save(tmp_path / "a.png", icc_profile=profile(space))
    given = ["--strip-icc"] if strip else []
    assert vorelkan_cli.main([str(tmp_path / "a.png"), "-o", str(tmp_path / "out"), "--to-srgb",
                              *SAME_SIZE, *given]) == 0
    with Image.open(tmp_path / "out" / "a.png") as result:
        assert result.info.get("icc_profile") == (None if strip else srgb_bytes())
        got = np.asarray(result).astype(np.float64)
    # Within a level of the exact conversion; alpha as it was.
    assert np.abs(got[..., :3] - to_srgb_exactly(samples[..., :3], space)).max() <= 1
    np.testing.assert_array_equal(got[..., 3:], samples[..., 3:])


def test_without_to_srgb_colours_and_profile_are_kept(tmp_path):
    samples = photo(3)
    Image.fromarray(samples).save(tmp_path / "a.png", icc_profile=profile("Display P3"))
    assert vorelkan_cli.main([str(tmp_path / "a.png"), "-o", str(tmp_path / "out"), *SAME_SIZE]) == 0
    with Image.open(tmp_path / "out" / "a.png") as result:
        assert result.info["icc_profile"] == profile("Display P3")
        np.testing.assert_array_equal(np.asarray(result), samples)


def with_profile(path, icc):
    """The PNG at `path` with an iCCP chunk holding `icc` after its header."""
    data = path.read_bytes()
    body = b"icc\0\0" + zlib.compress(icc)
    chunk = struct.pack(">I", len(body)) + b"iCCP" + body + struct.pack(">I", zlib.crc32(b"iCCP" + body))
    path.write_bytes(data[:33] + chunk + data[33:])


def test_files_that_cannot_be_converted_fail_and_the_rest_are_done(tmp_path, capsys):
    png16(tmp_path / "deep.png")
    with_profile(tmp_path / "deep.png", profile("Adobe RGB"))
    deep = ["deep.png"]
    try:
        import tifffile
    except ImportError:
        pass
    else:
        # Float colour, which tifffile reads where Pillow cannot.
        tifffile.imwrite(tmp_path / "float.tif", photo(3).astype(np.float32) / 255, photometric="rgb",
                         iccprofile=profile("Adobe RGB"))
        deep.append("float.tif")
    Image.fromarray(photo(3)).save(tmp_path / "bad.png", icc_profile=b"not a profile at all" * 8)
    Image.fromarray(photo(3)).save(tmp_path / "fits.png", icc_profile=profile("Adobe RGB"))
    # Needs no resizing, but its colours do change: converted, not left out.
    names = [*deep, "bad.png", "fits.png"]
    status = vorelkan_cli.main([str(tmp_path / name) for name in names]
                               + ["-o", str(tmp_path / "out"), "--to-srgb", "--width", "32", "--workers", "1"])
    errors = capsys.readouterr().err.splitlines()
    assert status == 1
    for line, name in zip(errors, deep):
        assert line.endswith(f"{name}: --to-srgb converts 8-bit colour only, and this file has 16-bit or "
                             "float colour with an ICC profile (without --to-srgb it keeps its profile)")
    assert errors[len(deep)].startswith(f"vorelkan-resize: [{len(deep) + 1}/{len(names)}] error: "
                                        f"{tmp_path / 'bad.png'}: its ICC profile cannot be used to convert "
                                        "it to sRGB")
    assert errors[-1] == f"vorelkan-resize: 1 resized, {len(deep) + 1} failed"
    with Image.open(tmp_path / "out" / "fits.png") as result:
        assert result.info["icc_profile"] == srgb_bytes()
