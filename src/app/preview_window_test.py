#!/usr/bin/env python3
"""Drives the detail pane of the real main window under a virtual X server.

    preview_window_test.py <program built with the smoke-test hooks> <work folder>

Run by window_test_run.sh inside xvfb-run; the program's folder holds the
stand-in PDF library, whose pages render as flat colours (page i in colour
PAGE_COLOURS[i % 5]) with a black band over their top tenth. The documents'
folder is added through the folder picker; each document is then shown by
searching a word only it holds and clicking its one result card. Everything
is done with the pointer and the keyboard through xdotool, and checked in
the program's item report, in screenshots (kept as PNG files in
<work>/shots) and on the clipboard (read back with xclip).

What it checks, in order: a text file's hit paragraphs with the current
card marked; F3 and Shift+F3 wrapping around the hits; the Text view with
its gutter, the current line tinted and brought into view; copying the
passage around the hit; a Markdown file's headings with rules, list
markers, code block with its language label and table, and a block's copy
button; a PDF opened on the page of its first hit, rendered as an image,
the pager and "Go to hit page"; a page that fails to render shown as failed
and not asked for again; a Markdown file too large to be parsed shown as
text; words found whatever their case; a quoted phrase's result card
showing the phrase and its hits being its occurrences. Then it measures the
frame times while a 300-page PDF and a 50 MB text file are opened. Last,
when the real PDF library is at hand (NIMBAT_PDFIUM_DIR, else
NIMBAT_PDFIUM_DEFAULT_DIR), the program runs again beside it, shows a page
that inherits its media box and opens a PDF whose first hit is on page 3
on that page.
"""
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import window_harness as h  # noqa: E402
from window_harness import (  # noqa: E402
    ACCENT_LIGHT, DOCS, PAGE_LIGHT, RUN, WORK, Failure, blend, click, item, items, key, log, named, press_until,
    screenshot, search, wait_for, wait_named, xdotool)

PAGE_COLOURS = [(0x33, 0x66, 0xCC), (0xCC, 0x66, 0x33), (0x33, 0xAA, 0x55), (0xAA, 0x33, 0xAA), (0x00, 0xAA, 0xAA)]
BORDER_LIGHT = (0xC8, 0xCF, 0xDA)
CODE_FILL_LIGHT = (0xE8, 0xEC, 0xF2)
HINT_LIGHT = (0x4B, 0x55, 0x63)
LANGUAGE_LABEL_LIGHT = HINT_LIGHT

# The hit backgrounds of the light theme on the white cards and on the page.
HIT_ON_CARD = blend((169, 160, 92, 170), (255, 255, 255))
CURRENT_HIT_ON_CARD = blend((108, 63, 26, 110), (255, 255, 255))
# The current line's tint, and the current hit over it.
TINTED_LINE = blend((7, 19, 44, 48), PAGE_LIGHT)
CURRENT_HIT_ON_LINE = blend((108, 63, 26, 110), TINTED_LINE)

# Each document has a word of its own: searching it gives that one card.
WORDS = {"notes.txt": "alpha", "readme.md": "bravo", "doc.pdf": "charlie", "broken.pdf": "delta",
         "large.md": "echo", "long.pdf": "foxtrot", "big.txt": "golf"}


def open_detail(name):
    """Searches the document's own word and selects its one result card
    with the pointer: the detail pane shows that document."""
    search(WORDS[name])
    wait_named("results_count:", "1", f"the one hit for {WORDS[name]!r}", timeout=60)
    press_until(lambda: click("result:0", settle=False), "selected:", "0", f"{name} selected")
    wait_named("detail_file:", name, f"the detail of {name}", timeout=60)


def shift_f3():
    """Shift held down over F3, as a hand would."""
    xdotool("keydown", "shift")
    time.sleep(0.15)
    xdotool("key", "F3")
    time.sleep(0.15)
    xdotool("keyup", "shift")
    time.sleep(0.3)


def f3():
    key("F3")


def clipboard():
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
    return done.stdout if done.returncode == 0 else None


def wait_clipboard(expected, what):
    return wait_for(lambda: clipboard() == expected, f"{what} on the clipboard", timeout=10, step=0.2)


