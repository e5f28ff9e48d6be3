"""cubic_resize against a float32 model (bit for bit), a float64 imresize
rendition and Pillow (within measured tolerances), plus its failures."""

import numpy as np
import pytest

import vorelkan

import cubic_reference as model
from conftest import assert_same_bits, failure_of
import imresize_float64

F = np.float32


def random_image(shape, seed, special=False):
    rng = np.random.default_rng(seed)
    image = rng.uniform(-1, 2, shape).astype(F)
    if special:
        flat = image.reshape(-1)
        spots = rng.choice(flat.size, size=min(flat.size, max(4, flat.size // 50)), replace=False)
        flat[spots] = rng.choice(np.array([np.nan, np.inf, -np.inf, -0.0], F), size=spots.size)
    return image


def laid_out(image, layout):
    """The same values in another memory layout."""
    if layout == "c":
        return image
    if layout == "fortran":
        return np.asfortranarray(image)
    if layout == "reversed":
        # Negative strides on both image axes.
        return np.ascontiguousarray(image[::-1, ::-1])[::-1, ::-1]
    if layout == "strided":
        big = np.zeros((image.shape[0] * 2, image.shape[1] * 3) + image.shape[2:], F)
        big[::2, 1::3] = image
        return big[::2, 1::3]
    if layout == "transposed":
        axes = (1, 0) + tuple(range(2, image.ndim))
        return np.ascontiguousarray(np.transpose(image, axes)).transpose(axes)
    raise ValueError(layout)


CASES = [
    # (input shape, h, w)
    ((64, 48), 16, 12),  # shrink, equal scales: columns first
    ((7, 5), 20, 17),  # grow
    ((13, 11), 13, 11),  # unchanged
    ((40, 9), 13, 31),  # rows shrink, columns grow
    ((9, 40), 31, 13),  # the other way round
    ((50, 70), 17, 23),  # odd factors
    ((31, 29), 100, 3),
    ((200, 10), 7, 10),  # very wide kernel: over 100 taps
    ((1, 1), 5, 4),
    ((1, 40), 3, 10),
    ((20, 30, 1), 9, 41),  # one channel spread over three
    ((33, 25, 3), 12, 50),
    ((37, 53, 3), 19, 101),  # row count not a multiple of any strip
    ((4, 4), 3, 3),  # kept column with exact zeros: 0 * NaN matters
    # Many bands of rows, which a free-threaded build copies and computes
    # one by one from a row-major input: rows first, columns first, grey.
    ((150, 64, 3), 53, 70),
    ((64, 150, 3), 70, 53),
    ((90, 70), 41, 33),
]


@pytest.mark.parametrize("special", [False, True], ids=["finite", "special"])
@pytest.mark.parametrize("shape,h,w", CASES)
def test_matches_float32_model(shape, h, w, special):
    image = random_image(shape, seed=hash((shape, h, w)) % 2**32, special=special)
    assert_same_bits(vorelkan.cubic_resize(image, h, w), model.cubic_resize(image, h, w))


@pytest.mark.parametrize("layout", ["fortran", "reversed", "strided", "transposed"])
@pytest.mark.parametrize(
    "shape,h,w",
    [
        # Each shape once with the rows and once with the columns resampled
        # first, so that both passes read the laid-out input.
        ((23, 17), 9, 30),
        ((17, 23), 30, 9),
        ((26, 19, 3), 11, 40),
        ((19, 26, 3), 40, 11),
        ((12, 9, 1), 5, 5),
        ((9, 12, 1), 5, 5),
    ],
)
def test_memory_layout_does_not_change_bits(shape, h, w, layout):
    image = random_image(shape, seed=7, special=True)
    arranged = laid_out(image, layout)
    assert np.array_equal(arranged, image, equal_nan=True)
    assert_same_bits(vorelkan.cubic_resize(arranged, h, w), model.cubic_resize(image, h, w))


def test_equal_scales_resample_columns_first():
    # 100 x 50 -> 50 x 25 has the same scale on both axes; the two orders
    # round differently, so the bits tell which ran first.
    image = random_image((100, 50), seed=3)
    columns_first = model.cubic_resize(image, 50, 25, order="columns")
    rows_first = model.cubic_resize(image, 50, 25, order="rows")
    assert not np.array_equal(columns_first, rows_first)
    assert_same_bits(vorelkan.cubic_resize(image, 50, 25), columns_first)


@pytest.mark.parametrize("shape", [(17, 23), (17, 23, 3)])
def test_unchanged_size_copies_except_negative_zero(shape):
    image = random_image(shape, seed=11, special=True)
    image[0, 0] = -0.0
    expected = np.where(image == 0, F(0), image)  # -0 becomes +0
    assert_same_bits(vorelkan.cubic_resize(image, *shape[:2]), expected)


@pytest.mark.parametrize("h,w", [(1, 1), (3, 8), (40, 1), (25, 30)])
def test_single_pixel_spreads_its_value(h, w):
    value = F(0.3337)
    out = vorelkan.cubic_resize(np.full((1, 1), value, F), h, w)
    assert out.shape == (h, w)
    np.testing.assert_allclose(out, value, rtol=4e-7, atol=0)


def test_three_channels_resized_independently_and_one_channel_spread():
    image = random_image((21, 14, 3), seed=5)
    out = vorelkan.cubic_resize(image, 8, 33)
    for k in range(3):
        assert_same_bits(out[:, :, k], vorelkan.cubic_resize(np.ascontiguousarray(image[:, :, k]), 8, 33))
    single = vorelkan.cubic_resize(image[:, :, :1], 8, 33)
    for k in range(3):
        assert_same_bits(single[:, :, k], out[:, :, 0])


# Images of uniform noise in [0, 1].  The native code computes sample
# positions in float32, so a position near u carries an error of about
# u * 2**-24 (more when growing, where k * (1/scale) accumulates it); times a
# gradient of up to 1 per pixel that stays under 1e-5 for axes up to ~150
# samples, which is why the noise images here are small.  The smooth image
# shows the same agreement at full HD-like sizes.
FLOAT64_CASES = [
    ((64, 48), 16, 12),
    ((7, 5), 20, 17),
    ((120, 90), 37, 61),
    ((31, 29), 100, 3),
    ((40, 9, 3), 13, 31),
    ((50, 70, 3), 17, 23),
    ((1, 1), 4, 5),
    ((128, 100), 45, 128),
]


@pytest.mark.parametrize("shape,h,w", FLOAT64_CASES)
def test_agrees_with_float64_imresize(shape, h, w):
    image = np.random.default_rng(17).random(shape, dtype=F)
    expected = imresize_float64.imresize_bicubic(image, h, w)
    out = vorelkan.cubic_resize(image, h, w)
    if image.ndim == 2:
        assert out.shape == expected.shape
    else:
        assert out.shape == (h, w, 3)
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-5)


def test_agrees_with_float64_imresize_on_smooth_large_image():
    y, x = np.mgrid[0:540, 0:720]
    image = (0.5 + 0.25 * np.sin(x / 17.0) + 0.25 * np.cos(y / 23.0 + x / 41.0)).astype(F)
    for h, w in [(123, 457), (1000, 1301)]:
        expected = imresize_float64.imresize_bicubic(image, h, w)
        np.testing.assert_allclose(vorelkan.cubic_resize(image, h, w), expected, rtol=0, atol=1e-5)


def pillow_interior(n_in, n_out):
    """Output positions whose kernel support, plus a sample, stays inside the
    input: Pillow truncates the kernel at the borders instead of mirroring."""
    scale = n_out / n_in
    radius = 2 * max(1.0, 1 / scale)
    centre = (np.arange(n_out) + 0.5) / scale - 0.5
    return (centre - radius - 1 >= 0) & (centre + radius + 1 <= n_in - 1)


# Measured over 20 seeds of these cases: at most 1.08e-5 inside (float32
# sample positions, as above; Pillow places them in float64), against up to
# 0.08 at the borders, where the two disagree by design.
PILLOW_TOLERANCE = 2e-5


@pytest.mark.parametrize(
    "shape,h,w",
    [((120, 90), 37, 61), ((60, 45), 150, 100), ((100, 100), 63, 141), ((90, 70), 31, 200)],
)
def test_agrees_with_pillow_inside_borders(shape, h, w):
    from PIL import Image

    image = np.random.default_rng(23).random(shape, dtype=F)
    pillow = np.asarray(Image.fromarray(image, mode="F").resize((w, h), Image.BICUBIC))
    inside = pillow_interior(shape[0], h)[:, None] & pillow_interior(shape[1], w)[None, :]
    assert inside.sum() > 1000
    out = vorelkan.cubic_resize(image, h, w)
    np.testing.assert_allclose(out[inside], pillow[inside], rtol=0, atol=PILLOW_TOLERANCE)


# ----------------------------------------------------------------- failures


@pytest.mark.parametrize("channels", [0, 2, 4])
def test_channel_count_other_than_one_or_three_fails_to_broadcast(channels):
    image = np.ones((6, 5, channels), F)
    message = str(failure_of(lambda: vorelkan.cubic_resize(image, 4, 7)))
    assert "broadcast" in message
    assert message.index(f"[4, 7, {channels}]") < message.index("[4, 7, 3]")


@pytest.mark.parametrize(
    "shape,h,w",
    [((0, 5), 3, 5), ((5, 0), 5, 2), ((0, 0), 1, 0), ((0, 4, 3), 2, 4), ((0, 0), 1, 1)],
)
def test_empty_input_axis_with_output_fails_remainder_by_zero(shape, h, w):
    message = str(failure_of(lambda: vorelkan.cubic_resize(np.zeros(shape, F), h, w)))
    assert message == "attempt to calculate the remainder with a divisor of zero"


@pytest.mark.parametrize(
    "shape,h,w,expected",
    [
        ((4, 5), 0, 3, (0, 3)),
        ((4, 5), 2, 0, (2, 0)),
        ((0, 5), 0, 7, (0, 7)),
        ((6, 0), 2, 0, (2, 0)),
        ((0, 0), 0, 0, (0, 0)),
        ((4, 5, 1), 0, 6, (0, 6, 3)),
        ((0, 5, 3), 0, 2, (0, 2, 3)),
    ],
)
def test_empty_output_axis_succeeds(shape, h, w, expected):
    out = vorelkan.cubic_resize(np.ones(shape, F), h, w)
    assert out.shape == expected and out.dtype == F


@pytest.mark.parametrize(
    "shape,h,w,text",
    [
        ((3, 3), 0, 2**63, "2^63"),  # an empty axis does not exempt the other
        ((3, 3, 3), 2**62, 2, "2^63"),
        ((3, 3), 1, 2**61, "capacity overflow"),
        ((3,), 2**62, 4, "2^63"),  # the output is made before the rank is checked
    ],
)
def test_oversized_output_fails_first(shape, h, w, text):
    message = str(failure_of(lambda: vorelkan.cubic_resize(np.ones(shape, F), h, w)))
    assert text in message


@pytest.mark.parametrize("shape", [(), (5,), (2, 3, 3, 1)])
def test_other_ranks_fail_with_incompatible_shapes(shape):
    message = str(failure_of(lambda: vorelkan.cubic_resize(np.ones(shape, F), 2, 2)))
    assert message.endswith("incompatible shapes")
