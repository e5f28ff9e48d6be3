"""vorelkan-resize: crops, several outputs from one decode, output names and
super-resolution pairs."""
import sys
from fractions import Fraction

import numpy as np
import pytest

import vorelkan
from test_cli import files_under, noise, to_8bit

Image = pytest.importorskip("PIL.Image")
import vorelkan_cli  # noqa: E402
import vorelkan_pairs  # noqa: E402
from vorelkan_cli import jobs  # noqa: E402
from vorelkan_cli.sizes import parse_scale  # noqa: E402

from imresize_float64 import resampling_matrix  # noqa: E402


def resize(capsys, *args):
    """Runs the tool in this process on one worker: (exit status, stderr lines)."""
    status = vorelkan_cli.main([str(a) for a in args] + ["--workers", "1"])
    return status, capsys.readouterr().err.splitlines()


def pixels(path):
    with Image.open(path) as image:
        return np.asarray(image)


def unit(samples):
    return samples.astype(np.float32) / np.float32(255)


@pytest.mark.parametrize("shape, gravity, corner", [
    ((40, 60), None, (0, 5)),           # filled to 20x30: 10 columns to spare, centred
    ((40, 60), "east", (0, 10)),
    ((40, 60), "NorthWest", (0, 0)),    # ImageMagick's spelling is taken too
    ((60, 40), "south", (10, 0)),
    ((60, 40), "center", (5, 0)),
    ((60, 40), "northeast", (0, 0)),
])
def test_crop_fills_the_box_and_cuts_it_at_the_gravity(tmp_path, capsys, shape, gravity, corner):
    samples = noise(*shape, 3)
    Image.fromarray(samples).save(tmp_path / "a.png")
    where = ["--gravity", gravity] if gravity else []
    status, _ = resize(capsys, tmp_path / "a.png", "-o", tmp_path / "out", "--size", "20x20^", "--crop",
                       "--method", "cubic", *where)
    assert status == 0
    filled = vorelkan.cubic_resize(unit(samples), *(30, 20) if shape[0] > shape[1] else (20, 30))
    top, left = corner
    np.testing.assert_array_equal(pixels(tmp_path / "out" / "a.png"),
                                  to_8bit(filled[top:top + 20, left:left + 20]))


def test_several_sizes_come_from_one_decode_with_the_bits_of_separate_runs(tmp_path, capsys, monkeypatch):
    (tmp_path / "in" / "sub").mkdir(parents=True)
    for name in ("a.png", "sub/b.png"):
        Image.fromarray(noise(40, 60, 3)).save(tmp_path / "in" / name)
    decodes = []
    read = jobs.read_picture
    monkeypatch.setattr(jobs, "read_picture", lambda *a: decodes.append(a[0]) or read(*a))
    sizes = ["--size", "30x30", "--size", "16x16^", "--size", "20x20!"]
    status, _ = resize(capsys, tmp_path / "in", "-o", tmp_path / "all", *sizes)
    assert status == 0 and len(decodes) == 2
    assert files_under(tmp_path / "all") == ["a-16x16.png", "a-20x20.png", "a-30x30.png",
                                             "sub/b-16x16.png", "sub/b-20x20.png", "sub/b-30x30.png"]
    for size in ("30x30", "16x16^", "20x20!"):
        assert resize(capsys, tmp_path / "in", "-o", tmp_path / size, "--size", size)[0] == 0
        box = size.rstrip("^!")
        for name in ("a", "sub/b"):
            np.testing.assert_array_equal(pixels(tmp_path / "all" / f"{name}-{box}.png"),
                                          pixels(tmp_path / size / f"{name}.png"))


def test_a_run_resumes_by_making_only_the_missing_outputs(tmp_path, capsys):
    Image.fromarray(noise(40, 60)).save(tmp_path / "a.png")
    args = [tmp_path / "a.png", "-o", tmp_path / "out", "--width", "30", "--width", "20"]
    assert resize(capsys, *args)[0] == 0
    (tmp_path / "out" / "a-20.png").unlink()
    kept = (tmp_path / "out" / "a-30.png").stat().st_mtime_ns
    status, errors = resize(capsys, *args)
    assert status == 0
    assert errors == [f"vorelkan-resize: [1/1] skipped: {tmp_path / 'out' / 'a-30.png'} exists "
                      "(use --overwrite to replace it)", "vorelkan-resize: 1 resized, 0 failed"]
    assert (tmp_path / "out" / "a-30.png").stat().st_mtime_ns == kept
    assert pixels(tmp_path / "out" / "a-20.png").shape == (13, 20)
    assert resize(capsys, *args)[1][-1] == "vorelkan-resize: 0 resized, 0 failed, 1 skipped (output exists)"


