"""The installed type stubs: mypy knows both signatures and their result type."""
import importlib.metadata
import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

GOOD = """\
import numpy as np
import numpy.typing as npt
import vorelkan

image = np.zeros((8, 8, 3), dtype=np.float32)
small: npt.NDArray[np.float32] = vorelkan.dpid_resize(image, 4, 4, 0.5)
grey = vorelkan.dpid_resize(input=image[:, :, 0], h=np.int64(2), w=True, l=1)
big = vorelkan.cubic_resize(small, h=16, w=np.uint8(16))
total: float = float(big.sum() + grey.sum())

import vorelkan_runtime

try:
    vorelkan.cubic_resize(image[0], 1, 1)
except vorelkan_runtime.InternalFailure as failure:
    message: str = failure.args[0]
"""

# Each line that mypy must reject, with the error code it must give.
BAD = {
    "vorelkan.cubic_resize(image, 4.5, 4)": "arg-type",
    "vorelkan.dpid_resize(image, 4, 4)": "call-arg",
    "vorelkan.dpid_resize(np.zeros((8, 8)), 4, 4, 1.0)": "arg-type",
    "vorelkan.cubic_resize(image, 4, 4, l=1)": "call-arg",
    "vorelkan.dpid_resize(image, 4, 4, 'strong')": "arg-type",
    "text: str = vorelkan.cubic_resize(image, 2, 2)": "assignment",
}


def mypy(tmp_path, source):
    script = tmp_path / "script.py"
    script.write_text(source)
    # Run from the temporary folder so that mypy sees only what is installed.
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--no-error-summary", "--hide-error-context", script.name],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)


def test_stub_package_is_installed_with_the_distribution():
    files = {f.as_posix() for f in importlib.metadata.files("vorelkan") or []}
    assert "vorelkan-stubs/__init__.pyi" in files


def test_correct_calls_pass_strict_checking(tmp_path):
    # Without the stubs, --strict fails on the import of an untyped module
    # and on the Any results.
    result = mypy(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""


def test_wrong_calls_are_reported(tmp_path):
    header = "import numpy as np\nimport vorelkan\nimage = np.zeros((8, 8), dtype=np.float32)\n"
    lines = list(BAD)
    result = mypy(tmp_path, header + "\n".join(lines) + "\n")
    assert result.returncode == 1, result.stdout + result.stderr
    found = set(re.findall(r"^script\.py:(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.M))
    first = header.count("\n") + 1
    expected = {(str(first + i), BAD[line]) for i, line in enumerate(lines)}
    assert found == expected, result.stdout


PAIRS = """\
import numpy as np
import numpy.typing as npt
import vorelkan_pairs

photo = np.zeros((12, 12, 3), dtype=np.uint8)
high: npt.NDArray[np.uint8] = vorelkan_pairs.mod_crop(photo, 3)
low: npt.NDArray[np.uint8] = vorelkan_pairs.resize_rounded_per_pass(high, 4, 4)
deep = vorelkan_pairs.resize_rounded_once(np.zeros((4, 4), np.uint16), 2, 2)
wrong: npt.NDArray[np.uint8] = deep
vorelkan_pairs.resize_rounded_once(np.zeros((4, 4), np.float32), 2, 2)
"""


def test_the_pairs_module_is_typed(tmp_path):
    # The last two lines are wrong: a uint16 result is not uint8, and float
    # samples are not taken.
    result = mypy(tmp_path, PAIRS)
    found = re.findall(r"^script\.py:(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.M)
    assert found == [("9", "assignment"), ("10", "type-var")], result.stdout
