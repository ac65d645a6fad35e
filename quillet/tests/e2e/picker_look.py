#!/usr/bin/env python3
"""The picker's look, measured from screenshots of the real quillet under
Xvfb, with a real `pass` store and gpg-agent, in GTK's default theme and in
Adwaita:dark:

- after every redraw with rows the first row is selected (drawn with the
  selection's background): with one row and with several, at the same place;
  Down moves the selection one row down, and Enter then takes that row;
- the matched characters read on both kinds of row: the contrast of the
  highlight's colour against the row's background (WCAG 2 relative
  luminance, taken from the pixels) is at least 3:1 on an unselected row and
  on the selected row; and they are bold: a name drawn fully highlighted is
  wider than the same name drawn without highlight;
- the window keeps one width: with a long entry name in the list, in that
  entry's item list (Tab) and back;
- the search field reads differently in the item list (its placeholder says
  what is filtered);
- without a store, the list's empty area holds text (it says why), where an
  empty store leaves it blank.

Usage: picker_look.py QUILLET   (prints the measured ratios as a table)
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import Rig  # noqa: E402

LONG = "zz-archive/2019/a-group-with-a-long-name/an-account-with-an-even-longer-name@example.org"
ENTRIES = {
    "bank": "bank-pass\n",
    "mail/home": "home-pass\n",
    "mail/work": "work-pass\nlogin: alice\n",
    LONG: "long-pass\nlogin: someone\n",
}
THEMES = [("default theme", None), ("Adwaita:dark", "Adwaita:dark")]


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


# -- pixels -----------------------------------------------------------------

class Image:
    def __init__(self, path):
        data = subprocess.run(["/usr/bin/convert", path, "-depth", "8", "ppm:-"], capture_output=True,
                              check=True).stdout
        fields = []
        pos = 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        check(fields[0] == b"P6" and fields[3] == b"255", f"{path}: not an 8-bit PPM")
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = data[pos + 1:]

    def px(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])

    def dominant(self, y, x0, x1):
        counts = {}
        for x in range(x0, x1):
            c = self.px(x, y)
            counts[c] = counts.get(c, 0) + 1
        colour, count = max(counts.items(), key=lambda item: item[1])
        return colour, count / (x1 - x0)


def luminance(colour):
    def linear(channel):
        c = channel / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in colour)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def hexa(colour):
    return "#%02x%02x%02x" % colour


def inner(image):
    """The columns inside the window's margins."""
    return 16, image.width - 16


def selected_bands(image):
    """The y ranges whose background is the selection's: a blue that covers
    most of the line."""
    x0, x1 = inner(image)
    bands = []
    start = None
    for y in range(image.height):
        colour, share = image.dominant(y, x0, x1)
        blue = share > 0.5 and colour[2] > colour[0] + 60
        if blue and start is None:
            start = y
        elif not blue and start is not None:
            bands.append((start, y))
            start = None
    if start is not None:
        bands.append((start, image.height))
    # The search field's focus ring is drawn in the same blue, two lines
    # high; a row is many more.
    return [(top, bottom) for top, bottom in bands if bottom - top >= 12]


def the_band(image, what):
    bands = selected_bands(image)
    check(len(bands) == 1, f"{what}: {len(bands)} selected rows drawn, not one: {bands}")
    return bands[0]


def row_colours(image, top, bottom):
    """The row's background, its text colour and its highlight colour: the
    neutral and the orange colour (each seen at least 4 times) farthest in
    contrast from the background, that is the glyphs' full colour."""
    x0, x1 = inner(image)
    counts = {}
    for y in range(top, bottom):
        for x in range(x0, x1):
            c = image.px(x, y)
            counts[c] = counts.get(c, 0) + 1
    background = max(counts.items(), key=lambda item: item[1])[0]
    seen = [c for c, n in counts.items() if n >= 4 and c != background]
    orange = [c for c in seen if c[0] >= c[1] >= c[2] and c[0] - c[2] >= 40]
    neutral = [c for c in seen if abs(c[0] - c[2]) < 16 and abs(c[0] - c[1]) < 16]
    pick = lambda colours: max(colours, key=lambda c: contrast(c, background)) if colours else None  # noqa: E731
    return background, pick(neutral), pick(orange)


