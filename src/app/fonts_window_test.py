#!/usr/bin/env python3
"""Checks which glyphs the real main window draws its texts with.

    fonts_window_test.py <program built with the smoke-test hooks> <work folder>

Run by window_test_run.sh inside xvfb-run (window_harness.py says with
what). A folder holds an English document with typographic quotes and two
files whose names the CJK font cannot draw alone or holds only rarely used
characters of; a search shows all three as result cards and the first
one's paragraphs in the detail pane. At exit the program reports the
glyphs its fonts hold (NIMBAT_SMOKE_GLYPH_REPORT), and at the body size:

  - ’ “ ” are proportional: their advance is the Latin font's own (read
    from the font file here, at the CJK font's size of an em, which is an
    ideograph's advance), well under an ideograph's full width, so that
    "don’t" is not torn apart;
  - ǅ ǆ Ǉ of a file name, which the CJK font lacks, have glyphs (from the
    Latin font), not the fallback "?";
  - the rare ideographs of the other name were added as the list met them.
"""
import struct
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import window_harness as h  # noqa: E402
from window_harness import DOCS, WORK, Failure, item, key, log, press_until, screenshot, search, wait_named  # noqa: E402

GLYPHS = WORK / "glyphs.txt"
LATIN_FONT = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
WORD = "glimmerquote"
QUOTES = "It’s the user’s “smart quotes” test — don’t"
LATIN_NAME = "ǅǆǇ"
RARE_NAME = "龘靐齉"
BODY_SIZE = "13"
IDEOGRAPH = 0x4E2D  # 中


class TrueTypeFont:
    """The advances of a TrueType font file's glyphs (its cmap's Unicode
    subtable of format 4, hmtx and head)."""

    def __init__(self, path):
        self.data = path.read_bytes()
        count = self.u16(4)
        tables = {}
        for i in range(count):
            tag, _, offset, _ = struct.unpack(">4sIII", self.data[12 + 16 * i:28 + 16 * i])
            tables[tag] = offset
        self.units_per_em = self.u16(tables[b"head"] + 18)
        self.metrics = self.u16(tables[b"hhea"] + 34)
        self.hmtx = tables[b"hmtx"]
        cmap = tables[b"cmap"]
        self.subtable = None
        for i in range(self.u16(cmap + 2)):
            platform, encoding, offset = struct.unpack(">HHI", self.data[cmap + 4 + 8 * i:cmap + 12 + 8 * i])
            if (platform, encoding) == (3, 1) and self.u16(cmap + offset) == 4:
                self.subtable = cmap + offset
        if self.subtable is None:
            raise Failure(f"{path} has no Unicode cmap of format 4")

    def u16(self, at):
        return struct.unpack(">H", self.data[at:at + 2])[0]

    def glyph(self, c):
        t = self.subtable
        seg_x2 = self.u16(t + 6)
        ends = t + 14
        starts = ends + seg_x2 + 2
        deltas = starts + seg_x2
        offsets = deltas + seg_x2
        for i in range(seg_x2 // 2):
            if c > self.u16(ends + 2 * i):
                continue
            start = self.u16(starts + 2 * i)
            if c < start:
                return 0
            delta = self.u16(deltas + 2 * i)
            offset = self.u16(offsets + 2 * i)
            if offset == 0:
                return (c + delta) & 0xFFFF
            glyph = self.u16(offsets + 2 * i + offset + 2 * (c - start))
            return (glyph + delta) & 0xFFFF if glyph else 0
        return 0

    def advance_em(self, c):
        """The advance of `c` in ems."""
        glyph = self.glyph(c)
        if glyph == 0:
            raise Failure(f"the Latin font has no U+{c:04X}")
        return self.u16(self.hmtx + 4 * min(glyph, self.metrics - 1)) / self.units_per_em


def glyph_report():
    """{(family, size, code point): advance in pixels, or None when no font
    has the character}."""
    report = {}
    for line in GLYPHS.read_text().splitlines():
        family, size, code, value = line.split()
        report[(family, size, int(code[2:], 16))] = None if value == "absent" else float(value)
    return report


def make_documents():
    DOCS.mkdir()
    (DOCS / "quotes.txt").write_text(f"{WORD} 中文 {QUOTES}\n")
    (DOCS / f"{LATIN_NAME}.txt").write_text(f"{WORD} Latin letters in the name\n")
    (DOCS / f"{RARE_NAME}.txt").write_text(f"{WORD} rare ideographs in the name\n")


def scenario():
    h.attach_window()
    item("add_folder")
    h.add_folder(DOCS)
    search(WORD)
    wait_named("results_count:", "3", "the three hits")
    press_until(lambda: key("Down"), "selected:", "0", "the first hit selected")
    item("detail_filename")
    time.sleep(1)
    screenshot("results")


def check_glyphs():
    report = glyph_report()
    latin = TrueTypeFont(LATIN_FONT)

    def advance(c):
        key_ = ("proportional", BODY_SIZE, c)
        if key_ not in report:
            raise Failure(f"the body size's font never met U+{c:04X}")
        if report[key_] is None:
            raise Failure(f"no font has U+{c:04X}: it is drawn as the fallback glyph")
        return report[key_]

    # A CJK ideograph is an em wide: the em the Latin font is drawn at.
    em = advance(IDEOGRAPH)
    for c in (0x2019, 0x201C, 0x201D):
        drawn = advance(c)
        expected = latin.advance_em(c) * em
        log(f"U+{c:04X}: {drawn:.3f} px (the Latin font's {expected:.3f} px, an ideograph {em:.3f} px)")
        if abs(drawn - expected) > 0.01:
            raise Failure(f"U+{c:04X} is {drawn:.3f} px wide, not the Latin font's {expected:.3f} px")
        if drawn > 0.6 * em:
            raise Failure(f"U+{c:04X} is drawn full-width ({drawn:.3f} px of an em of {em:.3f} px)")
    for c in map(ord, LATIN_NAME):
        drawn = advance(c)
        expected = latin.advance_em(c) * em
        if abs(drawn - expected) > 0.01:
            raise Failure(f"{chr(c)} is {drawn:.3f} px wide, not the Latin font's {expected:.3f} px")
    for c in map(ord, RARE_NAME):
        advance(c)


def main():
    make_documents()
    h.run_program(scenario, env={"NIMBAT_SMOKE_GLYPH_REPORT": str(GLYPHS)})
    check_glyphs()


if __name__ == "__main__":
    h.main(main)
