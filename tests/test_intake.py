"""Which objects are taken in, how every layout is read, and the result arrays."""
import gc
import mmap

import numpy as np
import pytest

import vorelkan
from conftest import failure_of

RNG = np.random.default_rng(7)
BASE = RNG.random((6, 5, 3), dtype=np.float32)

# Equal sizes keep every value for both functions (cubic with one tap of
# weight 1, dpid with l = 0), so a wrong read shows up as a wrong value.
IDENTITY = [
    ("cubic", lambda a: vorelkan.cubic_resize(a, a.shape[0], a.shape[1])),
    ("dpid", lambda a: vorelkan.dpid_resize(a, a.shape[0], a.shape[1], 0.0)),
]


def packed_field(values):
    """A float32 field of a packed record array: byte stride 6."""
    records = np.zeros(values.shape, dtype=np.dtype([("pad", "u1", 2), ("x", "<f4")]))
    records["x"] = values
    return records["x"]


def at_odd_address(values):
    raw = np.zeros(values.size * 4 + 1, np.uint8)
    out = raw[1:].view(np.float32).reshape(values.shape)
    out[...] = values
    return out


LAYOUTS = {
    "reversed rows": lambda: BASE[::-1],
    "reversed both": lambda: BASE[::-1, ::-1],
    "every second column": lambda: RNG.random((6, 10, 3), dtype=np.float32)[:, ::2],
    "transposed": lambda: BASE.transpose(1, 0, 2),
    "column-major": lambda: np.asfortranarray(BASE),
    "channel-first transposed": lambda: np.ascontiguousarray(BASE.transpose(2, 0, 1)).transpose(1, 2, 0),
    "broadcast rows": lambda: np.broadcast_to(BASE[:1], (6, 5, 3)),
    "broadcast scalar": lambda: np.broadcast_to(np.float32(0.25), (4, 3)),
    "packed record field": lambda: packed_field(BASE[:, :, 0]),
    "odd address": lambda: at_odd_address(BASE),
    "2-D view of 3-D": lambda: BASE[:, :, 1],
    "single row reversed": lambda: BASE[:1, ::-1],
    "read-only": lambda: _read_only(BASE.copy()),
}


def _read_only(array):
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("layout", LAYOUTS, ids=list(LAYOUTS))
@pytest.mark.parametrize("name, resize", IDENTITY, ids=[n for n, _ in IDENTITY])
def test_layouts_read_like_a_contiguous_copy(layout, name, resize):
    array = LAYOUTS[layout]()
    before = array.copy()
    out = resize(array)
    expected = np.ascontiguousarray(array)
    assert out.tobytes() == resize(expected).tobytes()
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(array, before)  # the input is never written


def test_layout_of_a_shrink_matches_the_contiguous_copy():
    # A real resize, so strides reach the algorithms and not just a copy.
    array = LAYOUTS["transposed"]()
    for call in (lambda a: vorelkan.cubic_resize(a, 2, 3), lambda a: vorelkan.dpid_resize(a, 2, 3, 0.7)):
        assert call(array).tobytes() == call(np.ascontiguousarray(array)).tobytes()


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.asmatrix(BASE[:, :, 0]),
        lambda: np.ma.masked_array(BASE[:, :, 0], mask=BASE[:, :, 0] > 0.5),
        lambda: BASE.view(type("Sub", (np.ndarray,), {})),
    ],
    ids=["matrix", "masked", "subclass"],
)
def test_subclasses_are_read_as_plain_arrays(make):
    array = make()
    out = vorelkan.cubic_resize(array, 3, 2)
    assert type(out) is np.ndarray
    assert out.tobytes() == vorelkan.cubic_resize(np.asarray(array).view(np.ndarray).copy(), 3, 2).tobytes()


def test_memory_mapped_input(tmp_path):
    path = tmp_path / "image.f32"
    BASE.tofile(path)
    mapped = np.memmap(path, dtype=np.float32, mode="r", shape=BASE.shape)
    assert vorelkan.cubic_resize(mapped, 3, 2).tobytes() == vorelkan.cubic_resize(BASE, 3, 2).tobytes()


