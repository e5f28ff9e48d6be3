"""The results do not depend on the calling thread's rounding mode, which the
call leaves as it found it (flush-to-zero and the other modes are covered by
the native test_float_environment)."""
import ctypes
import ctypes.util
import platform
import subprocess
import sys

import numpy as np
import pytest

import vorelkan

# <fenv.h> rounding-mode values of the C library, by processor.
ROUNDING = {
    "x86_64": {"nearest": 0x000, "downward": 0x400, "upward": 0x800, "toward zero": 0xC00},
    "aarch64": {"nearest": 0x000000, "upward": 0x400000, "downward": 0x800000,
                "toward zero": 0xC00000},
}.get(platform.machine())

pytestmark = pytest.mark.skipif(ROUNDING is None, reason="rounding-mode values unknown here")


@pytest.fixture(scope="module")
def libm():
    return ctypes.CDLL(ctypes.util.find_library("m"))


@pytest.mark.parametrize("mode", ["downward", "upward", "toward zero"])
@pytest.mark.parametrize("call", [
    lambda a: vorelkan.cubic_resize(a, 23, 31),
    lambda a: vorelkan.dpid_resize(a, 13, 17, 0.0),
    lambda a: vorelkan.dpid_resize(a, 13, 17, 0.7),
], ids=["cubic", "dpid l=0", "dpid l=0.7"])
def test_rounding_mode_changes_no_bit(libm, mode, call):
    image = np.random.default_rng(3).random((40, 50, 3), dtype=np.float32)
    image[::7, ::5] *= np.float32(1e-39)  # subnormals among the pixels
    expected = call(image)
    libm.fesetround(ROUNDING[mode])
    try:
        got = call(image)
        after = libm.fegetround()
    finally:
        libm.fesetround(ROUNDING["nearest"])
    assert after == ROUNDING[mode]
    assert got.tobytes() == expected.tobytes()


# Reads, in a fresh interpreter, the float control state before and after the
# import: on x86-64 the SSE control and status register (MXCSR, bytes 28..31
# of glibc's fenv_t) and the x87 control word (bytes 0..1); on aarch64 the
# control register FPCR (bytes 0..3).  Start-up code that a fast-math link
# would add sets flush-to-zero and denormals-are-zero there at load time.
IMPORT_CHECK = r"""
import ctypes, ctypes.util, platform, struct
import numpy as np
libm = ctypes.CDLL(ctypes.util.find_library("m"))
def control():
    env = ctypes.create_string_buffer(64)
    assert libm.fegetenv(env) == 0
    if platform.machine() == "x86_64":
        return struct.unpack_from("<H", env.raw, 0)[0], struct.unpack_from("<I", env.raw, 28)[0] & ~0x3F
    return struct.unpack_from("<I", env.raw, 0)[0]
before = control()
import vorelkan
after = control()
half_of_tiny = np.float32(1e-38) * np.float32(0.5)
print(before, after, bool(half_of_tiny > 0), sep="|")
"""


def test_import_leaves_the_float_control_state_as_it_was():
    result = subprocess.run([sys.executable, "-c", IMPORT_CHECK], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    before, after, subnormals_kept = result.stdout.strip().split("|")
    assert after == before
    assert subnormals_kept == "True"
