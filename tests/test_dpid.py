"""dpid_resize against the literal float32 model, bit for bit."""

import numpy as np
import pytest

import vorelkan
from conftest import assert_same_bits
from dpid_reference import dpid_reference

NAN, INF = np.nan, np.inf
L_VALUES = [0.0, -0.0, 0.5, 1.0, 2.0, -1.0, INF, -INF, NAN]
SPECIALS = np.array([NAN, INF, -INF, -0.0, 0.0, 1e-40, -3e-42, 1.5e-45], dtype=np.float32)


def random_image(seed, shape, specials=False):
    """Gaussian values mixed with a few repeated levels, so that some pixels
    sit exactly on their guidance value (distance 0) and exercise powf(0, l)."""
    rng = np.random.default_rng(seed)
    image = rng.standard_normal(shape).astype(np.float32)
    levels = rng.integers(0, 3, shape).astype(np.float32) / np.float32(2)
    image = np.where(rng.random(shape) < 0.4, levels, image).astype(np.float32)
    if specials and image.size:
        flat = image.reshape(-1)
        flat[rng.choice(flat.size, size=min(3, flat.size), replace=False)] = rng.choice(SPECIALS, 3)
    return image


def internal_failure(excinfo):
    assert type(excinfo.value).__name__ == "InternalFailure"
    return excinfo.value.args[0]


GEOMETRIES = [
    pytest.param(8, 8, 4, 4, id="halve"),
    pytest.param(9, 6, 3, 2, id="third"),
    pytest.param(7, 9, 3, 4, id="odd-factors"),
    pytest.param(10, 13, 4, 3, id="uneven"),
    pytest.param(4, 5, 9, 11, id="enlarge"),
    pytest.param(2, 7, 5, 3, id="enlarge-rows-shrink-cols"),
    pytest.param(5, 6, 5, 6, id="equal"),
    pytest.param(9, 7, 1, 1, id="one-pixel"),
    pytest.param(1, 1, 3, 2, id="from-one-pixel"),
    pytest.param(6, 5, 1, 3, id="one-row"),
    pytest.param(0, 4, 2, 2, id="no-input-rows"),
    pytest.param(3, 0, 2, 3, id="no-input-cols"),
]
CHANNELS = [pytest.param(None, id="2d"), pytest.param(3, id="rgb"), pytest.param(4, id="rgba")]


@pytest.mark.parametrize("l", L_VALUES, ids=str)
@pytest.mark.parametrize("channels", CHANNELS)
@pytest.mark.parametrize("H, W, h, w", GEOMETRIES)
def test_matches_model(H, W, h, w, channels, l):
    shape = (H, W) if channels is None else (H, W, channels)
    image = random_image(H * 1000 + W * 10 + (channels or 0), shape)
    assert_same_bits(vorelkan.dpid_resize(image, h, w, l), dpid_reference(image, h, w, l))


@pytest.mark.parametrize("l", L_VALUES, ids=str)
@pytest.mark.parametrize("shape, h, w", [
    ((6, 7), 3, 3),
    ((6, 7), 6, 7),
    ((5, 6, 4), 2, 3),
    ((3, 4, 3), 5, 7),
])
@pytest.mark.parametrize("seed", [1, 2])
def test_special_pixels_match_model(shape, h, w, l, seed):
    image = random_image(seed, shape, specials=True)
    assert_same_bits(vorelkan.dpid_resize(image, h, w, l), dpid_reference(image, h, w, l))


@pytest.mark.parametrize("shape, h, w", [
    ((65, 66), 1, 1),  # one footprint of 4290 pixels
    ((2, 3000), 1, 1000),  # one output row of 6000 pixels
    ((40, 120, 4), 1, 2),
])
def test_large_footprints_match_model(shape, h, w):
    image = random_image(5, shape)  # no NaN: it would swamp these few outputs
    assert_same_bits(vorelkan.dpid_resize(image, h, w, 0.5), dpid_reference(image, h, w, 0.5))


def _nan_at_1_1():
    image = np.arange(16, dtype=np.float32).reshape(4, 4) / np.float32(16)
    image[1, 1] = NAN
    return image


def _nan_block(rows, cols):
    out = np.zeros((4, 4), dtype=np.float32)
    out[rows, cols] = NAN
    return out


