#!/usr/bin/env python3
"""Drives the detail pane of the real main window under a virtual X server.

    preview_window_test.py <program built with the smoke-test hooks> <work folder>

Run by preview_window_test.sh inside xvfb-run; the program's folder holds
the stand-in PDF library, whose pages render as flat colours (page i in
colour PAGE_COLOURS[i % 5]) with a black band over their top tenth. Details
are opened through the test build's command file; everything else is done
with the pointer and the keyboard through xdotool, and checked in the
program's item report, in screenshots (kept as PNG files in <work>/shots)
and on the clipboard (read back with xclip).

What it checks, in order: a text file's hit paragraphs with the current
card marked; F3 and Shift+F3 wrapping around the hits; the Text view with
its gutter, the current line tinted and brought into view; copying the
passage around the hit; a Markdown file's headings with rules, list
markers, code block with its language label and table, and a block's copy
button; a PDF page rendered as an image, the pager and "Go to hit page"; a
page that fails to render shown as failed and not asked for again; a
Markdown file too large to be parsed shown as text. Then it measures the
frame times while a 300-page PDF and a 50 MB text file are opened.
"""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import window_test as wt  # noqa: E402  (screenshots, items, clicks)

from window_test import Failure, log, wait_for, xdotool, item, items, screenshot  # noqa: E402

PROGRAM = Path(sys.argv[1])
WORK = Path(sys.argv[2])
RUN = WORK / "run"
DOCS = WORK / "docs"
SHOTS = WORK / "shots"
COMMANDS = WORK / "commands.txt"
FRAMES = WORK / "frames.txt"

PAGE_COLOURS = [(0x33, 0x66, 0xCC), (0xCC, 0x66, 0x33), (0x33, 0xAA, 0x55), (0xAA, 0x33, 0xAA), (0x00, 0xAA, 0xAA)]
ACCENT_LIGHT = (0x25, 0x63, 0xEB)
BORDER_LIGHT = (0xC8, 0xCF, 0xDA)
CODE_FILL_LIGHT = (0xE8, 0xEC, 0xF2)
HINT_LIGHT = (0x4B, 0x55, 0x63)
DANGER_LIGHT = (0xB9, 0x1C, 0x1C)
LANGUAGE_LABEL_LIGHT = HINT_LIGHT


def blend(premultiplied, under):
    """A premultiplied RGBA colour drawn over an opaque one."""
    r, g, b, a = premultiplied
    return tuple(round(c + u * (255 - a) / 255) for c, u in zip((r, g, b), under))


# The hit backgrounds of the light theme on the white cards and on the page.
HIT_ON_CARD = blend((169, 160, 92, 170), (255, 255, 255))
CURRENT_HIT_ON_CARD = blend((108, 63, 26, 110), (255, 255, 255))
PAGE_LIGHT = (0xF5, 0xF7, 0xFA)
# The current line's tint, and the current hit over it.
TINTED_LINE = blend((7, 19, 44, 48), PAGE_LIGHT)
CURRENT_HIT_ON_LINE = blend((108, 63, 26, 110), TINTED_LINE)


def command(*fields):
    with COMMANDS.open("a") as out:
        out.write("\t".join(map(str, fields)) + "\n")


def open_detail(query, path):
    command("open", query, path)


def key(name):
    xdotool("key", name)
    time.sleep(0.3)


def shift_f3():
    """Shift held down over F3, as a hand would."""
    xdotool("keydown", "shift")
    time.sleep(0.15)
    xdotool("key", "F3")
    time.sleep(0.15)
    xdotool("keyup", "shift")
    time.sleep(0.3)


def step(press, prefix, expected, what):
    """Presses a hit step and waits for the item `prefix``expected`. A press
    that changed nothing at all (lost on its way on a busy machine) is made
    once more; a move elsewhere fails."""
    before = named(prefix)
    press()
    try:
        wait_named(prefix, expected, what, timeout=5)
    except Failure:
        if named(prefix) != before:
            raise
        log(f"a key press changed nothing; pressed again ({what})")
        press()
        wait_named(prefix, expected, what)


def f3():
    key("F3")


def clipboard():
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
    return done.stdout if done.returncode == 0 else None


def wait_clipboard(expected, what):
    return wait_for(lambda: clipboard() == expected, f"{what} on the clipboard", timeout=10, step=0.2)


def named(prefix):
    """The suffix of the one reported item whose name starts with `prefix`."""
    found = [name[len(prefix):] for name in items() if name.startswith(prefix)]
    return found[0] if len(found) == 1 else None


def wait_named(prefix, value, what, timeout=10):
    try:
        return wait_for(lambda: named(prefix) == value, what, timeout)
    except Failure as failure:
        raise Failure(f"{failure} ({prefix}{named(prefix)})")


