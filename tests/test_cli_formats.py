"""vorelkan-resize: deep and float samples, CMYK, frames, --format, --linear, metadata, --fast-decode."""
import struct

import numpy as np
import pytest

import vorelkan
from test_cli import HEIGHT, WIDTH, files_under, noise, png16, run, to_8bit

Image = pytest.importorskip("PIL.Image")


def deep_samples(path):
    """All 16 bits of a 16-bit RGB(A) file that Pillow reads as 8-bit: its
    decoder unfilters or decompresses before it keeps one byte of each
    sample, so the file is decoded keeping the high bytes, then the low."""
    halves = []
    with Image.open(path) as probe:
        packing = probe.tile[0][3]
        packing = packing[0] if isinstance(packing, tuple) else packing
    assert packing.startswith(("RGB;16", "RGBA;16")), packing
    if packing.endswith("N"):
        packing = packing[:-1] + "L"
    for order in (packing, packing[:-1] + {"B": "L", "L": "B"}[packing[-1]]):
        with Image.open(path) as image:
            tile = image.tile[0]
            args = (order, *tile[3][1:]) if isinstance(tile[3], tuple) else order
            image.tile = [tile._replace(args=args)]
            halves.append(np.asarray(image).astype(np.uint16))
    return halves[0] << 8 | halves[1]


def tiff(path, pages):
    """An uncompressed little-endian TIFF of uint16 or float32 pages."""
    out = bytearray(b"II*\0" + struct.pack("<I", 0))
    link = 4
    for page in pages:
        height, width = page.shape[:2]
        channels = 1 if page.ndim == 2 else page.shape[2]
        bits, kind = (32, 3) if page.dtype == np.float32 else (16, 1)
        data_at = len(out)
        out += page.astype("<f4" if kind == 3 else "<u2").tobytes()
        per_channel_at = len(out)
        out += struct.pack(f"<{channels}H", *[bits] * channels) + struct.pack(f"<{channels}H", *[kind] * channels)
        tags = [(256, 4, 1, width), (257, 4, 1, height),
                (258, 3, channels, bits if channels == 1 else per_channel_at),
                (259, 3, 1, 1), (262, 3, 1, 2 if channels >= 3 else 1), (273, 4, 1, data_at),
                (277, 3, 1, channels), (278, 4, 1, height), (279, 4, 1, page.nbytes),
                (284, 3, 1, 1), (339, 3, channels, kind if channels == 1 else per_channel_at + 2 * channels)]
        if channels == 4:
            tags.append((338, 3, 1, 2))
        struct.pack_into("<I", out, link, len(out))
        out += struct.pack("<H", len(tags))
        for tag, kind_, count, value in tags:
            out += struct.pack("<HHI", tag, kind_, count)
            out += struct.pack("<HH", value, 0) if kind_ == 3 and count == 1 else struct.pack("<I", value)
        link = len(out)
        out += b"\0\0\0\0"
    path.write_bytes(bytes(out))


def with_visible_alpha(pixels):
    # Fully transparent pixels lose their colour by design; keep them out.
    if pixels.shape[2] == 4:
        pixels[:, :, 3] = np.maximum(pixels[:, :, 3], 1)
    return pixels