@pytest.mark.parametrize(
    "value, type_name",
    [
        ([[1.0]], "list"),
        (np.float32(1.0), "float32"),
        (np.zeros((2, 2)), "ndarray"),
        (np.zeros((2, 2), np.float16), "ndarray"),
        (np.zeros((2, 2), np.int32), "ndarray"),
        (np.zeros((2, 2), np.float32).astype(">f4" if np.little_endian else "<f4"), "ndarray"),
        (np.asmatrix(np.zeros((2, 2))), "matrix"),
        (memoryview(b"abcd"), "memoryview"),
    ],
)
def test_refused_inputs(value, type_name):
    for call in (lambda: vorelkan.cubic_resize(value, 1, 1), lambda: vorelkan.dpid_resize(value, 1, 1, 0)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == f"argument 'input': '{type_name}' object is not an instance of 'ndarray'"


def test_none_input():
    with pytest.raises(TypeError, match=r"^argument 'input': 'None' is not an instance of 'ndarray'$"):
        vorelkan.cubic_resize(None, 1, 1)


@pytest.mark.parametrize("shape", [(), (3,), (2, 2, 2, 2), (1,) * 32])
@pytest.mark.parametrize("function", ["dpid", "cubic"])
def test_wrong_number_of_axes_fails_after_the_copy(shape, function):
    array = np.zeros(shape, np.float32)
    if function == "dpid":
        failure = failure_of(lambda: vorelkan.dpid_resize(array, 1, 1, 0.0))
    else:
        failure = failure_of(lambda: vorelkan.cubic_resize(array, 1, 1))
    assert str(failure).endswith("incompatible shapes")


def test_more_than_32_axes_fails_when_viewed():
    try:
        array = np.zeros((1,) * 33, np.float32)
    except ValueError:
        pytest.skip("this NumPy limits arrays to 32 axes")
    failure = failure_of(lambda: vorelkan.cubic_resize(array, 1, 1))
    assert "32 or fewer dimensions" in str(failure)


def test_empty_input_is_not_read():
    # An extent of 0 with strides that would point anywhere.
    array = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape=(0, 4), strides=(1 << 40, 4))
    out = vorelkan.dpid_resize(array, 2, 2, 0.5)
    assert out.shape == (2, 2) and not out.any()


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda: vorelkan.cubic_resize(BASE, 3, 4), (3, 4, 3)),
        (lambda: vorelkan.cubic_resize(BASE[:, :, 0], 7, 2), (7, 2)),
        (lambda: vorelkan.dpid_resize(BASE, 2, 3, 0.5), (2, 3, 3)),
        (lambda: vorelkan.dpid_resize(BASE, 0, 3, 0.5), (0, 3, 3)),
        (lambda: vorelkan.cubic_resize(BASE[:, :, 0], 5, 0), (5, 0)),
    ],
)
def test_result_arrays(call, shape):
    out = call()
    assert type(out) is np.ndarray and out.dtype == np.float32 and out.shape == shape
    assert out.flags.c_contiguous and out.flags.writeable and not out.flags.owndata
    assert type(out.base).__name__ == "BufferOwner"
    if 0 in shape:
        assert all(stride == 0 for stride in out.strides)
    else:
        assert out.strides == np.empty(shape, np.float32).strides
    out[...] = 1.5  # writing into a result is allowed
    assert (out == 1.5).all()


def test_buffer_owner_cannot_be_made_from_python():
    owner_type = type(vorelkan.cubic_resize(BASE, 2, 2).base)
    with pytest.raises(TypeError):
        owner_type()


def test_a_view_keeps_the_buffer_alive():
    out = vorelkan.cubic_resize(BASE, 6, 5)
    view = out[2:, 1]
    expected = view.copy()
    del out
    gc.collect()
    for _ in range(20):  # reuse freed memory, if it had been freed
        vorelkan.cubic_resize(BASE, 6, 5)[...] = -7.0
    np.testing.assert_array_equal(view, expected)


def test_non_array_base_with_offset():
    buffer = mmap.mmap(-1, 4 * 64)
    array = np.frombuffer(buffer, np.float32, count=48, offset=8).reshape(6, 8)
    array_copy = array.copy()
    assert vorelkan.cubic_resize(array, 3, 4).tobytes() == vorelkan.cubic_resize(array_copy, 3, 4).tobytes()
    del array
