"""vorelkan-resize: what a job holds while it converts, resizes and encodes an
image, and that converting in bands of rows changes no sample."""
import tracemalloc
import weakref

import numpy as np
import pytest

from test_cli import noise

Image = pytest.importorskip("PIL.Image")
import vorelkan_cli  # noqa: E402
from vorelkan_cli import images, jobs  # noqa: E402


def pillow_image(pixels):
    if pixels.ndim == 3 and pixels.shape[2] == 2:
        return Image.merge("LA", [Image.fromarray(pixels[:, :, c]) for c in range(2)])
    return Image.fromarray(pixels)


@pytest.mark.parametrize("channels", [1, 2, 3, 4])
@pytest.mark.parametrize("linear", [False, True])
def test_converting_in_bands_gives_every_sample_its_whole_image_value(monkeypatch, channels, linear):
    # Bands of 7 rows of 13 pixels, the last one shorter.
    monkeypatch.setattr(images, "BAND_SAMPLES", 7 * 13 * channels + 5)
    pixels = noise(30, 13, channels) if channels > 1 else noise(30, 13)
    frame = images._frame_of(pillow_image(pixels), 1, linear, None)
    unit = pixels.astype(np.float32) / np.float32(255)
    colour = pixels[:, :, :-1] if channels in (2, 4) else pixels
    if channels == 2:
        colour = colour[:, :, 0]
    expected = images._decoding_table(8)[colour] if linear else unit[..., :-1] if channels == 4 else \
        unit[:, :, 0] if channels == 2 else unit
    assert np.array_equal(frame.colour, expected)
    assert (frame.alpha is None) == (channels in (1, 3))
    if frame.alpha is not None:
        assert np.array_equal(frame.alpha, unit[:, :, -1])  # alpha is never linear light
    # And back: every 8-bit value comes out as it went in, alpha last.
    picture = images.Picture([frame], 8, "PNG", linear=linear)
    assert np.array_equal(images._samples(frame, picture), pixels)


def traced_peak(make):
    tracemalloc.start()
    try:
        result = make()
        return result, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_the_conversions_make_no_whole_image_temporary():
    # Large enough that a band is a small part of the image.
    pixels = noise(1000, 800, 3)
    image = pillow_image(pixels)
    floats = pixels.size * 4
    frame, peak = traced_peak(lambda: images._frame_of(image, 1, False, None))
    assert peak < floats * 5 // 4, "8-bit to float32: the result and one band"
    picture = images.Picture([frame], 8, "PNG")
    samples, peak = traced_peak(lambda: images._samples(frame, picture))
    assert np.array_equal(samples, pixels)
    assert peak < floats // 2, "float32 to 8-bit: the 8-bit result and one band, never a float32 copy"


@pytest.mark.parametrize("widths, decoded_alive", [(["20"], [False]), (["20", "30"], [True, False])])
def test_the_decoded_picture_goes_before_the_last_output_is_encoded(tmp_path, monkeypatch, widths,
                                                                    decoded_alive):
    decoded = []
    real_read, real_encoder = jobs.read_picture, jobs.encoder

    def read(*args):
        picture = real_read(*args)
        decoded.append(weakref.ref(picture.colour))
        return picture

    alive = []

    def encoder(picture):
        alive.append(decoded[0]() is not None)
        return real_encoder(picture)

    monkeypatch.setattr(jobs, "read_picture", read)
    monkeypatch.setattr(jobs, "encoder", encoder)
    pillow_image(noise(40, 60, 3)).save(tmp_path / "a.png")
    sizes = [arg for width in widths for arg in ("--width", width)]
    assert vorelkan_cli.main([str(tmp_path / "a.png"), "-o", str(tmp_path / "out"), *sizes, "--workers", "1"]) == 0
    assert alive == decoded_alive


def rgba_picture(height, width):
    pixels = noise(height, width, 4)
    pixels[:, : width // 3, 3] = 0  # a transparent part, whose colour must not bleed
    return pixels, images.Picture([images._frame_of(pillow_image(pixels), 1, False, None)], 8, "PNG")


@pytest.mark.parametrize("method", ["dpid", "cubic"])
def test_a_picture_no_longer_needed_is_premultiplied_in_place_with_the_same_result(method):
    pixels, shared = rgba_picture(30, 45)
    _, owned = rgba_picture(30, 45)
    owned.frames[0] = images.Frame(shared.colour.copy(), shared.alpha.copy())
    before = shared.colour.copy()
    kept = images.resize_picture(shared, 14, 20, method, 0.5)
    assert np.array_equal(shared.colour, before), "a picture that other outputs need is left as it was"
    mine = images.resize_picture(owned, 14, 20, method, 0.5, owned=True)
    assert np.array_equal(mine.colour, kept.colour) and np.array_equal(mine.alpha, kept.alpha)
    assert np.all(mine.colour[mine.alpha == 0] == 0)


def test_resizing_a_picture_no_longer_needed_makes_no_colour_sized_copy():
    _, picture = rgba_picture(1000, 800)
    colour = picture.colour.size * 4
    _, peak = traced_peak(lambda: images.resize_picture(picture, 500, 400, "dpid", 0.5, owned=True))
    # The library's own copies are not NumPy's; what NumPy makes is the
    # mask of visible pixels, a quarter of the colour's size at most.
    assert peak < colour // 3


def test_several_outputs_of_a_transparent_image_are_those_of_one_run_each(tmp_path):
    # The last output may overwrite the decoded planes; the others come first.
    pixels, _ = rgba_picture(40, 60)
    pillow_image(pixels).save(tmp_path / "a.png")
    together = ["--scale", "1/2", "--scale", "1/3", "--name", "{stem}-{factor}.{ext}"]
    assert vorelkan_cli.main([str(tmp_path / "a.png"), "-o", str(tmp_path / "one"), *together]) == 0
    for scale in ("1/2", "1/3"):
        alone = ["--scale", scale, "--name", "{stem}-{factor}.{ext}"]
        assert vorelkan_cli.main([str(tmp_path / "a.png"), "-o", str(tmp_path / scale[-1]), *alone]) == 0
        (made,) = (tmp_path / scale[-1]).iterdir()
        assert (tmp_path / "one" / made.name).read_bytes() == made.read_bytes()
