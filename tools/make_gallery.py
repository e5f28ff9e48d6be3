"""Draw the gallery's side-by-side pictures (docs/gallery_*.png).

Each photo from scikit-image's bundled samples is reduced 4x as a whole with
cubic_resize, with Pillow's Lanczos (mode "F", one call per channel, so that
it too works on the float32 values) and with dpid_resize at l = 0, 0.5 and
1. The same crop is then cut from the input and from every result, and each
result crop is enlarged back with nearest neighbour, so that every output
pixel shows as a 4x4 block beside the input pixels it came from. For each
result crop it prints the measure of detail that the gallery's table gives.

    python tools/make_gallery.py [--output-dir docs]

Needs numpy, Pillow, scikit-image and an installed vorelkan.
"""

import argparse
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw
from skimage import data

import vorelkan
from make_readme_figure import label_font, to_image  # the same drawing for both pictures

FACTOR = 4
CROP = 160  # side of the input crop, in input pixels
GAP = 6
LABEL_HEIGHT = 20

# name: (loader, top and left of the crop in input pixels, what the crop shows)
PHOTOS = {
    "astronaut": (data.astronaut, (300, 120), "the mission patch, its lettering and the zip"),
    "chelsea": (data.chelsea, (140, 0), "whiskers and fur"),
    "coffee": (data.coffee, (180, 300), "the spoon and the saucer's rim"),
    "page": (data.page, (0, 0), "a printed page (grey)"),
}

LAMBDAS = (0.0, 0.5, 1.0)


def as_float(pixels):
    # A float32 divisor keeps the quotient float32 (a plain 255 gives float64).
    return np.asarray(pixels, dtype=np.float32) / np.float32(255)


def lanczos(image, h, w):
    # Pillow's mode "F" holds one float32 channel, so a colour image goes
    # through it channel by channel.
    def one(channel):
        return np.asarray(Image.fromarray(channel, mode="F").resize((w, h), Image.LANCZOS))

    if image.ndim == 2:
        return one(image)
    return np.stack([one(np.ascontiguousarray(image[:, :, c])) for c in range(image.shape[2])],
                    axis=2)


def reductions(image):
    h, w = image.shape[0] // FACTOR, image.shape[1] // FACTOR
    results = [("cubic_resize", vorelkan.cubic_resize(image, h, w)),
               ("Pillow Lanczos", lanczos(image, h, w))]
    results += [(f"dpid_resize, l = {l:g}", vorelkan.dpid_resize(image, h, w, l))
                for l in LAMBDAS]
    return results


def detail(values):
    # The mean absolute step between neighbouring pixels, down the columns
    # plus along the rows: a plain measure of the detail and contrast left
    # (noise counts too).
    return float(np.abs(np.diff(values, axis=0)).mean() + np.abs(np.diff(values, axis=1)).mean())


def make_picture(pixels, top, left):
    """The picture, and the detail measure of each result's crop by label."""
    image = as_float(pixels)
    # A whole number of output pixels per axis, so that an output crop lines
    # up exactly with its input crop.
    image = image[: image.shape[0] // FACTOR * FACTOR, : image.shape[1] // FACTOR * FACTOR]
    small_top, small_left, small_side = top // FACTOR, left // FACTOR, CROP // FACTOR
    top, left = small_top * FACTOR, small_left * FACTOR
    panels = [(f"input, {CROP} x {CROP} crop", image[top: top + CROP, left: left + CROP], 1)]
    measures = {}
    for label, result in reductions(image):
        crop = result[small_top: small_top + small_side, small_left: small_left + small_side]
        panels.append((label, crop, FACTOR))
        measures[label] = detail(crop)

    width = len(panels) * CROP + (len(panels) + 1) * GAP
    # Grey photos stay grey, which keeps their files small.
    mode = "L" if image.ndim == 2 else "RGB"
    figure = Image.new(mode, (width, CROP + LABEL_HEIGHT + 2 * GAP), "white")
    draw = ImageDraw.Draw(figure)
    font = label_font(13)
    for index, (label, values, scale) in enumerate(panels):
        x = GAP + index * (CROP + GAP)
        figure.paste(to_image(values, scale), (x, GAP + LABEL_HEIGHT))
        text_width = draw.textlength(label, font=font)
        draw.text((x + (CROP - text_width) / 2, GAP), label, fill="black", font=font)
    return figure, measures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output-dir", type=Path,
                        default=Path(__file__).resolve().parent.parent / "docs")
    args = parser.parse_args()
    args.output_dir.mkdir(parents=True, exist_ok=True)
    for name, (loader, (top, left), _) in PHOTOS.items():
        path = args.output_dir / f"gallery_{name}.png"
        figure, measures = make_picture(loader(), top, left)
        figure.save(path, optimize=True)
        print(f"wrote {path} ({path.stat().st_size // 1024} KiB); detail left:",
              ", ".join(f"{label} {value:.3f}" for label, value in measures.items()))


if __name__ == "__main__":
    main()
