#!/usr/bin/env python3
"""Reads the pictures that exception_dialog_test.exe left in its dialog-pictures folder the way a
user would: the Chinese message must be legible, and the caption buttons must show their symbols.

The message is read by tesseract's Simplified Chinese model, in the compact dialog's message line
and in the report's "Message" row of the detailed general page (the report pages use another
face); punctuation and spaces do not count, every Chinese character does (a face that loses
strokes at the dialog's sizes turns 打 into 'J and drops 一).

The caption buttons are judged by the shape of their glyphs: minimize a flat bar, maximize a hollow
box, close an X (the same mirrored left to right and top to bottom). The letters "0", "1" and "r"
that appear when Marlett is missing fail: "0" is tall, "1" narrow, "r" not mirrored.
Usage: check_dialog_pictures.py FOLDER"""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

MESSAGE = "文件“数据.txt”无法打开：拒绝访问。"


def normalized(text):
    """Only the letters, digits and Chinese characters, lower case."""
    return "".join(c.lower() for c in text if c.isascii() and c.isalnum() or "\u4e00" <= c <= "\u9fff")


def ocr_lines(picture):
    """The picture's text lines as tesseract reads them, enlarged three times (the glyphs are 12
    and 13 pixels high, too small for the model)."""
    image = Image.open(picture).convert("L")
    image = image.resize((image.width * 3, image.height * 3), Image.LANCZOS)
    with tempfile.TemporaryDirectory() as work:
        path = Path(work) / "page.png"
        image.save(path)
        result = subprocess.run(["tesseract", str(path), "-", "-l", "chi_sim+eng", "--psm", "6"],
                                capture_output=True, text=True)
    assert result.returncode == 0, f"tesseract: {result.stderr.strip()}"
    return [line for line in result.stdout.splitlines() if line.strip()]


def check_message(picture):
    lines = ocr_lines(picture)
    want = normalized(MESSAGE)
    found = [line for line in lines if want in normalized(line)]
    assert found, f"no line reads {MESSAGE!r}; tesseract read:\n    " + "\n    ".join(lines)
    return found[0].strip()


def is_caption(pixel):
    r, g, b = pixel[:3]
    return b - r > 60  # the active caption's blue, whatever its shade


def caption_buttons(image):
    """The caption bar's rows and the column ranges of the buttons on it, left to right."""
    width, height = image.size
    rows = [y for y in range(height // 4)
            if sum(is_caption(image.getpixel((x, y))) for x in range(width)) > width // 2]
    assert rows, "no caption bar"
    top = rows[0]
    bottom = top
    while bottom + 1 in rows:
        bottom += 1
    middle = (top + bottom) // 2
    buttons, start = [], None
    for x in range(width // 2, width):
        inside = not is_caption(image.getpixel((x, middle)))
        if inside and start is None:
            start = x
        elif not inside and start is not None:
            if x - start >= 8:
                buttons.append((start, x - 1))
            start = None
    # The run that reaches the picture's right edge is the window's border, not a button. Minimize
    # and maximize touch each other: a run as wide as several close buttons is that many buttons.
    assert buttons, "no caption buttons"
    size = buttons[-1][1] - buttons[-1][0] + 1
    split = []
    for left, right in buttons:
        count = max(1, round((right - left + 1) / size))
        split += [(left + i * (right - left + 1) // count, left + (i + 1) * (right - left + 1) // count - 1)
                  for i in range(count)]
    return top, bottom, split


def glyph(image, top, bottom, left, right):
    """The set of dark pixels inside a button, without its bevel, relative to their bounding box."""
    ys = [y for y in range(top, bottom + 1) if not is_caption(image.getpixel((left + 2, y)))]
    assert ys, "button without face"
    ink = {(x, y) for y in range(ys[0] + 1, ys[-1] - 1) for x in range(left + 2, right - 2)
           if sum(image.getpixel((x, y))[:3]) < 600}
    assert ink, "a blank button"
    x0, y0 = min(x for x, _ in ink), min(y for _, y in ink)
    return {(x - x0, y - y0) for x, y in ink}


def shape(ink):
    w = max(x for x, _ in ink) + 1
    h = max(y for _, y in ink) + 1
    return w, h


def is_bar(ink):
    w, h = shape(ink)
    return w >= 4 and h <= 3


def is_box(ink):
    w, h = shape(ink)
    if w < 5 or h < 5:
        return False
    edge = [(x, y) for x in range(w) for y in range(h) if x in (0, w - 1) or y in (0, h - 1)]
    inside = [(x, y) for x in range(2, w - 2) for y in range(3, h - 2)]
    return sum(p in ink for p in edge) >= 0.8 * len(edge) and not any(p in ink for p in inside)


def is_cross(ink):
    w, h = shape(ink)
    if w < 5 or h < 5 or abs(w - h) > 2:
        return False
    mirrored = sum((w - 1 - x, y) in ink and (x, h - 1 - y) in ink for x, y in ink)
    return mirrored >= 0.9 * len(ink) and (w // 2, h // 2) in ink


def check_caption_buttons(picture):
    image = Image.open(picture).convert("RGB")
    top, bottom, buttons = caption_buttons(image)
    assert len(buttons) >= 3, f"{len(buttons)} caption buttons found, expected minimize, maximize, close"
    judged = []
    for (left, right), (name, test) in zip(buttons[-3:], [("minimize", is_bar), ("maximize", is_box),
                                                          ("close", is_cross)]):
        ink = glyph(image, top, bottom, left, right)
        w, h = shape(ink)
        drawing = "\n      ".join("".join("#" if (x, y) in ink else "." for x in range(w)) for y in range(h))
        assert test(ink), f"the {name} button at x={left}..{right} shows no {name} symbol:\n      {drawing}"
        judged.append(f"{name} {w}x{h}")
    return ", ".join(judged)


def main():
    folder = Path(sys.argv[1])
    if not shutil.which("tesseract"):
        print("FAIL tesseract is not installed (scripts/setup.sh installs it)")
        return 1
    checks = [("compact.png: message line", check_message, "compact.png"),
              ("detailed-general.png: report's message row", check_message, "detailed-general.png"),
              ("detailed-general.png: caption buttons", check_caption_buttons, "detailed-general.png")]
    failures = 0
    for what, check, name in checks:
        picture = folder / name
        try:
            assert picture.is_file(), f"{picture} is missing (the dialog test makes it)"
            print(f"ok   {what}: {check(picture)}")
        except AssertionError as error:
            failures += 1
            print(f"FAIL {what}: {error}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