def hover(name):
    x0, y0, x1, y1 = item(name)
    xdotool("mousemove", h.WIN_X + int(x0 + 20), h.WIN_Y + int((y0 + y1) / 2))
    # A motion right after a click may not reach the window; small steps do.
    for step in (2, -2):
        time.sleep(0.2)
        xdotool("mousemove_relative", "--", step, 0)
    time.sleep(0.4)


def count_in(shot, colour, box, tolerance=6):
    return shot.count(colour, *box, tolerance=tolerance)


def dark_pixels(shot, box, below=190):
    """Pixels of text drawn dark on a light ground (every channel below `below`)."""
    x0, y0, x1, y1 = map(int, box)
    return sum(1 for y in range(max(y0, 0), min(y1, shot.height)) for x in range(max(x0, 0), min(x1, shot.width))
               if max(shot.pixel(x, y)) < below)


# ---- documents ----

def make_documents():
    DOCS.mkdir(exist_ok=True)
    lines = []
    for n in range(1, 401):
        if n % 10 == 4:
            lines.append("")
        elif n == 7 or n % 50 == 0:
            lines.append(f"line {n} has the word alpha in it")
        else:
            lines.append(f"plain line {n} " + "x" * (n % 40))
    (DOCS / "notes.txt").write_text("\n".join(lines) + "\n")
    hit_lines = [7] + list(range(50, 401, 50))

    (DOCS / "readme.md").write_text(
        "# Project Bravo\n\n"
        "Intro paragraph with **bold bravo** and `inline code` and a [link](http://example.com).\n\n"
        "## Setup\n\n"
        "- first item\n- second item with bravo\n  - nested item\n\n"
        "1. one\n2. two\n\n"
        "> a quoted bravo line\n\n"
        "```json\n{\"bravo\": 1, \"beta\": 2}\n```\n\n"
        "---\n\n"
        "| Name | Value |\n|------|-------|\n| bravo | 1 |\n| beta | 2 |\n\n"
        "### Third level\n\n~~struck~~ and *slanted* text.\n")

    pages = [f"page {i} text {'charlie' if i in (2, 5) else 'none'}" for i in range(8)]
    (DOCS / "doc.pdf").write_text("%PDF-fake\n" + "".join(f"page 0 0 0 612 792 {p}\n" for p in pages))
    # Page 2 has text but no page box: it cannot be rendered.
    (DOCS / "broken.pdf").write_text("%PDF-fake\npage 0 0 0 612 792 delta first\nnobox second\n")
    (DOCS / "large.md").write_text(("# big echo\n\n" + "word " * 200 + "\n\n") * 5000)

    # For the frame times: a 300-page PDF and a 50 MB text file.
    (DOCS / "long.pdf").write_text(
        "%PDF-fake\n" + "".join(f"page 0 0 0 612 792 page {i} foxtrot {'text ' * 100}\n" for i in range(300)))
    line = "the quick brown fox jumps over the lazy dog golf " * 2 + "\n"
    with (DOCS / "big.txt").open("w") as out:
        out.write(line * (50 * 1024 * 1024 // len(line)))
    make_phrase_document()
    return hit_lines


# ---- the scenario ----

def main():
    hit_lines = make_documents()
    timings = {}
    h.run_program(lambda: run_scenario(hit_lines, timings))
    h.report_frame_times(timings)
    check_inherited_media_box()


def run_scenario(hit_lines, timings):
    h.attach_window()
    time.sleep(0.5)
    screenshot("01-idle")
    h.add_folder(DOCS)

    check_snippets_and_hits(hit_lines)
    check_text_view(hit_lines)
    check_markdown()
    check_pdf()
    check_mends()
    check_case_and_phrases()
    measure_large_documents(timings)


def check_snippets_and_hits(hit_lines):
    open_detail("notes.txt")
    item("detail_filename")
    wait_named("current_card:", "0", "the first card marked")
    time.sleep(0.4)
    shot = screenshot("02-snippets")
    card = item("current_card:0")
    # The marked card's outline in the accent, the hit on its background.
    if count_in(shot, ACCENT_LIGHT, card) < 200:
        raise Failure("the current card has no accent outline")
    if count_in(shot, CURRENT_HIT_ON_CARD, card, tolerance=8) < 30:
        raise Failure(f"the current hit is not marked in its card (looked for {CURRENT_HIT_ON_CARD})")
    below = (card[0], card[3], card[2], 800)
    if count_in(shot, HIT_ON_CARD, below, tolerance=8) < 30 or count_in(shot, CURRENT_HIT_ON_CARD, below, 8) > 0:
        raise Failure("the other cards' hits are not highlighted as hits")

    # F3 moves to the next hit's paragraph; Shift+F3 twice wraps to the last.
    press_until(f3, "current_card:", "1", "the second card marked after F3")
    press_until(shift_f3, "current_card:", "0", "the first card again after Shift+F3")
    press_until(shift_f3, "current_card:", str(len(hit_lines) - 1), "the last card after Shift+F3 on the first hit")
    screenshot("03-wrapped-to-last")
    press_until(f3, "current_card:", "0", "the first card after F3 on the last hit")


def check_text_view(hit_lines):
    click("tab_text")
    wait_named("current_line:", str(hit_lines[0] - 1), "the hit's line in the text view")
    time.sleep(0.3)
    shot = screenshot("04-text-view")
    view = item("text_view")
    row = item(f"current_line:{hit_lines[0] - 1}")
    # Line numbers in the gutter, left of the text.
    gutter = (view[0], view[1], row[0] - 6, view[3])
    if dark_pixels(shot, gutter) < 200:
        raise Failure("no line numbers in the gutter")
    line_box = (view[0], row[1] - 4, view[2] - 20, row[3] + 4)
    if count_in(shot, TINTED_LINE, line_box, tolerance=3) < 500:
        raise Failure(f"the current line is not tinted (looked for {TINTED_LINE})")
    if count_in(shot, CURRENT_HIT_ON_LINE, line_box, tolerance=8) < 20:
        raise Failure(f"the current hit is not highlighted (looked for {CURRENT_HIT_ON_LINE})")

    # A hit far down: the view jumps so that its line stands at 35 % of it.
    for index in range(1, 5):
        press_until(f3, "current_line:", str(hit_lines[index] - 1), f"the jump to hit {index + 1}")
    target = hit_lines[4] - 1
    time.sleep(0.3)
    screenshot("05-text-jump")
    view = item("text_view")
    row = item(f"current_line:{target}")
    height = view[3] - view[1]
    where = (row[1] - view[1]) / height
    if not 0.25 < where < 0.45:
        raise Failure(f"the hit's line stands at {where:.2f} of the view, not near 0.35")

    # Copy in the Text view: the lines between the blank lines around it.
    lines = (DOCS / "notes.txt").read_text().split("\n")
    n = hit_lines[4]
    above = n - 1
    while above > 0 and lines[above - 1].strip():
        above -= 1
    below = n - 1
    while below + 1 < len(lines) and lines[below + 1].strip():
        below += 1
    expected = "\n".join(lines[above:below + 1]).strip()
    click("copy_passage")
    wait_clipboard(expected, "the passage around the hit")
    h.wait_toast("success", "06-copied")


def check_markdown():
    open_detail("readme.md")
    click("tab_preview")
    table = named("md_table:")
    wait_for(lambda: named("md_table:") is not None, "the Markdown table")
    wait_for(lambda: named("md_code_language:") is not None, "the code block's language label")
    time.sleep(0.4)
    shot = screenshot("07-markdown")
    blocks = {int(name.split(":")[1]): box for name, box in items().items() if name.startswith("md_block:")}
    if len(blocks) < 12:
        raise Failure(f"{len(blocks)} Markdown blocks drawn")
    # Level 1 and 2 headings have a rule under them, level 3 none.
    for index, ruled in ((0, True), (2, True), (12, False)):
        x0, y0, x1, y1 = blocks[index]
        lower = (x0, y1 - 10, x1, y1)
        if (count_in(shot, BORDER_LIGHT, lower, tolerance=4) > 100) != ruled:
            raise Failure(f"heading block {index}: rule {'missing' if ruled else 'unexpected'}")
    # List markers in the accent colour at the start of the list items
    # (small text: its pixels are blended with the ground).
    for index in (3, 6):
        x0, y0, x1, y1 = blocks[index]
        marker = (x0, y0, x0 + 30, y1)
        bluish = sum(1 for y in range(int(y0), int(y1)) for x in range(int(x0), int(x0) + 30)
                     if (lambda p: p[2] - p[0] > 60)(shot.pixel(x, y)))
        if bluish < 3:
            raise Failure(f"no list marker drawn in block {index} ({marker})")
    code = item(f"md_block:{int(named('md_code_language:'))}")
    if count_in(shot, CODE_FILL_LIGHT, code, tolerance=2) < 1000:
        raise Failure("the code block has no fill")
    table = item(f"md_table:{named('md_table:')}")
    if count_in(shot, BORDER_LIGHT, table, tolerance=4) < 100:
        raise Failure("the table has no outline")
    # A block's copy button, shown while the pointer is over the block.
    hover("md_block:1")
    wait_for(lambda: "md_copy:1" in items(), "the copy button of a hovered block")
    screenshot("08-markdown-hover")
    click("md_copy:1", settle=False)
    wait_clipboard("Intro paragraph with bold bravo and inline code and a link.", "the paragraph block")


def page_colour_in(shot, box):
    x0, y0, x1, y1 = box
    # Below the black band over the page's top tenth, within the screen.
    sample = shot.pixel((x0 + x1) / 2, min(y0 + (y1 - y0) * 0.3, shot.height - 5))
    return PAGE_COLOURS.index(sample) if sample in PAGE_COLOURS else None


def check_pdf():
    open_detail("doc.pdf")
    # The page list arrives after the detail; the view waits for it and
    # opens on the page of the first hit, page 3 (index 2).
    wait_for(lambda: "pdf_page" in items(), "the rendered page")
    wait_named("pdf_page_number:", "3", "the first hit's page shown first")
    wait_for(lambda: page_colour_in(screenshot(), item("pdf_page")) == 2, "page 3 drawn")
    time.sleep(0.4)
    shot = screenshot("09-pdf-page")
    page = item("pdf_page")
    if shot.pixel((page[0] + page[2]) / 2, page[1] + 5) != (0, 0, 0):
        raise Failure("the page's top band is missing: the image is not drawn right side up")
    ratio = (page[3] - page[1]) / (page[2] - page[0])
    if abs(ratio - 792 / 612) > 0.02:
        raise Failure(f"page drawn at a height/width ratio of {ratio:.3f}")
    if "pdf_goto_hit" in items():
        raise Failure("the jump button is shown on the hit's own page")

    # On another page the jump button takes the view back to the hit's
    # page, and is gone once there.
    click("pdf_next")
    wait_for(lambda: "pdf_goto_hit" in items(), "the jump button on another page")
    wait_for(lambda: page_colour_in(screenshot(), item("pdf_page")) == 3, "page 4 drawn")
    click("pdf_goto_hit")
    wait_for(lambda: "pdf_goto_hit" not in items(), "the jump button gone on the hit's page")
    wait_for(lambda: page_colour_in(screenshot(), item("pdf_page")) == 2, "page 3 drawn again")
    screenshot("10-pdf-hit-page")
    click("pdf_prev")
    wait_for(lambda: page_colour_in(screenshot(), item("pdf_page")) == 1, "page 2 drawn")
    # The next hit is on page 6 (index 5).
    click("hit_next")
    wait_for(lambda: page_colour_in(screenshot("11-pdf-next-hit"), item("pdf_page")) == 0, "page 6 drawn at the next hit")
    screenshot("11-pdf-f3")


def render_failures_logged():
    # The warning records of failed renders (the toasts are logged too).
    return sum(line.count("PDF 预览渲染失败") for f in (RUN / "logs").glob("nimbat.log.*")
               for line in f.read_text().splitlines() if " WARN " in line)


def check_mends():
    # A page that fails to render: the failed status, asked for once.
    open_detail("broken.pdf")
    wait_for(lambda: "pdf_page" in items(), "the first page")
    before = render_failures_logged()
    click("pdf_next")
    wait_for(lambda: "pdf_page_failed" in items(), "the failed status of the broken page")
    h.wait_toast("error", "12-render-failed")
    time.sleep(2)
    if render_failures_logged() != before + 1:
        raise Failure(f"the broken page was asked for {render_failures_logged() - before} times")
    screenshot("13-page-failed")

    # A Markdown file too large to be parsed: its text, with a note.
    open_detail("large.md")
    wait_for(lambda: "text_view" in items(), "the large Markdown file shown as text", timeout=30)
    if any(name.startswith("md_block:") for name in items()):
        raise Failure("the large Markdown file was drawn as blocks")
    screenshot("14-large-markdown")


# ---- case and phrases ----

# Three occurrences of the phrase, in two cases; its words apart and inside
# longer words elsewhere. A table padded with spaces comes first: the spaces
# between the phrase's words once chose it as the card's excerpt.
PHRASE = "positional writes"
PHRASE_HITS = 3


def make_phrase_document():
    table = "".join(f"| `{i}`    | read, write and execute          |\n" for i in range(12))
    filler = "".join(f"filler line {i} about streams and files\n" for i in range(30))
    (DOCS / "streams.txt").write_text(
        table + "\n" + filler +
        "On Linux, positional writes do not work when the file is opened in append mode.\n"
        "fs.createWriteStream() writes at the end; the stream writes again and again.\n"
        "Positional Writes need a file descriptor; nonpositional writes are something else.\n"
        "Power is measured in KILOWATT hours.\n" + filler +
        "Use positional writes sparingly.\n")


def check_case_and_phrases():
    # Words are found whatever their case, in the query and in the text.
    for query in ("Kilowatt", "POSITIONAL"):
        search(query)
        wait_named("results_count:", "1", f"the one hit for {query!r}", timeout=60)

    # The phrase's card shows the phrase, marked; its hits are its three
    # occurrences, not every part of a word that spells one of its words.
    search(f'"{PHRASE}"')
    wait_named("results_count:", "1", "the one hit for the phrase", timeout=60)
    time.sleep(0.4)
    shot = screenshot("16-phrase-card")
    card = item("result:0")
    marked = count_in(shot, HIT_ON_CARD, card, tolerance=8)
    if marked < 150:
        raise Failure(f"the phrase's card marks {marked} pixels of it (looked for {HIT_ON_CARD})")
    press_until(lambda: click("result:0", settle=False), "selected:", "0", "the phrase's hit selected")
    wait_named("detail_file:", "streams.txt", "the detail of streams.txt", timeout=60)
    wait_named("hit_position:", f"1/{PHRASE_HITS}", "the phrase's hits counted")
    for step in (2, 3, 1):
        press_until(f3, "hit_position:", f"{step}/{PHRASE_HITS}", f"F3 to the phrase's hit {step}")
    screenshot("17-phrase-hits")


def measure_large_documents(timings):
    for name, view in (("long.pdf", "pdf_page"), ("big.txt", "text_view")):
        if name == "big.txt":
            click("tab_text")
        started = time.time()
        open_detail(name)
        wait_for(lambda: view in items() and "detail_filename" in items(), f"{name} shown", timeout=120)
        # Scroll through it while it is shown.
        for _ in range(3):
            key("F3")
        period = f"the search for {name} and its preview"
        timings[period] = (started, time.time())
        screenshot(f"15-{name}")
        log(f"{name}: shown {timings[period][1] - started:.2f} s after its search was started")


# ---- the real PDF library ----

def real_pdf_library():
    for folder in (os.environ.get("NIMBAT_PDFIUM_DIR"), os.environ.get("NIMBAT_PDFIUM_DEFAULT_DIR")):
        if folder and (Path(folder) / "libpdfium.so").is_file():
            return Path(folder) / "libpdfium.so"
    return None


def inherited_box_pdf():
    """One page without a box of its own: the page tree gives it the media
    box [0 0 200 100] and the page turns it by 90 degrees, so it shows 100
    points wide and 200 high. Its content paints the whole box black."""
    content = b"0 0 0 rg 0 0 200 100 re f"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 100] >>",
               b"<< /Type /Page /Parent 2 0 R /Rotate 90 /Contents 4 0 R >>",
               b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content)]
    return pdf_of(objects)


