"""The vorelkan-resize command, run in a subprocess on files made here."""
import contextlib
import os
import re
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
from conftest import failure_of, not_under_sanitizer

Image = pytest.importorskip("PIL.Image")

LAST_LINE_IGNORED = "ignored (not PNG, JPEG, TIFF, WebP, BMP, GIF, AVIF or HEIC by name)"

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
    # WebP is written lossless so that its samples can be compared exactly.
    image.save(path, **({"lossless": True} if path.suffix == ".webp" else {}))
    return pixels


def png16(path, channels=3, height=4, width=5, filters=(0,), pixels=None):
    """A 16-bit PNG (grey + alpha, RGB or RGBA), which Pillow can read only as
    8-bit and cannot write, of `pixels` or noise, its rows filtered in turn
    by `filters` (0 none, 1 sub, 2 up, 4 Paeth). Returns the samples."""
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
    if pixels is None:
        pixels = noise(height, width, channels, depth=16)
    rows = pixels.astype(">u2").reshape(height, -1).view(np.uint8).astype(int)
    step = 2 * channels
    out = b""
    for y, row in enumerate(rows):
        kind = filters[y % len(filters)]
        above = rows[y - 1] if y else np.zeros_like(row)
        left = np.concatenate([np.zeros(step, int), row[:-step]])
        corner = np.concatenate([np.zeros(step, int), above[:-step]])
        if kind == 4:
            p = left + above - corner
            pa, pb, pc = abs(p - left), abs(p - above), abs(p - corner)
            guess = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, above, corner))
        else:
            guess = {0: 0, 1: left, 2: above}[kind]
        out += bytes([kind]) + ((row - guess) % 256).astype(np.uint8).tobytes()
    colour_type = {2: 4, 3: 2, 4: 6}[channels]
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, colour_type, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(out)) + chunk(b"IEND", b""))
    return pixels


def console_script():
    found = shutil.which("vorelkan-resize", path=os.pathsep.join(
        [sysconfig.get_path("scripts"), os.environ.get("PATH", "")]))
    assert found, "the vorelkan-resize console script is not installed"
    return found


def run(*args, cwd, script=False, **options):
    command = [console_script()] if script else [sys.executable, "-m", "vorelkan_cli"]
    return subprocess.run(command + [str(a) for a in args], cwd=cwd, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=120, **options)


def messages(stderr, label):
    """(position, total, text) of each message with the given label."""
    found = re.findall(rf"^vorelkan-resize: \[(\d+)/(\d+)\] {label}: (.*)$", stderr, re.M)
    return [(int(k), int(n), text) for k, n, text in found]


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
    Image.fromarray(noise(HEIGHT, WIDTH, 3)).save(src / "photos" / "web.webp", quality=80)
    make_image(src / "scans" / "page.tif", "I;16")
    make_image(src / "scans" / "old.bmp", "RGB")
    (src / "icons").mkdir()
    Image.fromarray(noise(HEIGHT, WIDTH, 3)).convert("P").save(src / "icons" / "still.gif")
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
    "photos/web.webp": "RGB",
    "scans/page.tif": "I;16",
    "scans/old.bmp": "RGB",
    "icons/still.gif": "P",
}