def hover(name):
    x0, y0, x1, y1 = item(name)
    xdotool("mousemove", wt.WIN_X + int(x0 + 20), wt.WIN_Y + int((y0 + y1) / 2))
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
        "# Project Alpha\n\n"
        "Intro paragraph with **bold alpha** and `inline code` and a [link](http://example.com).\n\n"
        "## Setup\n\n"
        "- first item\n- second item with alpha\n  - nested item\n\n"
        "1. one\n2. two\n\n"
        "> a quoted alpha line\n\n"
        "```json\n{\"alpha\": 1, \"beta\": 2}\n```\n\n"
        "---\n\n"
        "| Name | Value |\n|------|-------|\n| alpha | 1 |\n| beta | 2 |\n\n"
        "### Third level\n\n~~struck~~ text.\n")

    pages = [f"page {i} text {'alpha' if i in (2, 5) else 'none'}" for i in range(8)]
    (DOCS / "doc.pdf").write_text("%PDF-fake\n" + "".join(f"page 0 0 0 612 792 {p}\n" for p in pages))
    # Page 2 has text but no page box: it cannot be rendered.
    (DOCS / "broken.pdf").write_text("%PDF-fake\npage 0 0 0 612 792 alpha first\nnobox second\n")
    (DOCS / "large.md").write_text(("# big alpha\n\n" + "word " * 200 + "\n\n") * 5000)

    # For the frame times: a 300-page PDF and a 50 MB text file.
    (DOCS / "long.pdf").write_text(
        "%PDF-fake\n" + "".join(f"page 0 0 0 612 792 page {i} alpha {'text ' * 100}\n" for i in range(300)))
    line = "the quick brown fox jumps over the lazy dog alpha " * 2 + "\n"
    with (DOCS / "big.txt").open("w") as out:
        out.write(line * (50 * 1024 * 1024 // len(line)))
    return hit_lines


# ---- the scenario ----

def main():
    SHOTS.mkdir(exist_ok=True)
    COMMANDS.write_text("")
    hit_lines = make_documents()
    env = dict(os.environ)
    env["NIMBAT_SMOKE_ITEM_REPORT"] = str(wt.ITEMS)
    env["NIMBAT_SMOKE_FRAME_TIMES"] = str(FRAMES)
    env["NIMBAT_SMOKE_COMMANDS"] = str(COMMANDS)
    stdout = open(WORK / "stdout.txt", "w")
    stderr = open(WORK / "stderr.txt", "w")
    program = subprocess.Popen([str(PROGRAM)], cwd=RUN, env=env, stdout=stdout, stderr=stderr)
    timings = {}
    try:
        run_scenario(hit_lines, timings)
    finally:
        if program.poll() is None:
            program.send_signal(signal.SIGTERM)
            try:
                program.wait(30)
            except subprocess.TimeoutExpired:
                program.kill()
                program.wait()
    if program.returncode != 0:
        raise Failure(f"the program exited with status {program.returncode}")
    if (RUN / "logs" / "crash.log").exists():
        raise Failure("a crash report was written")
    report_frame_times(timings)


def run_scenario(hit_lines, timings):
    def find_window():
        found = subprocess.run(["xdotool", "search", "--name", "Nimbat-AI"], capture_output=True, text=True)
        return found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None
    window = wait_for(find_window, "the window")
    geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", window).splitlines())
    wt.WIN_X, wt.WIN_Y = int(geometry["X"]), int(geometry["Y"])
    xdotool("windowfocus", window)
    wait_for(lambda: wt.ITEMS.exists(), "the item report")
    time.sleep(0.5)
    screenshot("01-idle")

    check_snippets_and_hits(hit_lines)
    check_text_view(hit_lines)
    check_markdown()
    check_pdf()
    check_mends()
    measure_large_documents(timings)


def check_snippets_and_hits(hit_lines):
    open_detail("alpha", DOCS / "notes.txt")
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
    step(f3, "current_card:", "1", "the second card marked after F3")
    step(shift_f3, "current_card:", "0", "the first card again after Shift+F3")
    step(shift_f3, "current_card:", str(len(hit_lines) - 1), "the last card after Shift+F3 on the first hit")
    screenshot("03-wrapped-to-last")
    step(f3, "current_card:", "0", "the first card after F3 on the last hit")


def check_text_view(hit_lines):
    wt.click("tab_text")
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
        step(f3, "current_line:", str(hit_lines[index] - 1), f"the jump to hit {index + 1}")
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
    wt.click("copy_passage")
    wait_clipboard(expected, "the passage around the hit")
    wt.wait_toast("success", "06-copied")


def check_markdown():
    open_detail("alpha", DOCS / "readme.md")
    wt.click("tab_preview")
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
    wt.click("md_copy:1", settle=False)
    wait_clipboard("Intro paragraph with bold alpha and inline code and a link.", "the paragraph block")


def page_colour_in(shot, box):
    x0, y0, x1, y1 = box
    # Below the black band over the page's top tenth, within the screen.
    sample = shot.pixel((x0 + x1) / 2, min(y0 + (y1 - y0) * 0.3, shot.height - 5))
    return PAGE_COLOURS.index(sample) if sample in PAGE_COLOURS else None


def check_pdf():
    open_detail("alpha", DOCS / "doc.pdf")
    # The page list arrives after the detail: the view starts on page 1.
    wait_for(lambda: "pdf_page" in items(), "the rendered page")
    time.sleep(0.4)
    shot = screenshot("09-pdf-page")
    page = item("pdf_page")
    if page_colour_in(shot, page) != 0:
        raise Failure(f"page 1 expected, found colour {shot.pixel((page[0] + page[2]) / 2, page[1] + 100)}")
    if shot.pixel((page[0] + page[2]) / 2, page[1] + 5) != (0, 0, 0):
        raise Failure("the page's top band is missing: the image is not drawn right side up")
    ratio = (page[3] - page[1]) / (page[2] - page[0])
    if abs(ratio - 792 / 612) > 0.02:
        raise Failure(f"page drawn at a height/width ratio of {ratio:.3f}")

    # The first hit is on page 3 (index 2): the jump button takes the view
    # there, and is gone once there.
    wt.click("pdf_goto_hit")
    wait_for(lambda: "pdf_goto_hit" not in items(), "the jump button gone on the hit's page")
    wait_for(lambda: page_colour_in(screenshot(), item("pdf_page")) == 2, "page 3 drawn")
    screenshot("10-pdf-hit-page")
    wt.click("pdf_next")
    wait_for(lambda: "pdf_goto_hit" in items(), "the jump button on another page")
    wait_for(lambda: page_colour_in(screenshot(), item("pdf_page")) == 3, "page 4 drawn")
    wt.click("pdf_prev")
    wait_for(lambda: page_colour_in(screenshot(), item("pdf_page")) == 2, "page 3 drawn again")
    # The next hit is on page 6 (index 5).
    wt.click("hit_next")
    wait_for(lambda: page_colour_in(screenshot("11-pdf-next-hit"), item("pdf_page")) == 0, "page 6 drawn at the next hit")
    screenshot("11-pdf-f3")


def render_failures_logged():
    # The warning records of failed renders (the toasts are logged too).
    return sum(line.count("PDF 预览渲染失败") for f in (RUN / "logs").glob("nimbat.log.*")
               for line in f.read_text().splitlines() if " WARN " in line)


def check_mends():
    # A page that fails to render: the failed status, asked for once.
    open_detail("alpha", DOCS / "broken.pdf")
    wait_for(lambda: "pdf_page" in items(), "the first page")
    before = render_failures_logged()
    wt.click("pdf_next")
    wait_for(lambda: "pdf_page_failed" in items(), "the failed status of the broken page")
    wt.wait_toast("error", "12-render-failed")
    time.sleep(2)
    if render_failures_logged() != before + 1:
        raise Failure(f"the broken page was asked for {render_failures_logged() - before} times")
    screenshot("13-page-failed")

    # A Markdown file too large to be parsed: its text, with a note.
    open_detail("alpha", DOCS / "large.md")
    wait_for(lambda: "text_view" in items(), "the large Markdown file shown as text", timeout=30)
    if any(name.startswith("md_block:") for name in items()):
        raise Failure("the large Markdown file was drawn as blocks")
    screenshot("14-large-markdown")


def measure_large_documents(timings):
    for name, view in (("long.pdf", "pdf_page"), ("big.txt", "text_view")):
        if name == "big.txt":
            wt.click("tab_text")
        started = time.time()
        open_detail("alpha", DOCS / name)
        wait_for(lambda: view in items() and "detail_filename" in items(), f"{name} shown", timeout=120)
        # Scroll through it while it is shown.
        for _ in range(3):
            key("F3")
        timings[name] = (started, time.time())
        screenshot(f"15-{name}")
        log(f"{name}: shown {timings[name][1] - started:.2f} s after it was asked for")


def report_frame_times(timings):
    lines = FRAMES.read_text().splitlines()
    start = float(lines[0].split()[1])
    frames = [tuple(map(float, line.split())) for line in lines[1:]]
    for name, (began, ended) in timings.items():
        during = [(at, ms) for at, ms, *_ in frames if began <= start + at <= ended]
        if not during:
            raise Failure(f"no frame was drawn while {name} was opened")
        times = sorted(ms for _, ms in during)
        gaps = [b[0] - a[0] for a, b in zip(during, during[1:])]
        median = times[len(times) // 2]
        p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
        log(f"frames while {name} was opened: {len(times)}, frame time median {median:.2f} ms, "
            f"95th percentile {p95:.2f} ms, longest {times[-1]:.2f} ms; longest gap between frames "
            f"{max(gaps) * 1000 if gaps else 0:.0f} ms")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        log(f"FAILED: {failure}")
        for name in ("stdout.txt", "stderr.txt"):
            path = WORK / name
            if path.exists():
                print(f"--- {name}\n{path.read_text()[-4000:]}", file=sys.stderr)
        for path in (RUN / "logs").glob("*"):
            print(f"--- {path.name}\n{path.read_text()[-4000:]}", file=sys.stderr)
        sys.exit(1)
    log("ok")
