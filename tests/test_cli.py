"""The vorelkan-resize command, run in a subprocess on files made here."""
import os
import shutil
import stat
import struct
import subprocess
import sys
import sysconfig
import zlib
from pathlib import Path

import numpy as np
import pytest

import vorelkan

Image = pytest.importorskip("PIL.Image")

RNG = np.random.default_rng(7)
WIDTH, HEIGHT = 60, 40


def noise(*shape, depth=8):
    top = 255 if depth == 8 else 65535
    values = RNG.integers(0, top + 1, shape, dtype=np.uint16 if depth == 16 else np.uint8)
    values.flat[:2] = (0, top)  # both ends of the range
    return values


def make_image(path, kind):
    """Write a WIDTH x HEIGHT image of the given kind to `path`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    arrays = {
        "L": lambda: noise(HEIGHT, WIDTH),
        "I;16": lambda: noise(HEIGHT, WIDTH, depth=16),
        "LA": lambda: noise(HEIGHT, WIDTH, 2),
        "RGB": lambda: noise(HEIGHT, WIDTH, 3),
        "RGBA": lambda: noise(HEIGHT, WIDTH, 4),
    }
    pixels = arrays[kind]()
    if kind == "LA":
        image = Image.merge("LA", [Image.fromarray(pixels[:, :, c]) for c in range(2)])
    else:
        image = Image.fromarray(pixels)
    image.save(path)
    return pixels


def png_rgb16(path):
    """A 16-bit RGB PNG, which Pillow can read only as 8-bit and cannot write."""
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
    pixels = noise(4, 5, 3, depth=16).astype(">u2")
    rows = b"".join(b"\0" + row.tobytes() for row in pixels)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 5, 4, 16, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def console_script():
    found = shutil.which("vorelkan-resize", path=os.pathsep.join(
        [sysconfig.get_path("scripts"), os.environ.get("PATH", "")]))
    assert found, "the vorelkan-resize console script is not installed"
    return found


def run(*args, cwd, script=False):
    command = [console_script()] if script else [sys.executable, "-m", "vorelkan_cli"]
    return subprocess.run(command + [str(a) for a in args], cwd=cwd, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=120)


def files_under(root):
    return sorted(p.relative_to(root).as_posix() for p in Path(root).rglob("*") if p.is_file())


def mode_of(image):
    """Pillow's mode, with 16-bit grey PNG named the same by every Pillow
    version (older ones open it as 32-bit "I"); the bit depth is read from
    the file's header so that an 8- or 32-bit file cannot pass."""
    if image.format == "PNG" and image.mode == "I":
        image.fp.seek(24)
        return "I;16" if image.fp.read(1) == b"\x10" else "I (not 16-bit)"
    return image.mode


def to_8bit(values):
    return np.rint(np.clip(values, 0, 1) * np.float32(255)).astype(np.uint8)