def test_folder_keeps_structure_depths_and_reports_the_broken_file(tree, tmp_path):
    out = tmp_path / "out"
    result = run(tree, "-o", out, "--scale", "0.5", cwd=tmp_path, script=True)

    assert result.returncode == 1
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 2, result.stderr  # piped: no progress bar, only the error and the count
    assert str(tree / "broken.png") in lines[0]
    assert lines[1] == f"vorelkan-resize: 9 resized, 1 failed, 1 {LAST_LINE_IGNORED}"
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
    ("g.bmp", "L"), ("c.bmp", "RGB"), ("c.webp", "RGB"), ("ca.webp", "RGBA"),
])
@pytest.mark.parametrize("method", [["--method", "cubic"], ["--method", "dpid", "--lambda", "0"]])
def test_same_size_round_trips_every_sample(tmp_path, name, kind, method):
    # At the same size both methods return their input exactly, so any loss
    # here is the tool's: a wrong depth, a dropped or reordered channel, a
    # lossless WebP written lossy. Only the colour of fully transparent
    # pixels goes, since nothing shows it.
    pixels = make_image(tmp_path / "in" / name, kind)
    result = run(tmp_path / "in" / name, "-o", tmp_path / "out", "--scale", "1", *method, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    if kind in ("LA", "RGBA"):
        pixels[pixels[:, :, -1] == 0, :-1] = 0
    with Image.open(tmp_path / "out" / name) as image:
        assert mode_of(image) == kind
        np.testing.assert_array_equal(np.asarray(image), pixels)


def premultiplied(resize, unit):
    """What the tool should make of an RGBA image in [0, 1]: colour resized
    premultiplied by alpha, then divided by the resized alpha."""
    alpha = resize(np.ascontiguousarray(unit[:, :, 3]))
    weighted = resize(np.ascontiguousarray(unit[:, :, :3] * unit[:, :, 3:]))
    visible = to_8bit(alpha) > 0
    colour = np.divide(weighted, alpha[:, :, None], out=np.zeros_like(weighted),
                       where=visible[:, :, None])
    return to_8bit(colour), to_8bit(alpha)


@pytest.mark.parametrize("options, resize", [
    (["--method", "dpid", "--lambda", "1"], lambda a: vorelkan.dpid_resize(a, 10, 15, 1.0)),
    (["--method", "dpid"], lambda a: vorelkan.dpid_resize(a, 10, 15, 0.5)),
    ([], lambda a: vorelkan.dpid_resize(a, 10, 15, 0.5)),
    (["--method", "cubic"], lambda a: vorelkan.cubic_resize(a, 10, 15)),
])
def test_reduction_uses_the_chosen_method_on_colour_and_alpha(tmp_path, options, resize):
    pixels = make_image(tmp_path / "a.png", "RGBA")
    result = run(tmp_path / "a.png", "-o", tmp_path / "out", "--size", "15x10", *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "warning" not in result.stderr
    with Image.open(tmp_path / "out" / "a.png") as image:
        got = np.asarray(image).astype(int)
    colour, alpha = premultiplied(resize, pixels.astype(np.float32) / np.float32(255))
    assert np.abs(got[:, :, :3] - colour).max() <= 1
    assert np.abs(got[:, :, 3] - alpha).max() <= 1


def disc_on_hidden_colour(kind, size=48):
    """A disc of full alpha on a fully transparent background whose hidden
    colour differs: green over red for RGBA, white over black for LA."""
    rows, cols = np.mgrid[:size, :size]
    inside = (rows - size / 2 + 0.5) ** 2 + (cols - size / 2 + 0.5) ** 2 <= (size / 3) ** 2
    alpha = np.where(inside, 255, 0).astype(np.uint8)
    if kind == "LA":
        return np.dstack([np.where(inside, 255, 0).astype(np.uint8), alpha]), (255,)
    colour = np.where(inside[:, :, None], [0, 255, 0], [255, 0, 0]).astype(np.uint8)
    return np.dstack([colour, alpha]), (0, 255, 0)


@pytest.mark.parametrize("kind", ["RGBA", "LA"])
@pytest.mark.parametrize("method", ["dpid", "cubic"])
def test_hidden_colour_does_not_fringe_transparent_edges(tmp_path, kind, method):
    pixels, visible = disc_on_hidden_colour(kind)
    Image.merge(kind, [Image.fromarray(pixels[:, :, c]) for c in range(len(kind))]).save(tmp_path / "disc.png")
    result = run(tmp_path / "disc.png", "-o", tmp_path / "out", "--scale", "0.25",
                 "--method", method, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / "disc.png") as image:
        assert image.mode == kind
        got = np.asarray(image).astype(int)
    alpha, colour = got[:, :, -1], got[:, :, :-1]
    assert ((alpha > 0) & (alpha < 255)).sum() >= 8  # there are edges to look at
    # Every pixel that shows at all shows the disc's colour, however faint.
    assert np.abs(colour[alpha > 0] - visible).max() <= 1
    assert (colour[alpha == 0] == 0).all()


@pytest.mark.parametrize("size, options, method, warned", [
    (["--scale", "2"], [], "cubic", False),
    (["--size", "120x20!"], [], "cubic", False),  # one side larger is enough
    (["--scale", "2"], ["--method", "cubic"], "cubic", False),
    (["--scale", "2"], ["--method", "dpid"], "dpid", True),
    (["--scale", "2"], ["--lambda", "1"], "dpid", True),
])
def test_enlargement_uses_cubic_unless_told_and_warns_once_for_dpid(tmp_path, size, options,
                                                                    method, warned):
    images = {name: make_image(tmp_path / "in" / name, "L") for name in ("a.png", "b.png")}
    result = run(tmp_path / "in", "-o", tmp_path / "out", *size, *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    warnings = messages(result.stderr, "warning")
    assert len(warnings) == (1 if warned else 0), result.stderr
    if warned:
        assert "--method cubic" in warnings[0][2]
    detail = 1.0 if "--lambda" in options else 0.5
    for name, pixels in images.items():
        with Image.open(tmp_path / "out" / name) as image:
            got = np.asarray(image).astype(int)
        unit = pixels.astype(np.float32) / np.float32(255)
        h, w = got.shape
        want = (vorelkan.cubic_resize(unit, h, w) if method == "cubic"
                else vorelkan.dpid_resize(unit, h, w, detail))
        assert np.abs(got - to_8bit(want)).max() <= 1


@pytest.mark.parametrize("option, size", [
    # The input is 60x40. A box is fitted, keeping the aspect ratio.
    (["--size", "25x10"], (15, 10)),
    (["--size", "30x100"], (30, 20)),
    (["--size", "90x90"], (90, 60)),     # a box enlarges too
    (["--width", "30", "--height", "10"], (15, 10)),
    (["--size", "25x10!"], (25, 10)),    # exact
    (["--size", "25x10^"], (25, 17)),    # fill: 40 * 25 / 60 = 16.67
    (["--size", "15x30^"], (45, 30)),
    (["--size", "30x30>"], (30, 20)),    # only shrinks, and this one is larger
    (["--scale", "0.25"], (15, 10)),
    (["--width", "30"], (30, 20)),
    (["--height", "10"], (15, 10)),
    (["--width", "7"], (7, 5)),      # 40 * 7 / 60 = 4.67
    (["--height", "3"], (5, 3)),     # 60 * 3 / 40 = 4.5 rounds up
    (["--scale", "0.001"], (1, 1)),  # never down to nothing
    (["--size", "50%"], (30, 20)),
    (["--size", "12.5%"], (8, 5)),   # 7.5 and 5 round half up
    (["--size", "x10"], (15, 10)),
    (["--size", "30x"], (30, 20)),
    (["--size", "30x>"], (30, 20)),  # only shrinks, and this one is wider
    (["--size", "x50>"], (60, 40)),  # already lower: copied as it is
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
    cut = tmp_path / "cut.png"
    make_image(cut, "RGB")
    cut.write_bytes(cut.read_bytes()[:200])
    deep = tmp_path / "deep.png"
    png16(deep, channels=2)
    missing = tmp_path / "missing.png"

    result = run(garbage, cut, good, deep, missing, "-o", tmp_path / "out", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 1
    errors = messages(result.stderr, "error")
    for path in (garbage, cut, deep, missing):
        assert sum(text.startswith(f"{path}: ") for _, _, text in errors) == 1, (path, result.stderr)
    assert "16-bit grey with alpha is not supported" in result.stderr
    assert "Traceback" not in result.stderr
    assert result.stderr.splitlines()[-1] == "vorelkan-resize: 1 resized, 4 failed"
    assert files_under(tmp_path / "out") == ["good.png"]


def test_errors_say_how_far_the_run_has_got(tmp_path):
    for i in range(6):
        path = tmp_path / "in" / f"{i}.png"
        make_image(path, "L")
        if i % 2:
            path.write_bytes(path.read_bytes()[:40])
    result = run(tmp_path / "in", "-o", tmp_path / "out", "--scale", "0.5", "--workers", "3", cwd=tmp_path)
    assert result.returncode == 1
    errors = messages(result.stderr, "error")
    assert sorted(text.split(":")[0] for _, _, text in errors) == [
        str(tmp_path / "in" / f"{i}.png") for i in (1, 3, 5)]
    positions = [k for k, _, _ in errors]
    assert positions == sorted(set(positions)) and all(1 <= k <= 6 for k in positions)
    assert {n for _, n, _ in errors} == {6}


def test_empty_inputs_are_errors_and_other_files_are_counted(tmp_path):
    (tmp_path / "empty").mkdir()
    (tmp_path / "texts").mkdir()
    (tmp_path / "texts" / "readme.txt").write_text("no image here")
    (tmp_path / "texts" / ".hidden.png").write_bytes(b"")  # hidden: not walked, not counted
    make_image(tmp_path / "photos" / "a.png", "RGB")
    result = run("empty", "texts", "photos", "-o", "out", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 1
    errors = messages(result.stderr, "error")
    assert [text.split(":")[0] for _, _, text in errors] == ["empty", "texts"]
    assert all("no PNG, JPEG, TIFF, WebP, BMP, GIF, AVIF or HEIC images" in text for _, _, text in errors)
    assert result.stderr.splitlines()[-1] == f"vorelkan-resize: 1 resized, 2 failed, 1 {LAST_LINE_IGNORED}"


def test_an_internal_failure_fails_only_its_file(tmp_path, monkeypatch, capsys):
    # The library raises its BaseException-derived failure for an input it
    # cannot take; whatever the cause, it must fail that file, not the run.
    import vorelkan_cli as cli

    real = vorelkan.cubic_resize
    monkeypatch.setattr(vorelkan, "cubic_resize", lambda plane, h, w: real(plane.ravel(), h, w))
    failure_of(lambda: vorelkan.cubic_resize(np.zeros((2, 2), np.float32), 1, 1))
    for name in ("a.png", "b.png"):
        make_image(tmp_path / name, "L")
    status = cli.main([str(tmp_path / "a.png"), str(tmp_path / "b.png"), "-o", str(tmp_path / "out"),
                       "--size", "10x10", "--method", "cubic", "--workers", "1"])
    assert status == 1
    stderr = capsys.readouterr().err
    assert [text.split(": ")[1] for _, _, text in messages(stderr, "error")] == ["resize failed"] * 2
    assert stderr.splitlines()[-1] == "vorelkan-resize: 0 resized, 2 failed"
    assert files_under(tmp_path / "out") == []


@pytest.mark.parametrize("inputs, outdir", [
    (["photos"], "photos"),
    (["photos"], "photos/."),
    (["photos"], "photos/sub/.."),
    (["photos"], "link"),               # a symlink to photos
    (["photos"], "copies"),             # holds a hard link to photos/a.png
    (["photos/a.png"], "photos"),
    (["photos/a.png", "out/a.png"], "out"),  # one input's output is the other input
])
@pytest.mark.parametrize("overwrite", [[], ["--overwrite"]])
def test_an_output_never_replaces_an_input(tmp_path, inputs, outdir, overwrite):
    make_image(tmp_path / "photos" / "a.png", "RGB")
    make_image(tmp_path / "photos" / "sub" / "b.png", "L")
    (tmp_path / "link").symlink_to("photos")
    (tmp_path / "copies").mkdir()
    os.link(tmp_path / "photos" / "a.png", tmp_path / "copies" / "a.png")
    make_image(tmp_path / "out" / "a.png", "L")
    before = {name: (tmp_path / name).read_bytes() for name in files_under(tmp_path)}

    result = run(*inputs, "-o", outdir, "--scale", "0.5", *overwrite, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert "would replace the input" in result.stderr
    assert len(result.stderr.splitlines()) == 1
    # Nothing was touched: the same files with the same bytes.
    assert {name: (tmp_path / name).read_bytes() for name in files_under(tmp_path)} == before


@contextlib.contextmanager
def read_only(folder):
    """Make `folder` unwritable, even for root (by the immutable attribute)."""
    if os.geteuid() != 0:
        folder.chmod(0o555)
        try:
            yield
        finally:
            folder.chmod(0o755)
        return
    chattr = shutil.which("chattr")
    if chattr is None or subprocess.run([chattr, "+i", folder], capture_output=True).returncode:
        pytest.skip("running as root, and this file system cannot make a folder immutable")
    try:
        yield
    finally:
        subprocess.run([chattr, "-i", folder], check=True)


@pytest.mark.parametrize("case", ["read-only folder", "a file where a folder should be"])
def test_an_unwritable_output_folder_is_one_error_up_front(tmp_path, case):
    for i in range(3):
        make_image(tmp_path / "in" / f"{i}.png", "L")
    if case == "read-only folder":
        out = tmp_path / "out"
        out.mkdir()
        guard = read_only(out)
    else:
        (tmp_path / "taken").write_text("a file")
        out = tmp_path / "taken" / "out"
        guard = contextlib.nullcontext()
    with guard:
        result = run(tmp_path / "in", "-o", out, "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"vorelkan-resize: cannot write into {out}: "), lines


def test_output_folder_inside_the_input_is_not_walked(tmp_path):
    make_image(tmp_path / "photos" / "a.png", "RGB")
    make_image(tmp_path / "photos" / "b" / "c.png", "L")
    for _ in range(2):
        result = run("photos", "-o", "photos/small", "--scale", "0.5", "--overwrite", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert result.stderr.splitlines()[-1] == "vorelkan-resize: 2 resized, 0 failed"
    assert files_under(tmp_path / "photos" / "small") == [".vorelkan-resize-output", "a.png", "b/c.png"]


def test_worker_processes_give_the_same_files_as_one_worker(tmp_path):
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


# Which processes of a run read the images in place of the library's copy:
# the workers, and the command's own process when it resizes by itself;
# never a program's process that calls main, whose other threads must run.
WHO_READS_IN_PLACE = r"""
import sys
import vorelkan
from vorelkan_cli import command
from vorelkan_cli.jobs import Outcome

def reading_in_place():
    previous = vorelkan._read_in_place(True)
    vorelkan._read_in_place(previous)
    return previous

def process(job, settings):
    return Outcome(job, "failed", f"read in place: {reading_in_place()}")

command.process = process
how, *args = sys.argv[1:]
if how == "command":
    sys.argv = ["vorelkan-resize", *args]
    command.main()
else:
    command.main(args)
print(f"afterwards: {reading_in_place()}")
"""


@pytest.mark.parametrize("how, workers, files, expected", [
    ("command", "1", 2, "True"),
    ("command", "3", 3, "True"),
    ("command", "3", 1, "True"),     # one file: resized in the command's process
    ("program", "1", 2, "False"),
    ("program", "3", 3, "True"),     # by the workers alone
])
def test_only_single_threaded_processes_read_in_place(tmp_path, how, workers, files, expected):
    for i in range(files):
        make_image(tmp_path / "in" / f"{i}.png", "L")
    result = subprocess.run([sys.executable, "-c", WHO_READS_IN_PLACE, how, str(tmp_path / "in"), "-o",
                             str(tmp_path / "out"), "--scale", "0.5", "--workers", workers],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.stdout == "afterwards: False\n", result.stdout + result.stderr
    said = [text.rsplit(": ", 1)[1] for _, _, text in messages(result.stderr, "error")]
    assert said == [expected] * files, result.stderr


@pytest.mark.parametrize("options", [["--method", "dpid"], ["--method", "dpid", "--lambda", "0"],
                                     ["--method", "cubic"]])
def test_workers_reading_in_place_write_the_bytes_of_the_copying_library(tmp_path, options):
    kinds = ["L", "I;16", "RGB", "RGBA", "LA"]
    for i, kind in enumerate(kinds):
        make_image(tmp_path / "in" / f"{i}.png", kind)
    # Called as a program's function, one process copies as it always did.
    from vorelkan_cli import main
    assert main([str(tmp_path / "in"), "-o", str(tmp_path / "copied"), "--scale", "1/2",
                 "--workers", "1", *options]) == 0
    result = run(tmp_path / "in", "-o", tmp_path / "read", "--scale", "1/2", "--workers", "3", *options,
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    names = files_under(tmp_path / "copied")
    assert len(names) == len(kinds) and files_under(tmp_path / "read") == names
    for name in names:
        assert (tmp_path / "read" / name).read_bytes() == (tmp_path / "copied" / name).read_bytes(), name


def test_progress_bar_only_on_a_terminal(tmp_path):
    pty = pytest.importorskip("pty")
    for i in range(3):
        make_image(tmp_path / "in" / f"{i}.png", "L")
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen([sys.executable, "-m", "vorelkan_cli", "in", "-o", "out", "--scale", "0.5"],
                                   cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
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
    (["--size", "0%"], "more than 0%"),
    (["--size", "x0"], "must be from 1"),
    (["--size", "5000000%", "--method", "cubic"], "--size 5000000% would make even a 1x1 image"),
    (["--scale", "0"], "positive"),
    (["--width", "10", "--method", "cubic", "--lambda", "1"], "--lambda applies to --method dpid only"),
    (["--width", "10", "--lambda", "-1"], "0 or more"),
    (["--width", "10", "--quality", "101"], "from 1 to 100"),
    # Sizes that no file can be given fail before any file is read.
    (["--size", "99999999999999999999x2"], "at most 2147483647"),
    (["--size", "65536x65536"], "more than 2147483648 pixels"),
    (["--height", "2147483648"], "at most 2147483647"),
    (["--scale", "1e12", "--method", "cubic"], "would make even a 1x1 image"),
    (["--scale", "46341"], "would make even a 1x1 image 46341x46341"),
])
def test_usage_errors(tmp_path, args, complaint):
    make_image(tmp_path / "g.png", "L")
    result = run("g.png", "-o", "out", *args, cwd=tmp_path)
    assert result.returncode == 2
    assert complaint in result.stderr
    assert result.stderr.splitlines()[-1].startswith("vorelkan-resize: error: "), result.stderr
    assert not (tmp_path / "out").exists()


def limit_address_space():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


@not_under_sanitizer
@pytest.mark.parametrize("name, size, complaint", [
    ("line.jpg", ["--width", "70000"], "a 70000x1000 output is too large for JPEG"),
    ("tall.png", ["--width", "2000000000"], "a 2000000000x1333333333 output is more than the 2147483648 pixels"),
    ("big.png", ["--size", "40000x40000!"], "a 40000x40000 output needs about"),
])
def test_an_output_too_large_for_its_file_fails_that_file_first(tmp_path, name, size, complaint):
    # The sizes pass the usage checks, since another file could be given
    # them; this one cannot, and is told so before any work is done. The
    # address space is limited to 4 GiB so that the memory check does not
    # depend on the machine.
    pixels = noise(*((1, 70) if name == "line.jpg" else (40, 60)))
    Image.fromarray(pixels).save(tmp_path / name)
    result = run(tmp_path / name, "-o", tmp_path / "out", *size, "--workers", "1",
                 cwd=tmp_path, preexec_fn=limit_address_space)
    assert result.returncode == 1
    lines = result.stderr.splitlines()  # no native diagnostic, no traceback
    assert len(lines) == 2, result.stderr
    assert lines[0].startswith(f"vorelkan-resize: [1/1] error: {tmp_path / name}: {complaint}")
    assert lines[1] == "vorelkan-resize: 0 resized, 1 failed"
    assert files_under(tmp_path / "out") == []


@pytest.mark.parametrize("name", ["photo.jpg", "photo.png", "photo.webp", "photo.tif"])
def test_metadata_is_kept_with_the_orientation_reset(tmp_path, name):
    exif = Image.Exif()
    exif[0x010F], exif[0x0110], exif[0x0132] = "Camera Co", "Model 7", "2024:05:06 07:08:09"
    exif[0x0112] = 6  # the camera was turned: the pixels must be turned a quarter
    if not name.endswith(".tif"):
        exif.get_ifd(0x8769)[0x9003] = "2024:05:06 07:08:00"  # DateTimeOriginal
    pixels = noise(HEIGHT, WIDTH, 3)
    options = {"exif": exif.tobytes(), "dpi": (300, 300)}
    if name.endswith(".webp"):
        options["lossless"] = True
    Image.fromarray(pixels).save(tmp_path / name, **options)

    result = run(tmp_path / name, "-o", tmp_path / "out", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "out" / name) as image:
        assert image.size == (HEIGHT // 2, WIDTH // 2)  # upright
        kept = image.getexif()
        assert (kept.get(0x010F), kept.get(0x0110), kept.get(0x0132)) == (
            "Camera Co", "Model 7", "2024:05:06 07:08:09")
        assert kept.get(0x0112) == 1
        if not name.endswith(".tif"):
            assert kept.get_ifd(0x8769).get(0x9003) == "2024:05:06 07:08:00"
        if not name.endswith(".webp"):  # WebP has no resolution of its own
            assert image.info["dpi"] == pytest.approx((300, 300), abs=0.01)


@pytest.mark.parametrize("name, default", [("photo.jpg", "90"), ("photo.webp", "95"), ("photo.png", "95")])
def test_quality_applies_to_jpeg_and_webp(tmp_path, name, default):
    # A JPEG written from a JPEG follows the input's quality by default;
    # anything else is written at 95.
    smooth = np.linspace(0, 255, HEIGHT * WIDTH * 3).reshape(HEIGHT, WIDTH, 3).astype(np.uint8)
    Image.fromarray(np.maximum(smooth, noise(HEIGHT, WIDTH, 3))).save(tmp_path / name, quality=90)
    written = name if name != "photo.png" else "photo.jpg"
    sizes = {}
    for quality in ([], ["--quality", default], ["--quality", "10"]):
        out = tmp_path / f"out{len(sizes)}"
        extra = ["--format", "jpeg"] if name == "photo.png" else []
        result = run(tmp_path / name, "-o", out, "--scale", "0.5", *quality, *extra, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        sizes[" ".join(quality)] = (out / written).read_bytes()
    assert sizes[""] == sizes[f"--quality {default}"]
    assert len(sizes["--quality 10"]) < len(sizes[""]) * 0.7


def test_without_pillow_says_how_to_install_it(tmp_path):
    hidden = tmp_path / "no-pillow" / "PIL"
    hidden.mkdir(parents=True)
    (hidden / "__init__.py").write_text("raise ImportError('Pillow is hidden by the test')\n")
    environment = dict(os.environ, PYTHONPATH=str(hidden.parent))
    result = run("g.png", "-o", "out", "--scale", "0.5", cwd=tmp_path, env=environment)
    assert result.returncode == 2
    assert "pip install pillow" in result.stderr and 'pip install ".[cli]"' in result.stderr
    assert "vorelkan[cli]" not in result.stderr