@pytest.mark.parametrize("sizes, made", [
    # 45 x 7/10 is 31.5 exactly, which rounds up; in floating point it is just under.
    (["--size", "50%", "--size", "70%"], {"x2/a.png": (23, 23), "x1.42857/a.png": (32, 32)}),
    (["--size", "30x", "--size", "20x>"], {"a-30.png": (30, 30), "a-20.png": (20, 20)}),
    (["--size", "x50>", "--size", "x30"], {"a-50.png": (45, 45), "a-30.png": (30, 30)}),
    (["--size", "x50>", "--size", "x30", "--skip-unchanged"], {"a-30.png": (30, 30)}),
])
def test_one_side_and_percentage_sizes_make_several_outputs(tmp_path, capsys, sizes, made):
    Image.fromarray(noise(45, 45)).save(tmp_path / "a.png")
    status, _ = resize(capsys, tmp_path / "a.png", "-o", tmp_path / "out", *sizes)
    assert status == 0 and files_under(tmp_path / "out") == sorted(made)
    for name, shape in made.items():
        assert pixels(tmp_path / "out" / name).shape == shape, name
    # x50> leaves the 45-high image as it is: copied, byte for byte.
    if "a-50.png" in made:
        assert (tmp_path / "out" / "a-50.png").read_bytes() == (tmp_path / "a.png").read_bytes()


@pytest.mark.parametrize("pattern, made", [
    ("{stem}_{width}w.{ext}", ["p/a_30w.png"]),
    ("{width}/{folder}/{stem}.{ext}", ["30/p/a.png"]),            # {folder} places the sub-folders
    ("{stem}.jpg", ["p/a.jpg"]),
])
def test_name_pattern_keeps_sub_folders(tmp_path, capsys, pattern, made):
    (tmp_path / "in" / "p").mkdir(parents=True)
    Image.fromarray(noise(40, 60)).save(tmp_path / "in" / "p" / "a.png")
    status, _ = resize(capsys, tmp_path / "in", "-o", tmp_path / "out", "--width", "30", "--name", pattern)
    assert status == 0 and files_under(tmp_path / "out") == made


@pytest.mark.parametrize("options, message", [
    (["--scale", "1/2", "--name", "{stem}-{width}.{ext}"], "{width} has no value for --scale 1/2"),
    (["--width", "9", "--name", "{stem}-{height}.{ext}"], "{height} has no value for --width 9"),
    (["--width", "9", "--name", "{size}.{ext}"], "unknown field {size}"),
    (["--width", "9", "--name", "thumb.{ext}"], "needs {stem}"),
    (["--width", "9", "--name", "../{stem}.{ext}"], "must name a file inside OUTDIR"),
    (["--width", "9", "--name", "/tmp/{stem}"], "must name a file inside OUTDIR"),
    (["--width", "9", "--crop"], "--crop needs --size WxH or WxH^"),
    (["--size", "9x9>", "--crop"], "--crop needs --size WxH or WxH^"),
    (["--size", "9x9", "--gravity", "east"], "--gravity applies to --crop only"),
    (["--size", "9x9", "--mod-crop"], "--mod-crop needs --scale"),
    (["--scale", "1/2", "--rounding", "passes", "--lambda", "1"], "applies to --method cubic only"),
    (["--scale", "2/0"], "not a number or fraction"),
    (["--width", "9", "--width", "8", "--height", "9"], "--width with --height is one box"),
    (["--size", "30x", "--size", "50%"], "--size 30x and --size 50% cannot be asked for in one run"),
    (["--size", "9x9", "--size", "x9"], "--size 9x9 and --size x9 cannot be asked for in one run"),
    (["--size", "50%", "--name", "{stem}-{width}.{ext}"], "{width} has no value for --size 50%"),
])
def test_output_options_that_cannot_work_are_usage_errors(tmp_path, capsys, options, message):
    Image.fromarray(noise(4, 4)).save(tmp_path / "a.png")
    with pytest.raises(SystemExit) as ended:
        vorelkan_cli.main([str(tmp_path / "a.png"), "-o", str(tmp_path / "out"), *options])
    assert ended.value.code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_names_that_clash_or_replace_an_input_are_refused(tmp_path, capsys):
    folder = tmp_path / "in"
    folder.mkdir()
    for name in ("a.png", "a10.png"):
        Image.fromarray(noise(40, 60)).save(folder / name)
    before = {name: (folder / name).read_bytes() for name in ("a.png", "a10.png")}
    # a.png's output would be the input a10.png.
    status, errors = resize(capsys, folder, "-o", folder, "--width", "10", "--width", "20",
                            "--name", "{stem}{width}.{ext}", "--overwrite")
    assert status == 2 and "would replace the input" in errors[-1]
    assert {name: (folder / name).read_bytes() for name in before} == before
    status, errors = resize(capsys, folder / "a.png", "-o", tmp_path / "out", "--size", "10x10",
                            "--size", "10x20", "--name", "{stem}-{width}.{ext}")
    assert status == 1
    assert errors[0].endswith(f"would write {tmp_path / 'out' / 'a-10.png'}, for two of its outputs")