BOX = np.array([[0, 0], [0, 1]], dtype=np.float32)
BOX_RGB = np.repeat(BOX[:, :, None], 3, axis=2)
CONSTANT = np.full((4, 4), 0.5, dtype=np.float32)
SMALL = np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32)
EQUAL_RGBA = random_image(7, (3, 4, 4), specials=True)


# (input, h, w, l, expected, compare): "exact" compares bits, "nan-mask"
# compares only where the NaNs are, "near" allows a few ulps.
WORKED_EXAMPLES = [
    pytest.param(BOX, 1, 1, 0.0, [[0.25]], "exact", id="box-mean"),
    pytest.param(BOX, 1, 1, 1.0, [[0.5]], "exact", id="box-l1"),
    pytest.param(BOX, 1, 1, 2.0, [[0.75]], "exact", id="box-l2"),
    pytest.param(BOX, 1, 1, -1.0, [[0.1]], "near", id="box-l-1"),
    pytest.param(BOX, 1, 1, NAN, [[0.25]], "exact", id="box-lnan-falls-back"),
    pytest.param(BOX_RGB, 1, 1, 1.0, [[[0.5] * 3]], "exact", id="box-rgb-l1"),
    pytest.param(BOX_RGB, 1, 1, 0.0, [[[0.25] * 3]], "exact", id="box-rgb-mean"),
    pytest.param(CONSTANT, 2, 2, 1.0, np.full((2, 2), 0.5), "exact", id="constant-l1-guidance"),
    pytest.param(CONSTANT, 2, 2, -1.0, np.full((2, 2), NAN), "nan-mask", id="constant-l-1-inf-weights"),
    pytest.param(SMALL, 4, 6, 0.0, np.repeat(np.repeat(SMALL, 2, 0), 2, 1), "exact", id="doubling"),
    # The sums start at +0, so a -0 pixel comes back as +0; all else is kept.
    pytest.param(EQUAL_RGBA, 3, 4, 0.0, EQUAL_RGBA[:, :, :3] + np.float32(0), "exact",
                 id="equal-size-rgba"),
    pytest.param(_nan_at_1_1(), 4, 4, 0.0, _nan_at_1_1(), "exact", id="nan-pixel-l0"),
    pytest.param(_nan_at_1_1(), 4, 4, 1.0, _nan_block(slice(0, 3), slice(0, 3)), "nan-mask",
                 id="nan-pixel-l1-spreads"),
]


@pytest.mark.parametrize("image, h, w, l, expected, compare", WORKED_EXAMPLES)
def test_worked_examples(image, h, w, l, expected, compare):
    result = vorelkan.dpid_resize(image, h, w, l)
    expected = np.asarray(expected, dtype=np.float32)
    if compare == "exact":
        assert_same_bits(result, expected)
    elif compare == "near":
        np.testing.assert_allclose(result, expected, rtol=1e-6)
    else:
        np.testing.assert_array_equal(np.isnan(result), np.isnan(expected))
    assert_same_bits(result, dpid_reference(image, h, w, l))


@pytest.mark.parametrize("shape, h, w", [
    ((2, 3), 0, 4), ((2, 3), 4, 0),
    ((2, 3, 3), 0, 4), ((2, 3, 3), 4, 0),
    ((2, 3, 1), 0, 5),  # nothing is read, so one channel does not fail
])
def test_empty_results(shape, h, w):
    result = vorelkan.dpid_resize(np.ones(shape, dtype=np.float32), h, w, 1.0)
    assert result.shape == ((h, w) if len(shape) == 2 else (h, w, 3))
    assert result.dtype == np.float32


@pytest.mark.parametrize("shape", [(0, 4, 1), (3, 0, 2), (0, 0, 5)])
def test_empty_input_axis_reads_nothing(shape):
    result = vorelkan.dpid_resize(np.ones(shape, dtype=np.float32), 2, 3, 0.5)
    assert result.shape == (2, 3, 3)
    assert_same_bits(result, np.zeros((2, 3, 3), dtype=np.float32))


@pytest.mark.parametrize("shape, h, w, message", [
    ((2, 2, 1), 1, 1, "index out of bounds: channel 1 of an image with 1 channel"),
    ((3, 5, 2), 4, 2, "index out of bounds: channel 2 of an image with 2 channels"),
    ((2, 2), 0, 2**63, "ShapeError/Overflow: the product of the axis lengths exceeds 2^63 - 1"),
    ((2, 2, 3), 2**62, 1, "ShapeError/Overflow: the product of the axis lengths exceeds 2^63 - 1"),
    ((2, 2), 2**62, 1, "capacity overflow"),
    ((2, 2, 3), 2**61, 1, "capacity overflow"),
])
@pytest.mark.parametrize("l", [1.0, 0.0], ids=str)  # 0: where a whole factor may read in place
def test_internal_failures(shape, h, w, message, l):
    with pytest.raises(BaseException) as excinfo:
        vorelkan.dpid_resize(np.ones(shape, dtype=np.float32), h, w, l)
    assert internal_failure(excinfo) == message