def ink_extent(image, top, bottom, background):
    """The width of what is drawn on a row: from the first to the last column
    that differs clearly from the row's background."""
    x0, x1 = inner(image)
    columns = [x for x in range(x0, x1) for y in range(top, bottom)
               if sum(abs(a - b) for a, b in zip(image.px(x, y), background)) > 90]
    return (max(columns) - min(columns) + 1) if columns else 0


def ink_in(image, top, bottom):
    """How many pixels of the lines differ clearly from each line's
    dominant colour."""
    x0, x1 = inner(image)
    count = 0
    for y in range(top, bottom):
        colour, _ = image.dominant(y, x0, x1)
        count += sum(1 for x in range(x0, x1) if sum(abs(a - b) for a, b in zip(image.px(x, y), colour)) > 90)
    return count


# -- the picker ---------------------------------------------------------------

class Picker:
    def __init__(self, rig, theme, *args, env=None):
        self.rig = rig
        self.theme_name = (theme or "default").replace(":", "-")
        full = {"XDG_SESSION_TYPE": "x11"}
        if theme:
            full["GTK_THEME"] = theme
        full.update(env or {})
        self.process = rig.start_quillet("--clipboard=1", *args, env=full)
        self.window = rig.find_window("Pass picker", timeout=45)
        if self.window is None:
            self.process.kill()
            _, err = self.process.communicate()
            raise Failure("the picker window did not appear; stderr:\n" + err)
        time.sleep(0.5)
        self.shots = 0

    def shot(self, name):
        time.sleep(0.35)
        self.shots += 1
        path = os.path.join(self.rig.dir, f"{self.shots:02}-{name}.png")
        self.rig.x("/usr/bin/import", "-window", self.window, path)
        # QUILLET_LOOK_SHOTS=DIR keeps the screenshots for a look.
        if os.environ.get("QUILLET_LOOK_SHOTS"):
            keep = os.environ["QUILLET_LOOK_SHOTS"]
            os.makedirs(keep, exist_ok=True)
            shutil.copy(path, os.path.join(keep, f"{self.theme_name}-{os.path.basename(path)}"))
        return Image(path)

    def finish(self):
        out, err = self.process.communicate(timeout=60)
        return self.process.returncode, out, err


