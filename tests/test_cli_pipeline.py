"""vorelkan-resize: the JPEG quality estimate, pixel aspect, --dry-run and the progress bar's estimate."""
import io

import pytest

from test_cli import HEIGHT, WIDTH, files_under, make_image, noise, run

Image = pytest.importorskip("PIL.Image")


@pytest.mark.parametrize("quality", [1, 10, 49, 50, 51, 75, 90, 95, 100])
@pytest.mark.parametrize("mode", ["RGB", "L"])  # grey has no chrominance table
def test_the_quality_estimate_finds_the_quality_an_ijg_encoder_used(quality, mode):
    from vorelkan_cli.jpeg_quality import estimate_quality

    encoded = io.BytesIO()
    Image.fromarray(noise(16, 16, 3)).convert(mode).save(encoded, "JPEG", quality=quality)
    with Image.open(encoded) as image:
        assert estimate_quality(image.quantization) == quality


def jfif_of(path):
    data = path.read_bytes()
    assert data[6:11] == b"JFIF\0"
    return data[13], int.from_bytes(data[14:16], "big"), int.from_bytes(data[16:18], "big")


def with_jfif(data, unit, x, y):
    return data[:13] + bytes([unit]) + x.to_bytes(2, "big") + y.to_bytes(2, "big") + data[18:]


@pytest.mark.parametrize("unit, density, exif_unit, written", [
    (0, (1, 1), 1, (0, 1, 1)),        # aspect only, EXIF without a unit: no resolution, not 1 dpi
    (0, (2, 1), None, (0, 2, 1)),     # a pixel aspect of 2:1 is kept as such
    (0, (1, 1), 2, (1, 300, 300)),    # EXIF in inches gives a real resolution
    (1, (240, 240), None, (1, 240, 240)),
])
def test_jfif_density_aspect_only_is_not_written_as_dots_per_inch(tmp_path, unit, density, exif_unit, written):
    exif = Image.Exif()
    if exif_unit is not None:
        exif[0x0128], exif[0x011A], exif[0x011B] = exif_unit, 300.0, 300.0
    encoded = io.BytesIO()
    Image.fromarray(noise(HEIGHT, WIDTH, 3)).save(encoded, "JPEG", quality=90, exif=exif.tobytes())
    (tmp_path / "p.jpg").write_bytes(with_jfif(encoded.getvalue(), unit, *density))
    result = run(tmp_path / "p.jpg", "-o", tmp_path / "out", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert jfif_of(tmp_path / "out" / "p.jpg") == written


def test_dry_run_says_what_each_file_would_get_and_writes_nothing(tmp_path):
    make_image(tmp_path / "in" / "big.png", "RGB")                  # 60x40
    Image.fromarray(noise(10, 12)).save(tmp_path / "in" / "small.png")
    (tmp_path / "in" / "bad.png").write_bytes(b"not an image")
    result = run("in", "-o", "out", "--size", "30x30>", "--dry-run", cwd=tmp_path)
    assert result.returncode == 1  # one file would fail
    assert result.stdout.splitlines() == [
        "in/bad.png -> out/bad.png: would fail: not a readable image "
        "(PNG, JPEG, TIFF, WebP, BMP, GIF, AVIF or HEIC expected)",
        "in/big.png -> out/big.png: 60x40 to 30x20",
        "in/small.png -> out/small.png: 12x10, needs no resizing: copied as it is",
    ]
    assert result.stderr.splitlines() == [
        "vorelkan-resize: dry run, nothing written: 1 to resize, 1 to copy, 1 would fail"]
    assert not (tmp_path / "out").exists()


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_the_progress_bar_estimates_the_time_left():
    from vorelkan_cli.command import Progress

    now = [100.0]
    stream = Terminal()
    progress = Progress(10, stream, clock=lambda: now[0])
    now[0] += 30  # 2 files in 30 s: 8 more take about 2 minutes
    progress.advance(False)
    progress.advance(True)
    assert stream.getvalue().endswith("] 2/10, 1 failed, about 2:00 left")
    now[0] += 8 * 15 * 30  # an hour and a half later, 9 of 10 done
    for _ in range(7):
        progress.advance(False)
    assert stream.getvalue().endswith("] 9/10, 1 failed, about 6:43 left")
    progress.advance(False)
    assert stream.getvalue().endswith("] 10/10, 1 failed")


def test_dry_run_gives_every_output_of_a_file_a_line_of_its_own(tmp_path):
    make_image(tmp_path / "in" / "a\nb.png", "RGB")                # 60x40
    Image.fromarray(noise(10, 12)).save(tmp_path / "in" / "small.png")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "small-30.png").write_bytes(b"an earlier output")
    result = run("in", "-o", "out", "--size", "30x", "--size", "20x>", "--dry-run", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "'in/a'$'\\n''b.png' -> 'out/a'$'\\n''b-30.png': 60x40 to 30x20",
        "'in/a'$'\\n''b.png' -> 'out/a'$'\\n''b-20.png': 60x40 to 20x13",
        "in/small.png -> out/small-30.png: skipped, the output exists (--overwrite replaces it)",
        "in/small.png -> out/small-20.png: 12x10, needs no resizing: copied as it is",
    ]
    assert result.stderr.splitlines() == [
        "vorelkan-resize: dry run, nothing written: outputs: 2 to resize, 1 to copy, 1 to skip; "
        "0 files would fail"]
    assert files_under(tmp_path / "out") == ["small-30.png"]
    pairs = run("in/small.png", "-o", "pairs", "--scale", "1/3", "--mod-crop", "--dry-run", cwd=tmp_path)
    assert pairs.stdout.splitlines() == ["in/small.png -> pairs/hr/x3/small.png: 12x10 cropped to 12x9",
                                         "in/small.png -> pairs/lr/x3/small.png: 12x10 to 4x3"]