@pytest.mark.parametrize("shape", [(), (5,), (2, 2, 3, 1)], ids=["0-axes", "1-axis", "4-axes"])
def test_wrong_number_of_axes(shape):
    with pytest.raises(BaseException) as excinfo:
        vorelkan.dpid_resize(np.ones(shape, dtype=np.float32), 1, 1, 0.0)
    assert internal_failure(excinfo).endswith("incompatible shapes")


_BASE_2D = random_image(11, (9, 12))
_BASE_3D = random_image(12, (8, 10, 5))
LAYOUTS = [
    pytest.param(_BASE_2D.T, id="transposed"),
    pytest.param(_BASE_2D[::-1, ::-2], id="reversed-and-strided"),
    pytest.param(np.asfortranarray(_BASE_2D), id="column-major"),
    pytest.param(_BASE_3D[1::2, ::-1, ::-1], id="rgb-reversed-channels"),
    pytest.param(_BASE_3D.transpose(1, 0, 2)[:, 2:, 1:], id="rgb-transposed-offset"),
    pytest.param(np.asfortranarray(_BASE_3D), id="rgb-column-major"),
]


@pytest.mark.parametrize("l", [0.0, 0.5], ids=str)
@pytest.mark.parametrize("view", LAYOUTS)
def test_layout_does_not_change_bits(view, l):
    assert not view.flags.c_contiguous
    contiguous = np.ascontiguousarray(view)
    expected = vorelkan.dpid_resize(contiguous, 3, 4, l)
    assert_same_bits(vorelkan.dpid_resize(view, 3, 4, l), expected)
    assert_same_bits(expected, dpid_reference(contiguous, 3, 4, l))


def _at_odd_address(values):
    raw = np.zeros(values.size * 4 + 1, np.uint8)
    out = raw[1:].view(np.float32).reshape(values.shape)
    out[...] = values
    return out


# l = +-0 with whole reduction factors reads a large row-major input in
# place of the copy (from 16 MiB with the lock, at any size without it).
# The same values at an odd address take the copy (the same pass on it),
# and in column-major order the general pass: every one the same bits,
# across chunks of the pass's scratch and vectors that end part-way.
@pytest.mark.parametrize("l", [0.0, -0.0], ids=str)
@pytest.mark.parametrize("shape, h, w", [
    ((1024, 1366, 3), 512, 683),  # halving
    ((1026, 1025, 4), 342, 205),  # a fourth channel, factors 3 and 5
    ((2048, 2048), 512, 512),     # grey, factor 4
    ((512, 2048, 4), 256, 128),   # the widest footprint row the pass takes
    ((1200, 1200, 3), 1200, 1200),  # equal sizes
])
def test_read_in_place_matches_the_copy(shape, h, w, l):
    image = random_image(sum(shape), shape, specials=True)
    result = vorelkan.dpid_resize(image, h, w, l)
    assert_same_bits(result, vorelkan.dpid_resize(_at_odd_address(image), h, w, l))
    assert_same_bits(result, vorelkan.dpid_resize(np.asfortranarray(image), h, w, l))


# Without the lock, l != 0 on a row-major input that is reduced reads each
# row it needs into a ring of the call's own instead of copying the input
# whole; the same values at an odd address take the copy.  Non-integer
# factors share rows between footprints, one output row spans the ring.
@pytest.mark.parametrize("l", [0.5, -1.0, 1.0], ids=str)
@pytest.mark.parametrize("shape, h, w", [
    ((301, 257, 3), 100, 77),
    ((97, 120), 31, 60),
    ((64, 50, 4), 64, 25),
    ((90, 80, 3), 1, 2),
])
def test_rows_through_a_ring_match_the_copy(shape, h, w, l):
    image = random_image(sum(shape), shape, specials=True)
    assert_same_bits(vorelkan.dpid_resize(image, h, w, l),
                     vorelkan.dpid_resize(_at_odd_address(image), h, w, l))