def look(rig, label, theme):
    """Measures one theme; returns its row of the report."""
    picker = Picker(rig, theme)
    empty = picker.shot("all")
    width = empty.width
    rig.type("mail/home")
    one = picker.shot("one-row")
    one_band = the_band(one, f"{label}, one row")
    rig.key("BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace")
    two = picker.shot("two-rows")
    top, bottom = the_band(two, f"{label}, two rows")
    check((top, bottom) == one_band, f"{label}: the selected row of two rows is at {top}..{bottom}, "
                                     f"the only row of one at {one_band}: not the first row")
    height = bottom - top

    # Contrast on the selected first row (mail/home) and the unselected
    # second row (mail/work), both with "mail" highlighted.
    selected = row_colours(two, top + 1, bottom - 1)
    unselected = row_colours(two, bottom + 1, bottom + height - 1)
    for what, (background, text, highlight) in (("selected row", selected), ("unselected row", unselected)):
        check(highlight is not None, f"{label}, {what}: no orange highlight found")
        ratio = contrast(highlight, background)
        check(ratio >= 3.0, f"{label}, {what}: highlight {hexa(highlight)} on {hexa(background)} is "
                            f"{ratio:.2f}:1, under 3:1")

    # Bold: "mail/home" fully highlighted (the only row for its full name)
    # against the same name without highlight (the second row of the list
    # for an empty query: bank, mail/home, ...).
    bold = ink_extent(one, one_band[0] + 1, one_band[1] - 1, selected[0])
    plain = ink_extent(empty, top + height + 1, top + 2 * height - 1, unselected[0])
    check(plain > 0 and bold >= plain * 1.04,
          f"{label}: the highlighted name is {bold} px wide, the plain one {plain} px: not bold")

    # Down moves the selection to the second row.
    rig.key("Down")
    down = picker.shot("down")
    moved = the_band(down, f"{label}, after Down")
    check(abs(moved[0] - (top + height)) <= 1, f"{label}: after Down the selected row is at {moved}, "
                                               f"not the second row ({top + height})")

    # The long name: the window keeps its width in the entries, in the
    # entry's item list and back; the item list's field reads differently.
    rig.key("ctrl+a", "BackSpace")
    rig.type("zz-archive")
    long_row = picker.shot("long-name")
    rig.key("ctrl+a", "BackSpace")
    field_entries = picker.shot("empty-query")
    rig.type("zz-archive")
    rig.key("Tab")
    time.sleep(0.5)
    rig.key("ctrl+a", "BackSpace")
    items = picker.shot("item-list")
    rig.key("Escape")
    back = picker.shot("back")
    widths = {"start": width, "long name": long_row.width, "item list": items.width, "back": back.width}
    check(len(set(widths.values())) == 1, f"{label}: the window's width changes: {widths}")
    field_top, field_bottom = 12, min(items.height, 12 + 34)
    differs = sum(1 for y in range(field_top, field_bottom) for x in range(*inner(items))
                  if items.px(x, y) != field_entries.px(x, y))
    check(differs > 50, f"{label}: the search field looks the same in the item list ({differs} pixels differ)")

    # Enter takes the selected row: after Down, the second row.
    rig.key("ctrl+a", "BackSpace")
    rig.type("mail")
    rig.key("Down", "Return")
    copied = rig.wait_selection("clipboard", "work-pass")
    check(copied == "work-pass", f"{label}: Enter after Down copied {copied!r}, not the second row's password")
    status, _, err = picker.finish()
    check(status == 0 and err == "", f"{label}: status {status}, stderr {err!r}")
    return (label, selected, unselected, width, bold, plain)


def no_store(rig, theme):
    """The list's empty area holds the explanation without a store, and is
    blank with an empty store."""
    measured = {}
    empty_store = os.path.join(rig.dir, "empty-store")
    os.mkdir(empty_store)
    for what, directory in (("no store", os.path.join(rig.dir, "missing")), ("empty store", empty_store)):
        picker = Picker(rig, theme, env={"PASSWORD_STORE_DIR": directory})
        image = picker.shot(what.replace(" ", "-"))
        # Below the search field and the status line: the list's area.
        measured[what] = ink_in(image, image.height // 3, image.height - 16)
        rig.key("Escape")
        status, _, err = picker.finish()
        check(status == 0, f"{what}: status {status}")
        check((err != "") == (what == "no store"), f"{what}: stderr {err!r}")
    check(measured["no store"] > 200 and measured["empty store"] < 20,
          f"text in the list's empty area: {measured}")
    return measured


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    rig = Rig(sys.argv[1])
    rows = []
    try:
        rig.start_x()
        rig.make_store(ENTRIES)
        for label, theme in THEMES:
            rows.append(look(rig, label, theme))
        measured = no_store(rig, None)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        rig.close()
    print("| theme | row | background | text | highlight | highlight contrast | text contrast |")
    print("|---|---|---|---|---|---|---|")
    for label, selected, unselected, *_ in rows:
        for what, (background, text, highlight) in (("unselected", unselected), ("selected", selected)):
            text_ratio = f"{contrast(text, background):.2f}:1" if text else "-"
            print(f"| {label} | {what} | {hexa(background)} | {hexa(text) if text else '-'} | {hexa(highlight)} "
                  f"| {contrast(highlight, background):.2f}:1 | {text_ratio} |")
    for label, _, _, width, bold, plain in rows:
        print(f"{label}: window {width} px wide throughout; \"mail/home\" {plain} px plain, {bold} px highlighted")
    print(f"list area without a store: {measured['no store']} ink pixels; with an empty store: "
          f"{measured['empty store']}")
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