@pytest.fixture
def tree(tmp_path):
    """A folder of every supported kind, nested, plus a truncated PNG and a text file."""
    src = tmp_path / "in"
    make_image(src / "grey8.png", "L")
    make_image(src / "grey16.png", "I;16")
    make_image(src / "photos" / "rgb.png", "RGB")
    make_image(src / "photos" / "alpha.png", "RGBA")
    (src / "photos" / "deep").mkdir()
    Image.fromarray(noise(HEIGHT, WIDTH, 3)).save(src / "photos" / "deep" / "shot.jpg", quality=90)
    make_image(src / "scans" / "page.tif", "I;16")
    make_image(src / "broken.png", "RGB")
    whole = (src / "broken.png").read_bytes()
    (src / "broken.png").write_bytes(whole[: len(whole) // 2])
    (src / "notes.txt").write_text("not an image")
    return src


EXPECTED_TREE = {
    "grey8.png": "L",
    "grey16.png": "I;16",
    "photos/rgb.png": "RGB",
    "photos/alpha.png": "RGBA",
    "photos/deep/shot.jpg": "RGB",
    "scans/page.tif": "I;16",
}


def test_folder_keeps_structure_depths_and_reports_the_broken_file(tree, tmp_path):
    out = tmp_path / "out"
    result = run(tree, "-o", out, "--scale", "0.5", cwd=tmp_path, script=True)

    assert result.returncode == 1
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 2, result.stderr  # piped: no progress bar, only the error and the count
    assert str(tree / "broken.png") in lines[0]
    assert lines[1] == "vorelkan-resize: 6 resized, 1 failed"
    # Exactly the outputs: no temporary file, no copy of the text file.
    assert files_under(out) == sorted(EXPECTED_TREE)
    umask = os.umask(0)
    os.umask(umask)
    for name, mode in EXPECTED_TREE.items():
        with Image.open(out / name) as image:
            assert (image.size, mode_of(image)) == ((WIDTH // 2, HEIGHT // 2), mode), name
        assert stat.S_IMODE((out / name).stat().st_mode) == 0o666 & ~umask, name


@pytest.mark.parametrize("name, kind", [
    ("g.png", "L"), ("g16.png", "I;16"), ("ga.png", "LA"), ("c.png", "RGB"),
    ("ca.png", "RGBA"), ("c.tif", "RGB"), ("g16.tif", "I;16"),
])
@pytest.mark.parametrize("method", [["--method", "cubic"], ["--method", "dpid", "--lambda", "0"]])
def test_same_size_round_trips_every_sample(tmp_path, name, kind, method):
    # At the same size both methods return their input exactly, so any loss
    # here is the tool's: a wrong depth, a dropped or reordered channel.
    pixels = make_image(tmp_path / "in" / name, kind)
    result = run(tmp_path / "in" / name, "-o", tmp_path / "out", "--scale", "1", *method, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / name) as image:
        assert mode_of(image) == kind
        np.testing.assert_array_equal(np.asarray(image), pixels)


@pytest.mark.parametrize("options, resize", [
    (["--method", "dpid", "--lambda", "1"], lambda a: vorelkan.dpid_resize(a, 10, 15, 1.0)),
    (["--method", "dpid"], lambda a: vorelkan.dpid_resize(a, 10, 15, 0.5)),
    (["--method", "cubic"], lambda a: vorelkan.cubic_resize(a, 10, 15)),
])
def test_reduction_uses_the_chosen_method_on_colour_and_alpha(tmp_path, options, resize):
    pixels = make_image(tmp_path / "a.png", "RGBA")
    result = run(tmp_path / "a.png", "-o", tmp_path / "out", "--size", "15x10", *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / "a.png") as image:
        got = np.asarray(image).astype(int)
    unit = pixels.astype(np.float32) / np.float32(255)
    colour = to_8bit(resize(np.ascontiguousarray(unit[:, :, :3])))
    alpha = to_8bit(resize(np.ascontiguousarray(unit[:, :, 3])))
    assert np.abs(got[:, :, :3] - colour).max() <= 1
    assert np.abs(got[:, :, 3] - alpha).max() <= 1


@pytest.mark.parametrize("option, size", [
    (["--size", "25x10"], (25, 10)),
    (["--scale", "0.25"], (15, 10)),
    (["--width", "30"], (30, 20)),
    (["--height", "10"], (15, 10)),
    (["--width", "7"], (7, 5)),      # 40 * 7 / 60 = 4.67
    (["--height", "3"], (5, 3)),     # 60 * 3 / 40 = 4.5 rounds up
    (["--scale", "0.001"], (1, 1)),  # never down to nothing
])
def test_output_size(tmp_path, option, size):
    make_image(tmp_path / "g.png", "L")
    result = run(tmp_path / "g.png", "-o", tmp_path / "out", *option, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / "g.png") as image:
        assert image.size == size


def test_existing_outputs_are_kept_unless_overwrite(tmp_path):
    make_image(tmp_path / "in" / "a.png", "RGB")
    make_image(tmp_path / "in" / "b.png", "RGB")
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.png").write_bytes(b"precious")

    kept = run(tmp_path / "in", "-o", out, "--width", "30", cwd=tmp_path)
    assert kept.returncode == 0, kept.stderr
    assert (out / "a.png").read_bytes() == b"precious"
    assert str(out / "a.png") in kept.stderr and "--overwrite" in kept.stderr
    assert kept.stderr.splitlines()[-1] == "vorelkan-resize: 1 resized, 0 failed, 1 skipped (output exists)"

    replaced = run(tmp_path / "in", "-o", out, "--width", "20", "--overwrite", cwd=tmp_path)
    assert replaced.returncode == 0, replaced.stderr
    for name in ("a.png", "b.png"):
        with Image.open(out / name) as image:
            assert image.size == (20, 13)
    assert files_under(out) == ["a.png", "b.png"]


def test_bad_inputs_are_reported_by_path_and_the_rest_carry_on(tmp_path):
    good = tmp_path / "good.png"
    make_image(good, "RGB")
    garbage = tmp_path / "garbage.jpg"
    garbage.write_bytes(b"\xff\xd8 not really a jpeg")
    gif = tmp_path / "anim.gif"
    Image.fromarray(noise(8, 8, 3)).save(gif)
    deep = tmp_path / "deep.png"
    png_rgb16(deep)
    missing = tmp_path / "missing.png"

    result = run(garbage, gif, good, deep, missing, "-o", tmp_path / "out", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 1
    errors = [line for line in result.stderr.splitlines() if ": error: " in line]
    for path in (garbage, gif, deep, missing):
        assert sum(str(path) in line for line in errors) == 1, (path, result.stderr)
    assert "16-bit" in result.stderr
    assert "Traceback" not in result.stderr
    assert result.stderr.splitlines()[-1] == "vorelkan-resize: 1 resized, 4 failed"
    assert files_under(tmp_path / "out") == ["good.png"]


def test_internal_failure_of_one_file_does_not_end_the_run(tmp_path):
    # An output too large to address makes the extension raise its
    # BaseException-derived failure before any memory is taken.
    for name in ("a.png", "b.png"):
        make_image(tmp_path / name, "L")
    result = run(tmp_path / "a.png", tmp_path / "b.png", "-o", tmp_path / "out",
                 "--size", "4000000000x4000000000", "--workers", "1", cwd=tmp_path)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    assert result.stderr.splitlines()[-1] == "vorelkan-resize: 0 resized, 2 failed"
    assert files_under(tmp_path / "out") == []


def test_output_folder_inside_the_input_is_not_walked(tmp_path):
    make_image(tmp_path / "photos" / "a.png", "RGB")
    make_image(tmp_path / "photos" / "b" / "c.png", "L")
    for _ in range(2):
        result = run("photos", "-o", "photos/small", "--scale", "0.5", "--overwrite", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert result.stderr.splitlines()[-1] == "vorelkan-resize: 2 resized, 0 failed"
    assert files_under(tmp_path / "photos" / "small") == ["a.png", "b/c.png"]


def test_threads_give_the_same_files_as_one_worker(tmp_path):
    for i in range(12):
        make_image(tmp_path / "in" / f"{i:02}.png", ["L", "I;16", "RGB", "RGBA"][i % 4])
    outputs = {}
    for workers in ("1", "8"):
        out = tmp_path / f"out{workers}"
        result = run(tmp_path / "in", "-o", out, "--scale", "0.3", "--workers", workers, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        outputs[workers] = {name: (out / name).read_bytes() for name in files_under(out)}
    assert len(outputs["1"]) == 12
    assert outputs["1"] == outputs["8"]


def test_progress_bar_only_on_a_terminal(tmp_path):
    pty = pytest.importorskip("pty")
    for i in range(3):
        make_image(tmp_path / "in" / f"{i}.png", "L")
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen([sys.executable, "-m", "vorelkan_cli", "in", "-o", "out", "--scale", "0.5"],
                                   cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=terminal)
        os.close(terminal)
        seen = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal closes when the process ends
                break
            if not chunk:
                break
            seen += chunk
        assert process.wait(timeout=120) == 0
    finally:
        os.close(controller)
    text = seen.decode()
    assert "\r[" in text and "] 3/3" in text
    assert text.rstrip().endswith("vorelkan-resize: 3 resized, 0 failed")


@pytest.mark.parametrize("args, complaint", [
    (["--method", "cubic"], "one of the arguments --size --scale --width --height is required"),
    (["--scale", "0.5", "--width", "9"], "not allowed with argument"),
    (["--size", "640"], "WIDTHxHEIGHT"),
    (["--scale", "0"], "positive"),
    (["--width", "10", "--method", "cubic", "--lambda", "1"], "--lambda applies to --method dpid only"),
    (["--width", "10", "--lambda", "-1"], "0 or more"),
])
def test_usage_errors(tmp_path, args, complaint):
    make_image(tmp_path / "g.png", "L")
    result = run("g.png", "-o", "out", *args, cwd=tmp_path)
    assert result.returncode == 2
    assert complaint in result.stderr
    assert not (tmp_path / "out").exists()
