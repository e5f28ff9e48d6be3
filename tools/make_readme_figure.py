"""Draw the README's comparison figure (docs/comparison.png).

The input is a test card drawn here: a zone plate, groups of one-pixel lines,
thin rings and small bitmap text. It is reduced 4x with cubic_resize and with
dpid_resize at l = 0, 0.5 and 1, and each result is enlarged back with
nearest neighbour so that every output pixel shows as a 4x4 block beside the
input.

    python tools/make_readme_figure.py [--output docs/comparison.png]

Needs numpy, Pillow and an installed vorelkan.
"""

import argparse
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFont

import vorelkan

SIDE = 192  # input side in pixels
FACTOR = 4
GAP = 8
LABEL_HEIGHT = 22


def zone_plate(side):
    # A centred zone plate: the local frequency grows with the distance from
    # the centre and reaches half a cycle per pixel (the finest the input
    # can hold) at the corners, so every frequency that a 4x reduction must
    # either drop or alias is somewhere in the patch.
    y, x = (np.mgrid[0:side, 0:side].astype(np.float64) - (side - 1) / 2)
    r2 = x * x + y * y
    r_max = np.sqrt(r2.max())
    return 0.5 + 0.5 * np.cos(np.pi * r2 / (2 * r_max))


def test_card():
    card = Image.new("L", (SIDE, SIDE), 255)
    half = SIDE // 2
    card.paste(Image.fromarray(np.uint8(np.rint(zone_plate(half) * 255))), (0, 0))

    draw = ImageDraw.Draw(card)
    # One-pixel lines in groups of falling spacing: vertical, horizontal, diagonal.
    x = half + 6
    for spacing in (6, 4, 3):
        for _ in range(4):
            draw.line([(x, 4), (x, 44)], fill=0)
            x += spacing
        x += 6
    y = 52
    for spacing in (6, 4, 3):
        for _ in range(4):
            draw.line([(half + 6, y), (SIDE - 6, y)], fill=0)
            y += spacing
        y += 4
    for offset in range(0, 40, 5):
        draw.line([(half + 50 + offset, 52), (half + 10 + offset, 92)], fill=60)

    # Thin rings and text: strokes of one pixel, mid-grey and black.
    for radius in (10, 16, 22):
        draw.ellipse([(24 - radius + 10, half + 34 - radius), (24 + radius + 10, half + 34 + radius)],
                     outline=0)
    font = ImageFont.load_default()
    lines = ["Detail-preserving", "downscaling keeps", "1-pixel strokes:", "vorelkan 4x  0123456789"]
    for row, text in enumerate(lines):
        draw.text((70, half + 6 + 13 * row), text, fill=0, font=font)
    draw.text((6, SIDE - 20), "thin grey text  ~  lines under 1 px wide", fill=110, font=font)
    return np.asarray(card, dtype=np.float32) / np.float32(255)


def to_image(values, scale=1):
    pixels = np.uint8(np.rint(np.clip(values, 0, 1) * 255))
    image = Image.fromarray(pixels)
    if scale != 1:
        image = image.resize((image.width * scale, image.height * scale), Image.NEAREST)
    return image


def label_font(size=14):
    try:
        return ImageFont.load_default(size=size)  # scalable, with FreeType (Pillow 10.1+)
    except TypeError:
        return ImageFont.load_default()


def make_figure():
    card = test_card()
    small = SIDE // FACTOR
    panels = [
        ("input, 192 x 192", card, 1),
        ("cubic_resize, 48 x 48", vorelkan.cubic_resize(card, small, small), FACTOR),
        ("dpid_resize, l = 0", vorelkan.dpid_resize(card, small, small, 0.0), FACTOR),
        ("dpid_resize, l = 0.5", vorelkan.dpid_resize(card, small, small, 0.5), FACTOR),
        ("dpid_resize, l = 1", vorelkan.dpid_resize(card, small, small, 1.0), FACTOR),
    ]
    width = len(panels) * SIDE + (len(panels) + 1) * GAP
    figure = Image.new("L", (width, SIDE + LABEL_HEIGHT + 2 * GAP), 255)
    draw = ImageDraw.Draw(figure)
    font = label_font()
    for index, (label, values, scale) in enumerate(panels):
        left = GAP + index * (SIDE + GAP)
        figure.paste(to_image(values, scale), (left, GAP + LABEL_HEIGHT))
        text_width = draw.textlength(label, font=font)
        draw.text((left + (SIDE - text_width) / 2, GAP), label, fill=0, font=font)
    return figure


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path,
                        default=Path(__file__).resolve().parent.parent / "docs" / "comparison.png")
    args = parser.parse_args()
    args.output.parent.mkdir(parents=True, exist_ok=True)
    make_figure().save(args.output, optimize=True)
    print(f"wrote {args.output} ({args.output.stat().st_size // 1024} KiB)")


if __name__ == "__main__":
    main()