def coloured_pages_pdf():
    """Five pages, each filled with its colour of PAGE_COLOURS, holding the
    word "kumquat" on page 3 only (in a standard font, whose text the
    library reads)."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for i, colour in enumerate(PAGE_COLOURS):
        rgb = b" ".join(b"%.6f" % (c / 255) for c in colour)
        words = b"a kumquat on this page" if i == 2 else b"plain page %d" % (i + 1)
        content = rgb + b" rg 0 0 612 792 re f 0 0 0 rg BT /F1 24 Tf 72 720 Td (" + words + b") Tj ET"
        objects.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
        objects.append(b"<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>"
                       % (len(objects)))
        kids.append(b"%d 0 R" % len(objects))
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d /MediaBox [0 0 612 792] >>" % (b" ".join(kids), len(kids))
    return pdf_of(objects)


def pdf_of(objects):
    """A PDF file of `objects`, numbered from 1, the first the catalog."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def check_inherited_media_box():
    library = real_pdf_library()
    if library is None:
        log("no real PDF library at hand: the page with an inherited media box is not shown")
        return
    folder = WORK / "pdfs"
    folder.mkdir()
    (folder / "inherited.pdf").write_bytes(inherited_box_pdf())
    (folder / "pages.pdf").write_bytes(coloured_pages_pdf())
    program = WORK / "prog-real" / h.PROGRAM.name
    program.parent.mkdir()
    try:
        os.link(h.PROGRAM, program)
    except OSError:
        shutil.copy(h.PROGRAM, program)
    shutil.copy(library, program.parent / "libpdfium.so")
    h.PROGRAM = program
    # The first run's item report would answer for the new window.
    h.ITEMS.unlink(missing_ok=True)
    h.run_program(show_inherited_media_box)