@pytest.mark.parametrize("name, channels, filters", [
    ("rgb.png", 3, (0, 1, 2, 4)),
    ("rgba.png", 4, (4, 2, 1, 0)),
    ("rgb.tif", 3, None),
    ("rgba.tif", 4, None),
])
def test_16bit_colour_stays_16bit(tmp_path, name, channels, filters):
    source = tmp_path / "in" / name
    source.parent.mkdir()
    pixels = with_visible_alpha(noise(HEIGHT, WIDTH, channels, depth=16))
    if filters:
        png16(source, channels, HEIGHT, WIDTH, filters, pixels)
    else:
        tiff(source, [pixels])
    np.testing.assert_array_equal(deep_samples(source), pixels)

    same = run(source, "-o", tmp_path / "same", "--scale", "1", "--method", "cubic", cwd=tmp_path)
    assert same.returncode == 0, same.stderr
    np.testing.assert_array_equal(deep_samples(tmp_path / "same" / name), pixels)

    half = run(source, "-o", tmp_path / "half", "--scale", "0.5", cwd=tmp_path)
    assert half.returncode == 0, half.stderr
    got = deep_samples(tmp_path / "half" / name).astype(int)
    assert got.shape == (HEIGHT // 2, WIDTH // 2, channels)
    if channels == 3:
        want = vorelkan.dpid_resize(pixels.astype(np.float32) / np.float32(65535), HEIGHT // 2, WIDTH // 2, 0.5)
        assert np.abs(got - np.rint(np.clip(want, 0, 1) * 65535)).max() <= 1
    assert len(np.unique(got % 256)) > 64  # the low bytes carry information


def test_float_tiff_stays_float_and_unclipped(tmp_path):
    values = (np.random.default_rng(3).random((HEIGHT, WIDTH), dtype=np.float32) * 4 - 1)
    tiff(tmp_path / "f.tif", [values])
    for scale in ("1", "0.5"):
        result = run(tmp_path / "f.tif", "-o", tmp_path / scale, "--scale", scale, "--method", "dpid",
                     cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        with Image.open(tmp_path / scale / "f.tif") as image:
            assert image.mode == "F"
            got = np.asarray(image)
        h, w = (HEIGHT, WIDTH) if scale == "1" else (HEIGHT // 2, WIDTH // 2)
        np.testing.assert_array_equal(got, vorelkan.dpid_resize(values, h, w, 0.5))
    assert got.min() < 0 and got.max() > 1


def test_cmyk_jpeg_is_resized_as_srgb(tmp_path):
    Image.new("CMYK", (WIDTH, HEIGHT), (0, 255, 255, 0)).save(tmp_path / "ink.jpg", quality=95)
    result = run(tmp_path / "ink.jpg", "-o", tmp_path / "out", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / "ink.jpg") as image:
        assert image.mode == "RGB" and image.size == (WIDTH // 2, HEIGHT // 2)
        red, green, blue = np.asarray(image).reshape(-1, 3).mean(axis=0)
    assert red > 240 and green < 15 and blue < 15


COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255)]


@pytest.mark.parametrize("name, options", [
    ("anim.gif", {"duration": [100, 200, 300], "loop": 0}),
    ("anim.webp", {"duration": [100, 200, 300], "loop": 2, "lossless": True}),
    ("pages.tif", {}),
])
def test_every_frame_is_resized_with_durations_and_loop(tmp_path, name, options):
    frames = [Image.new("RGB", (WIDTH, HEIGHT), colour) for colour in COLOURS]
    frames[0].save(tmp_path / name, save_all=True, append_images=frames[1:], **options)
    result = run(tmp_path / name, "-o", tmp_path / "out", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / name) as image:
        assert (image.n_frames, image.size) == (3, (WIDTH // 2, HEIGHT // 2))
        assert image.info.get("loop") == options.get("loop")
        for index, colour in enumerate(COLOURS):
            image.seek(index)
            image.load()
            assert image.info.get("duration") == (options["duration"][index] if options else None)
            got = np.asarray(image.convert("RGB")).reshape(-1, 3).astype(int)
            assert np.abs(got - colour).max() <= 2, index


@pytest.mark.parametrize("name, fmt, written, mode", [
    ("shot.jpg", "png", "shot.png", "RGB"),
    ("grey16.png", "tiff", "grey16.tif", "I;16"),
    ("rgb.png", "webp", "rgb.webp", "RGB"),
    ("rgb.png", "jpeg", "rgb.jpg", "RGB"),
    ("rgb.tif", "png", "rgb.png", "RGB"),
])
def test_format_changes_the_format_and_suffix(tmp_path, name, fmt, written, mode):
    pixels = noise(HEIGHT, WIDTH, depth=16) if "16" in name else noise(HEIGHT, WIDTH, 3)
    Image.fromarray(pixels).save(tmp_path / name)
    result = run(tmp_path / name, "-o", tmp_path / "out", "--scale", "0.5", "--format", fmt, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert files_under(tmp_path / "out") == [written]
    with Image.open(tmp_path / "out" / written) as image:
        assert image.format == {"jpeg": "JPEG", "png": "PNG", "tiff": "TIFF", "webp": "WEBP"}[fmt]
        assert image.mode == mode and image.size == (WIDTH // 2, HEIGHT // 2)


def test_format_jpeg_shows_transparency_over_white_and_refuses_animations(tmp_path):
    pixels = np.zeros((HEIGHT, WIDTH, 4), np.uint8)
    pixels[:, WIDTH // 2:] = (255, 0, 0, 255)  # the left half is transparent black
    Image.fromarray(pixels).save(tmp_path / "half.png")
    frames = [Image.new("RGB", (8, 8), colour) for colour in COLOURS]
    frames[0].save(tmp_path / "anim.gif", save_all=True, append_images=frames[1:])
    result = run(tmp_path / "half.png", tmp_path / "anim.gif", "-o", tmp_path / "out", "--scale", "0.5",
                 "--format", "jpeg", cwd=tmp_path)
    assert result.returncode == 1
    assert "anim.gif: has 3 frames, and JPEG holds one" in result.stderr
    with Image.open(tmp_path / "out" / "half.jpg") as image:
        got = np.asarray(image).astype(int)
    assert (got[:, :8] >= 250).all()
    assert np.abs(got[:, -8:] - (255, 0, 0)).max() <= 6


@pytest.mark.parametrize("options, middle", [([], 128), (["--linear"], 188)])
def test_linear_light_resizes_stripes_to_their_brightness(tmp_path, options, middle):
    stripes = np.zeros((16, 16, 3), np.uint8)
    stripes[:, ::2] = 255
    Image.fromarray(stripes).save(tmp_path / "stripes.png")
    result = run(tmp_path / "stripes.png", "-o", tmp_path / "out", "--size", "8x8", "--lambda", "0",
                 *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / "stripes.png") as image:
        got = np.asarray(image)
    assert (got == middle).all(), np.unique(got)


def photo_with_metadata(path, **options):
    exif = Image.Exif()
    exif[0x010F] = "Camera Co"
    exif.get_ifd(0x8769).update({0xA002: WIDTH, 0xA003: HEIGHT, 0x9003: "2024:05:06 07:08:00"})
    exif.get_ifd(0x8825)[0x0002] = (51.0, 30.0, 0.0)  # GPS latitude
    xmp = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>'
    Image.fromarray(noise(HEIGHT, WIDTH, 3)).save(path, exif=exif.tobytes(), icc_profile=b"\0" * 132,
                                                 comment=b"shot at the pier", xmp=xmp, **options)


@pytest.mark.parametrize("options, kept", [
    ([], {"exif", "gps", "comment", "xmp", "icc"}),
    (["--strip"], {"icc"}),
    (["--strip", "--strip-icc"], set()),
])
def test_strip_drops_exif_gps_comments_and_xmp_but_keeps_icc(tmp_path, options, kept):
    photo_with_metadata(tmp_path / "p.jpg", quality=90)
    result = run(tmp_path / "p.jpg", "-o", tmp_path / "out", "--scale", "0.5", *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / "p.jpg") as image:
        exif = image.getexif()
        found = {
            "exif": exif.get(0x010F) == "Camera Co",
            "gps": bool(exif.get_ifd(0x8825)),
            "comment": image.info.get("comment") == b"shot at the pier",
            "xmp": b"xmpmeta" in (image.info.get("xmp") or b""),
            "icc": image.info.get("icc_profile") == b"\0" * 132,
        }
    assert {name for name, present in found.items() if present} == kept


@pytest.mark.parametrize("name", ["p.jpg", "p.png", "p.webp"])
def test_exif_pixel_dimensions_are_the_outputs(tmp_path, name):
    photo_with_metadata(tmp_path / name)
    result = run(tmp_path / name, "-o", tmp_path / "out", "--size", "30x30", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / name) as image:
        assert image.size == (30, 20)
        found = image.getexif().get_ifd(0x8769)
    assert (found.get(0xA002), found.get(0xA003), found.get(0x9003)) == (30, 20, "2024:05:06 07:08:00")


@pytest.mark.parametrize("subsampling", [0, 2])  # 4:4:4 and 4:2:0
def test_jpeg_chroma_subsampling_is_kept(tmp_path, subsampling):
    from PIL import JpegImagePlugin

    Image.fromarray(noise(HEIGHT, WIDTH, 3)).save(tmp_path / "s.jpg", quality=90, subsampling=subsampling)
    result = run(tmp_path / "s.jpg", "-o", tmp_path / "out", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / "s.jpg") as image:
        assert JpegImagePlugin.get_sampling(image) == subsampling


def test_quality_keep_reuses_the_inputs_quantisation(tmp_path):
    Image.fromarray(noise(HEIGHT, WIDTH, 3)).save(tmp_path / "q.jpg", quality=40)
    with Image.open(tmp_path / "q.jpg") as image:
        tables = image.quantization
    found = {}
    for quality in ("keep", "95"):
        result = run(tmp_path / "q.jpg", "-o", tmp_path / quality, "--scale", "0.5", "--quality", quality,
                     cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        with Image.open(tmp_path / quality / "q.jpg") as image:
            found[quality] = image.quantization
    assert found["keep"] == tables
    assert found["95"] != tables


def test_a_large_jpeg_reduction_decodes_scaled_unless_exact_decode_is_asked(tmp_path):
    # By default the decoder scales to no less than twice the output, and
    # the exact resize goes on from there; --exact-decode decodes in full.
    rows, cols = np.mgrid[:600, :800]
    pixels = np.dstack([(rows * 7 + cols * 3) % 256, (cols * 5) % 256, noise(600, 800)]).astype(np.uint8)
    Image.fromarray(pixels).save(tmp_path / "big.jpg", quality=92)
    got = {}
    for name, options in (("exact", ["--exact-decode"]), ("fast", []), ("fast-as-before", ["--fast-decode"])):
        result = run(tmp_path / "big.jpg", "-o", tmp_path / name, "--width", "100", "--format", "png",
                     *options, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        with Image.open(tmp_path / name / "big.png") as image:
            got[name] = np.asarray(image).astype(int)
    for name in ("exact", "fast"):
        with Image.open(tmp_path / "big.jpg") as image:
            if name == "fast":
                image.draft("RGB", (200, 150))
                assert image.size == (200, 150)  # a quarter: the least that keeps twice the output
            decoded = np.asarray(image).astype(np.float32) / np.float32(255)
        want = to_8bit(vorelkan.dpid_resize(decoded, 75, 100, 0.5))
        assert np.abs(got[name] - want).max() <= 1, name
    assert (got["exact"] != got["fast"]).any()
    np.testing.assert_array_equal(got["fast"], got["fast-as-before"])


def has_heif():
    try:
        import pillow_heif

        pillow_heif.register_heif_opener()
    except ImportError:
        return False
    return True


def has_avif():
    from PIL import features

    return bool(features.check("avif"))


@pytest.mark.parametrize("name, fmt", [
    pytest.param("photo.avif", "AVIF", marks=pytest.mark.skipif(not has_avif(), reason="Pillow without AVIF")),
    pytest.param("photo.heic", "HEIF", marks=pytest.mark.skipif(not has_heif(), reason="needs pillow-heif")),
])
@pytest.mark.parametrize("convert", [False, True])
def test_avif_and_heic_are_read_and_written(tmp_path, name, fmt, convert):
    # A half-white, half-black picture turned by its EXIF orientation.
    pixels = np.zeros((HEIGHT, WIDTH, 3), np.uint8)
    pixels[:, : WIDTH // 2] = 255
    exif = Image.Exif()
    exif[0x010F], exif[0x0112] = "Camera Co", 6
    source = tmp_path / (name.replace(name.split(".")[1], "png") if convert else name)
    Image.fromarray(pixels).save(source, exif=exif.tobytes(), **({} if convert else {"quality": 90}))
    extra = ["--format", {"AVIF": "avif", "HEIF": "heic"}[fmt]] if convert else []
    result = run(source, "-o", tmp_path / "out", "--scale", "0.5", *extra, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / name) as image:
        assert image.format == fmt and image.size == (HEIGHT // 2, WIDTH // 2)  # upright
        assert image.getexif().get(0x010F) == "Camera Co"
        got = np.asarray(image.convert("L")).astype(int)
    assert got[:3].mean() > 230 and got[-3:].mean() < 25  # white turned to the top


def test_heic_without_pillow_heif_says_how_to_install_it(tmp_path):
    source = tmp_path / "photo.heic"
    # The head of a HEIC file: a box "ftyp" of the brand "heic".
    source.write_bytes(b"\0\0\0\x18ftypheic\0\0\0\0mif1heic" + b"\0" * 64)
    hidden = tmp_path / "no-heif" / "pillow_heif"
    hidden.mkdir(parents=True)
    (hidden / "__init__.py").write_text("raise ImportError('pillow-heif is hidden by the test')\n")
    result = run(source, "-o", tmp_path / "out", "--scale", "0.5", cwd=tmp_path,
                 env={**__import__("os").environ, "PYTHONPATH": str(hidden.parent)})
    assert result.returncode == 1
    assert "photo.heic: HEIC needs pillow-heif: pip install pillow-heif" in result.stderr


@pytest.mark.parametrize("channels", [3, 4])
def test_float_colour_tiff_stays_float_page_by_page(tmp_path, channels):
    tifffile = pytest.importorskip("tifffile")
    rng = np.random.default_rng(5)
    pages = [rng.random((HEIGHT, WIDTH, channels), dtype=np.float32) * 4 - 1 for _ in range(2)]
    for page in pages:
        if channels == 4:
            page[:, :, 3] = np.abs(page[:, :, 3]) / 4 + 0.5  # alpha in [0.5, 1.5), never 0
    with tifffile.TiffWriter(tmp_path / "f.tif") as writer:
        for page in pages:
            writer.write(page, photometric="rgb", extrasamples=["unassalpha"] if channels == 4 else None)
    result = run(tmp_path / "f.tif", "-o", tmp_path / "out", "--scale", "0.5", "--method", "dpid",
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with tifffile.TiffFile(tmp_path / "out" / "f.tif") as tif:
        got = [page.asarray() for page in tif.pages]
    assert len(got) == 2
    for page, out in zip(pages, got):
        assert out.dtype == np.float32 and out.shape == (HEIGHT // 2, WIDTH // 2, channels)
        if channels == 3:
            np.testing.assert_array_equal(out, vorelkan.dpid_resize(page, HEIGHT // 2, WIDTH // 2, 0.5))
        else:
            np.testing.assert_array_equal(out[:, :, 3], vorelkan.dpid_resize(
                np.ascontiguousarray(page[:, :, 3]), HEIGHT // 2, WIDTH // 2, 0.5))
    assert got[0].min() < 0 and got[0].max() > 1  # not clipped