@pytest.mark.parametrize("text, value", [
    ("1/3", Fraction(1, 3)),
    ("0.3333333333333333", Fraction(1, 3)),  # how a program prints 1/3
    ("0.333", Fraction(333, 1000)),          # written out: exact as written
    ("0.3333", Fraction(3333, 10000)),
    ("0.25", Fraction(1, 4)),
    (" 2/4 ", Fraction(1, 2)),
    ("3", Fraction(3)),
])
def test_scales_are_exact_fractions(text, value):
    assert parse_scale(text) == value


@pytest.mark.parametrize("text", ["0", "-1/3", "1/0", "1/x", "nan", "inf", ""])
def test_bad_scales_are_refused(text):
    with pytest.raises(ValueError):
        parse_scale(text)


def test_mod_crop_writes_each_scales_cropped_original_beside_its_reduction(tmp_path, capsys):
    samples = noise(17, 23)
    Image.fromarray(samples).save(tmp_path / "a.png")
    Image.fromarray(noise(12, 12)).save(tmp_path / "whole.png")
    Image.fromarray(noise(2, 2)).save(tmp_path / "tiny.png")
    status, errors = resize(capsys, tmp_path / "a.png", tmp_path / "whole.png", tmp_path / "tiny.png",
                            "-o", tmp_path / "out", "--scale", "1/2", "--scale", "0.3333333333333333",
                            "--mod-crop", "--method", "cubic")
    assert status == 1
    assert errors[0] == (f"vorelkan-resize: [3/3] error: {tmp_path / 'tiny.png'}: is 2x2, smaller than "
                         "the 3 pixels a side that --mod-crop keeps for the scale 1/3")
    for factor, rows, columns in ((2, 16, 22), (3, 15, 21)):
        high = pixels(tmp_path / "out" / "hr" / f"x{factor}" / "a.png")
        np.testing.assert_array_equal(high, samples[:rows, :columns])
        np.testing.assert_array_equal(pixels(tmp_path / "out" / "lr" / f"x{factor}" / "a.png"),
                                      to_8bit(vorelkan.cubic_resize(unit(high), rows // factor,
                                                                    columns // factor)))
        # Already a multiple: the original is copied as it is.
        assert (tmp_path / "out" / "hr" / f"x{factor}" / "whole.png").read_bytes() == \
            (tmp_path / "whole.png").read_bytes()


def test_mod_crop_writes_a_turned_original_upright(tmp_path, capsys):
    exif = Image.Exif()
    exif[0x0112] = 6  # the pixels are to be turned a quarter clockwise
    samples = noise(12, 18)
    Image.fromarray(samples).save(tmp_path / "a.png", exif=exif.tobytes())
    assert resize(capsys, tmp_path / "a.png", "-o", tmp_path / "out", "--scale", "1/2", "--mod-crop")[0] == 0
    with Image.open(tmp_path / "out" / "hr" / "x2" / "a.png") as high:
        assert high.getexif().get(0x0112) == 1
        np.testing.assert_array_equal(np.asarray(high), np.rot90(samples, -1))
    assert pixels(tmp_path / "out" / "lr" / "x2" / "a.png").shape == (9, 6)


@pytest.mark.parametrize("options", [["--mod-crop", "--method", "cubic"], ["--rounding", "passes"]])
def test_pairs_are_made_from_the_full_decode_of_a_jpeg(tmp_path, capsys, options):
    # A reduction by 4 would let the decoder scale down by 2; a pair's
    # reduction must come from the pixels of the original beside it, here
    # copied whole, and MATLAB's rounding from the full image.
    Image.fromarray(noise(64, 64, 3)).save(tmp_path / "a.jpg", quality=90)
    for name, exact in (("default", []), ("exact", ["--exact-decode"])):
        assert resize(capsys, tmp_path / "a.jpg", "-o", tmp_path / name, "--scale", "1/4", *options,
                      *exact)[0] == 0
    assert files_under(tmp_path / "default") == files_under(tmp_path / "exact")
    for name in files_under(tmp_path / "default"):
        assert (tmp_path / "default" / name).read_bytes() == (tmp_path / "exact" / name).read_bytes(), name


def test_the_largest_output_sets_how_far_a_jpeg_is_decoded_scaled(tmp_path, capsys):
    Image.fromarray(noise(300, 400, 3)).save(tmp_path / "a.jpg", quality=90)
    for name, options in (("both", ["--width", "200", "--width", "50"]), ("alone", ["--width", "50"]),
                          ("exact", ["--width", "50", "--exact-decode"])):
        assert resize(capsys, tmp_path / "a.jpg", "-o", tmp_path / name, *options)[0] == 0
    exact = (tmp_path / "exact" / "a.jpg").read_bytes()
    # 200 wide needs the full 400: the 50 beside it is the exact path's.
    assert (tmp_path / "both" / "a-50.jpg").read_bytes() == exact
    assert (tmp_path / "alone" / "a.jpg").read_bytes() != exact


def matlab_per_pass(samples, h, w, rows_first):
    """MATLAB's documented bicubic in float64, rounded half away from zero
    to uint8 after each pass, the passes in the given order."""
    def rows(x):
        return np.tensordot(resampling_matrix(x.shape[0], h), x, axes=(1, 0))

    def columns(x):
        return np.tensordot(x, resampling_matrix(x.shape[1], w), axes=(1, 1))

    def rounded(x):
        return np.clip(np.floor(x + 0.5), 0, 255)

    x = samples.astype(np.float64)
    for step in ((rows, columns) if rows_first else (columns, rows)):
        x = rounded(step(x))
    return x.astype(np.uint8)


def test_per_pass_rounding_is_matlabs_and_goes_by_the_smaller_scale_first(tmp_path, capsys):
    samples = np.random.default_rng(29).integers(0, 256, (48, 48), dtype=np.uint8)
    # Rows halved, columns to a third: the columns' scale is smaller. Halving
    # gives results exactly half-way between levels, which MATLAB rounds up.
    ours = vorelkan_pairs.resize_rounded_per_pass(samples, 24, 16)
    right, wrong = (np.count_nonzero(ours != matlab_per_pass(samples, 24, 16, first))
                    for first in (False, True))
    assert right == 0 and wrong > 20, (right, wrong)
    once = vorelkan_pairs.resize_rounded_once(samples, 24, 16)
    assert 0 < np.count_nonzero(once != ours)
    # The tool gives the module's bits, with either rounding.
    Image.fromarray(samples).save(tmp_path / "a.png")
    for rounding, expected in (("passes", ours), ("end", once)):
        assert resize(capsys, tmp_path / "a.png", "-o", tmp_path / rounding, "--size", "16x24!",
                      "--method", "cubic", "--rounding", rounding)[0] == 0
        np.testing.assert_array_equal(pixels(tmp_path / rounding / "a.png"), expected)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_pairs_module_keeps_the_sample_type_and_channels(dtype):
    top = np.iinfo(dtype).max
    image = np.full((9, 10, 4), top, dtype)
    image[..., 1] = 0
    cropped = vorelkan_pairs.mod_crop(image, Fraction(1, 4))
    assert cropped.shape == (8, 8, 4) and vorelkan_pairs.mod_crop(image, 3).shape == (9, 9, 4)
    for function in (vorelkan_pairs.resize_rounded_once, vorelkan_pairs.resize_rounded_per_pass):
        small = function(cropped, 2, 2)
        assert small.dtype == dtype and small.shape == (2, 2, 4)
        assert (small[..., 1] == 0).all() and (small[..., 0] == top).all()
    with pytest.raises(TypeError):
        vorelkan_pairs.resize_rounded_once(image.astype(np.float32), 2, 2)


def test_a_scheduler_without_dask_is_a_usage_error(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)  # import distributed now fails
    Image.fromarray(noise(4, 4)).save(tmp_path / "a.png")
    with pytest.raises(SystemExit) as ended:
        vorelkan_cli.main([str(tmp_path / "a.png"), "-o", str(tmp_path / "out"), "--width", "2",
                           "--scheduler", "tcp://127.0.0.1:1"])
    assert ended.value.code == 2
    assert '--scheduler needs dask.distributed: pip install "dask[distributed]"' in capsys.readouterr().err
