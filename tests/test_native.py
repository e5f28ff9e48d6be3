"""The C++ unit tests, built and run from the suite: the bicubic contribution
tables against hand-worked values, and every kernel set that this processor
runs against a scalar rendition of the passes, bit for bit; the
downscaler's worked results and failures, every kernel set against a scalar
rendition, and its batched power at every kernel set against the C
library's powf; and the bits corpus, whose outputs at every kernel set must
hash to the committed tests/bits_corpus.sha256; and the intake copy of
strided memory, and the same bits whatever floating-point environment the
calling thread has.

The build leaves the extension module out, so it also shows that the core
and the algorithms build without Python's headers; the native benchmarks
and tools are built too, so that they keep compiling."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# One program per source, as the build makes them: a new native test runs
# here without being named twice.
PROGRAMS = sorted(source.stem for source in (ROOT / "tests" / "native").glob("test_*.cpp"))


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, f"{' '.join(command)}\n{result.stdout}\n{result.stderr}"
    return result


@pytest.fixture(scope="module")
def native_build(tmp_path_factory):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    build = tmp_path_factory.mktemp("native")
    run([cmake, "-S", str(ROOT), "-B", str(build), "-DVORELKAN_BUILD_NATIVE_TESTS=ON",
         "-DVORELKAN_BUILD_TOOLS=ON", "-DVORELKAN_BUILD_MODULE=OFF", "-DCMAKE_BUILD_TYPE=Release"])
    run([cmake, "--build", str(build), "--parallel", "4"])
    return build


@pytest.mark.parametrize("program", PROGRAMS)
def test_native_program_passes(native_build, program):
    run([str(native_build / program)])


@pytest.mark.parametrize("flags", ["-O2 -ffast-math", "-Ofast", "-O2 -funsafe-math-optimizations",
                                   "-O2 -fno-signed-zeros", "-ffinite-math-only"])
def test_configure_refuses_flags_that_change_bits(tmp_path, flags):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    result = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(tmp_path), "-DVORELKAN_BUILD_MODULE=OFF"],
        capture_output=True, text=True, timeout=300, env={**os.environ, "CXXFLAGS": flags})
    message = " ".join(result.stderr.split())  # CMake wraps its messages
    assert result.returncode != 0
    assert f"built without {flags.split()[-1]}: it changes the bits of float results" in message