def show_inherited_media_box():
    h.attach_window()
    h.add_folder(WORK / "pdfs")
    search("inherited")
    wait_named("results_count:", "1", "the hit for inherited.pdf", timeout=60)
    press_until(lambda: click("result:0", settle=False), "selected:", "0", "inherited.pdf selected")
    wait_named("detail_file:", "inherited.pdf", "the detail of inherited.pdf", timeout=60)
    click("tab_preview")
    wait_for(lambda: "pdf_page" in items() or "pdf_page_failed" in items(), "the page rendered", timeout=30)
    time.sleep(0.4)
    shot = screenshot("18-inherited-media-box")
    if "pdf_page_failed" in items():
        raise Failure("the page that inherits its media box failed to render")
    page = item("pdf_page")
    ratio = (page[3] - page[1]) / (page[2] - page[0])
    if abs(ratio - 2) > 0.02:
        raise Failure(f"the turned page drawn at a height/width ratio of {ratio:.3f}, not 2")
    middle = shot.pixel((page[0] + page[2]) / 2, min((page[1] + page[3]) / 2, shot.height - 5))
    if max(middle) > 40:
        raise Failure(f"the page's black content is not drawn: {middle} in its middle")

    # A PDF whose first hit is on page 3 opens on page 3.
    search("kumquat")
    wait_named("results_count:", "1", "the hit for pages.pdf", timeout=60)
    press_until(lambda: click("result:0", settle=False), "selected:", "0", "pages.pdf selected")
    wait_named("detail_file:", "pages.pdf", "the detail of pages.pdf", timeout=60)
    wait_named("pdf_page_number:", "3", "pages.pdf shown at its first hit's page", timeout=30)

    def third_page_drawn():
        if "pdf_page" not in items():
            return False
        shot = screenshot()
        page = item("pdf_page")
        sample = shot.pixel((page[0] + page[2]) / 2, min(page[1] + (page[3] - page[1]) * 0.5, shot.height - 5))
        return all(abs(a - b) <= 3 for a, b in zip(sample, PAGE_COLOURS[2]))
    wait_for(third_page_drawn, "page 3 of pages.pdf drawn", timeout=30)
    screenshot("19-real-pdf-first-hit-page")


if __name__ == "__main__":
    h.main(main, quiet_log_lines=("Rendering result card", "Parsing text file", "Indexed: "))
