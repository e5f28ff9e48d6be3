"""The colour error of --to-srgb against ImageMagick's `-profile sRGB.icc`.

scikit-image's bundled colour photos are tagged as Adobe RGB and as Display
P3 (profiles made from the primaries, tests/icc_profiles.py) and converted
to sRGB at their own size by `vorelkan-resize --to-srgb --scale 1 --method
cubic` (an exact identity on the size) and by ImageMagick's `convert IN
-profile sRGB.icc OUT`, with the sRGB profile that Pillow's ImageCms makes.
Prints the mean and largest CIEDE2000 difference between the two, and of
each against the float64 conversion by the primaries, and of stripping the
profile without converting (what --strip-icc alone gives). Needs ImageMagick
and scikit-image.

    python benchmarks/colour_vs_imagemagick.py
"""
from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from icc_profiles import SPACES, profile, to_srgb_exactly  # noqa: E402

PHOTOS = ("astronaut", "coffee", "chelsea", "rocket", "immunohistochemistry", "hubble_deep_field", "retina")


def delta_e(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    from skimage.color import deltaE_ciede2000, rgb2lab

    return deltaE_ciede2000(rgb2lab(a / 255.0), rgb2lab(b / 255.0))


def main() -> None:
    from PIL import Image, ImageCms
    from skimage import data

    magick = shutil.which("magick") or shutil.which("convert")
    if magick is None:
        sys.exit("needs ImageMagick (magick or convert)")
    version = subprocess.run([magick, "-version"], capture_output=True, text=True).stdout.splitlines()[0]
    print(version)
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        srgb_icc = work / "sRGB.icc"
        srgb_icc.write_bytes(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())
        print(f"{'space':11} {'photo':22} {'ours-IM mean':>12} {'max':>6} {'ours-exact':>10} "
              f"{'IM-exact':>9} {'stripped-exact':>14}")
        for space in SPACES:
            rows = []
            for name in PHOTOS:
                photo = getattr(data, name)()
                source = work / f"{name}.png"
                Image.fromarray(photo).save(source, icc_profile=profile(space))
                subprocess.run([sys.executable, "-m", "vorelkan_cli", source, "-o", work / "ours", "--to-srgb",
                                "--scale", "1", "--method", "cubic", "--overwrite", "--workers", "1"],
                               check=True, capture_output=True)
                subprocess.run([magick, source, "-profile", srgb_icc, work / f"{name}-im.png"], check=True)
                ours = np.asarray(Image.open(work / "ours" / f"{name}.png").convert("RGB"), np.float64)
                theirs = np.asarray(Image.open(work / f"{name}-im.png").convert("RGB"), np.float64)
                exact = to_srgb_exactly(photo, space)
                row = [delta_e(ours, theirs), delta_e(ours, exact), delta_e(theirs, exact),
                       delta_e(photo.astype(np.float64), exact)]
                rows.append([float(r.mean()) for r in row] + [float(row[0].max())])
                print(f"{space:11} {name:22} {rows[-1][0]:12.4f} {rows[-1][4]:6.2f} {rows[-1][1]:10.4f} "
                      f"{rows[-1][2]:9.4f} {rows[-1][3]:14.3f}")
            means = np.mean(rows, axis=0)
            print(f"{space:11} {'mean of the photos':22} {means[0]:12.4f} {max(r[4] for r in rows):6.2f} "
                  f"{means[1]:10.4f} {means[2]:9.4f} {means[3]:14.3f}")


if __name__ == "__main__":
    main()
