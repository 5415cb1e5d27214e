#!/usr/bin/env python3
"""Drives the search page of the real main window under a virtual X server.

    search_window_test.py <program built with the smoke-test hooks> <work folder>

Run by search_window_test.sh inside xvfb-run, with stand-in `zenity`,
`xdg-open` and `dbus-send` that record their arguments. Everything is done
with the pointer and the keyboard through xdotool and checked in the
program's item report, its log (toast texts), the stand-ins' records,
written files and screenshots (kept as PNG files in <work>/shots).

What it checks, in order: the three warnings (no index checked, only
punctuation, one character); Ctrl+F, typing and Enter give result cards and
the count line; Down and Up select and load the detail; Enter opens the
selected file through `xdg-open` (a script is opened, not run); Open Folder
asks the file manager; the history popup lists the earlier queries and runs
one; a file-type filter narrows the list and shows its summary, Clear
filters widens it again; the TXT and CSV exports name the list's query
although the box holds another and neutralise a formula-like cell; the page
size field clamps to 10..500; load more appends pages; language, theme and
log level ("app_config.toml" rewritten whole, nothing left beside it).
Last, with 500 result cards, it scrolls the list and prints the frame times,
beside those of the empty page.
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
MANY = WORK / "many"
SHOTS = WORK / "shots"
FRAMES = WORK / "frames.txt"
RECORDS = WORK / "records"
SAVE = WORK / "save.txt"
PICK = WORK / "pick.txt"
DATA = WORK / "home" / ".local" / "share" / "Korvane"

NOTES = 30
MANY_FILES = 600
ALPHA_FILES = NOTES + 4  # the notes, report.md, data.csv, server.log, =cmd.txt
PAGE_DARK = (0x16, 0x18, 0x1E)


def make_documents():
    DOCS.mkdir()
    for i in range(NOTES):
        words = " ".join(["alpha"] * (1 + i % 5))
        (DOCS / f"note{i:02d}.txt").write_text(f"{words} bravo note {i}\nsecond line {i}\n")
    (DOCS / "report.md").write_text("# Report\n\nalpha in a heading document\n")
    (DOCS / "data.csv").write_text("name,value\nalpha,1\n")
    (DOCS / "server.log").write_text("INFO alpha started\n")
    (DOCS / "=cmd.txt").write_text("alpha formula cell\n")
    script = DOCS / "run me.sh"
    script.write_text('#!/bin/sh\ntouch "$(dirname "$0")/EXECUTED"\n# script body\n')
    script.chmod(0o755)
    MANY.mkdir()
    for i in range(MANY_FILES):
        (MANY / f"z{i:04d}.txt").write_text(f"zulu entry {i} " + "zulu yankee " * (1 + i % 7) + "\n")


def log_lines():
    return [line for f in (RUN / "logs").glob("nimbat.log.*") for line in f.read_text().splitlines()]


def wait_toast_text(text, timeout=10):
    wait_for(lambda: any(f": {text}" in line and " toast " in line for line in log_lines()),
             f"the toast {text!r}", timeout)


def registry():
    import json
    try:
        return json.loads((DATA / "indexes.json").read_text())
    except (FileNotFoundError, ValueError):
        return {}


def records(name):
    """The calls of a stand-in: lists of arguments."""
    path = RECORDS / name
    if not path.exists():
        return []
    calls = path.read_text().split("\n\n")
    return [call.split("\n") for call in calls if call.strip()]


def named(prefix):
    found = [name[len(prefix):] for name in items() if name.startswith(prefix)]
    return found[0] if len(found) == 1 else None


def wait_named(prefix, value, what, timeout=20):
    try:
        return wait_for(lambda: named(prefix) == value, what, timeout)
    except Failure as failure:
        raise Failure(f"{failure} ({prefix}{named(prefix)})")


def key(*names):
    xdotool("key", *names)
    time.sleep(0.3)


def focus_query_box(ctrl_f_only=False):
    """Ctrl+F until the box has the focus. A key press may be lost on its
    way on a busy machine: it is made again, and at last the box is clicked
    (unless only Ctrl+F may do it)."""
    for _ in range(4):
        key("ctrl+f")
        try:
            wait_for(lambda: "query_box_focused" in items(), "the query box's focus", timeout=2)
            return
        except Failure:
            focus = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()
            log(f"Ctrl+F did not reach the query box; pressed again (X focus {focus}, window {WINDOW})")
    if ctrl_f_only:
        raise Failure("Ctrl+F gives the query box no focus")
    wt.click("query_box")
    wait_for(lambda: "query_box_focused" in items(), "the query box's focus after a click", timeout=5)


def clear_box():
    if "clear_query" in items():
        wt.click("clear_query")
        wait_for(lambda: "clear_query" not in items(), "the query box to be emptied", timeout=5)


def searches_logged(text):
    return sum(1 for line in log_lines() if f"with query: '{text}'" in line)


def search(text, done=None, ctrl_f_only=False):
    """The box emptied, Ctrl+F, the query typed, Enter; made again when
    `done` (or, by default, the search service's log line for the query)
    does not follow, as a lost key press leaves it."""
    before = searches_logged(text)
    if done is None:
        done = lambda: searches_logged(text) > before  # noqa: E731
    for attempt in range(3):
        clear_box()
        focus_query_box(ctrl_f_only)
        xdotool("type", "--delay", "40", text)
        time.sleep(0.2)
        key("Return")
        try:
            wait_for(done, f"the search for {text!r}", timeout=8)
            return
        except Failure:
            log(f"the search for {text!r} did not start; typed again")
    raise Failure(f"the search for {text!r} never started")


def toast_logged(text):
    return lambda: any(f": {text}" in line and " toast " in line for line in log_lines())


def press_until(press, prefix, expected, what):
    """A key press that may be lost on a busy machine is made once more."""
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


def type_into(name, text):
    """Ctrl+click on a number field turns it into a text field with its
    text selected; the text typed replaces it."""
    x0, y0, x1, y1 = item(name)
    xdotool("mousemove", wt.WIN_X + int((x0 + x1) / 2), wt.WIN_Y + int((y0 + y1) / 2))
    time.sleep(0.3)
    for attempt in range(3):
        xdotool("keydown", "ctrl")
        time.sleep(0.2)
        xdotool("click", "1")
        time.sleep(0.2)
        xdotool("keyup", "ctrl")
        time.sleep(0.3)
        if f"{name}_editing" in items():
            break
        log(f"the field {name} did not turn into a text field; clicked again")
    else:
        raise Failure(f"the field {name} takes no typed value")
    xdotool("type", "--delay", "40", text)
    key("Return")
    wait_for(lambda: f"{name}_editing" not in items(), f"the field {name} to take the value", timeout=5)


def scroll_list_to_end():
    """The wheel over the result list until its last item shows."""
    x0, y0, x1, y1 = next(box for name, box in items().items() if name.startswith("result:"))
    xdotool("mousemove", wt.WIN_X + int((x0 + x1) / 2), wt.WIN_Y + 400)
    for _ in range(60):
        box = items().get("load_more")
        if box and box[3] < 790:
            return
        xdotool("click", "5")
        time.sleep(0.05)
    raise Failure("the end of the result list does not show")


def main():
    SHOTS.mkdir(exist_ok=True)
    make_documents()
    env = dict(os.environ)
    env["NIMBAT_SMOKE_ITEM_REPORT"] = str(wt.ITEMS)
    env["NIMBAT_SMOKE_FRAME_TIMES"] = str(FRAMES)
    stdout = open(WORK / "stdout.txt", "w")
    stderr = open(WORK / "stderr.txt", "w")
    program = subprocess.Popen([str(PROGRAM)], cwd=RUN, env=env, stdout=stdout, stderr=stderr)
    try:
        scenario()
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
    stored = (WORK / "home" / ".config" / "Nimbat-AI").glob("*")
    settings_text = "".join(p.read_text(errors="replace") for p in stored if p.is_file())
    if "page_size:500" not in settings_text:
        raise Failure(f"the page size was not saved: {settings_text[:400]}")
    report_frame_times()


def scenario():
    def find_window():
        found = subprocess.run(["xdotool", "search", "--name", "Nimbat-AI"], capture_output=True, text=True)
        return found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None
    window = wait_for(find_window, "the window")
    global WINDOW
    WINDOW = window
    geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", window).splitlines())
    wt.WIN_X, wt.WIN_Y = int(geometry["X"]), int(geometry["Y"])
    xdotool("windowfocus", window)
    item("query_box")
    time.sleep(0.5)
    # The frames of the empty page, for comparison with the full list.
    periods["the empty page, the pointer moving"] = move_pointer(5)

    # No index yet: the index warning.
    search("alpha", toast_logged("请先在左侧选择至少一个索引"), ctrl_f_only=True)

    # Two indexes through the folder picker.
    for folder, count in ((DOCS, 1), (MANY, 2)):
        PICK.write_text(str(folder))
        wt.click("add_folder")
        wait_for(lambda: len(registry()) == count, f"the index of {folder.name}", timeout=120, step=0.2)
    wait_for(lambda: not any(name.startswith("job:") for name in items()), "the jobs to end", timeout=60)

    # Only punctuation, then one character.
    search("!!", toast_logged("搜索关键词不能仅包含标点符号"))
    search("a", toast_logged("搜索关键词至少需要 2 个字符"))

    # A search: the cards and the count line.
    search("alpha")
    wait_named("results_count:", str(ALPHA_FILES), "the result count")
    wait_named("total_hits:", str(ALPHA_FILES), "the summary line's total")
    item("result:0")
    screenshot("01-results")

    # Down, Down, Up: the selection moves and the detail follows.
    press_until(lambda: key("Down"), "selected:", "0", "the first hit selected")
    press_until(lambda: key("Down"), "selected:", "1", "the second hit selected")
    press_until(lambda: key("Up"), "selected:", "0", "the first hit selected again")
    item("detail_filename")
    item("open_file")
    screenshot("02-selected")

    # Enter opens the selected file through the launcher, as a file URI.
    before = len(records("xdg-open"))
    key("Return")
    wait_for(lambda: len(records("xdg-open")) > before, "the launcher's call", timeout=10)
    call = records("xdg-open")[-1]
    if len(call) != 1 or not call[0].startswith("file://" + str(DOCS)):
        raise Failure(f"unexpected launcher call: {call}")

    # A script is handed to the launcher like any document, never run.
    search("script")
    wait_named("results_count:", "1", "the script's hit")
    press_until(lambda: key("Down"), "selected:", "0", "the script selected")
    before = len(records("xdg-open"))
    key("Return")
    wait_for(lambda: len(records("xdg-open")) > before, "the launcher's call for the script", timeout=10)
    expected = "file://" + str(DOCS / "run%20me.sh")
    if records("xdg-open")[-1] != [expected]:
        raise Failure(f"the script was handed over as {records('xdg-open')[-1]}, not {expected}")
    item("open_folder")
    wt.click("open_folder")
    wait_for(lambda: records("dbus-send"), "the file manager's call", timeout=10)
    show = records("dbus-send")[-1]
    if "org.freedesktop.FileManager1.ShowItems" not in show or f"array:string:{expected}" not in show:
        raise Failure(f"unexpected file manager call: {show}")
    time.sleep(1)
    if (DOCS / "EXECUTED").exists():
        raise Failure("the script was run")

    # The history popup lists the two searches, newest first; the older one
    # runs again.
    wt.click("history_button")
    item("history:1")
    if "history:2" in items():
        raise Failure(f"unexpected history entries: {sorted(n for n in items() if n.startswith('history:'))}")
    screenshot("03-history")
    wt.click("history:1")
    wait_named("results_count:", str(ALPHA_FILES), "the history entry's search")
    if "history_popup" in items():
        raise Failure("the history popup stayed open")

    # A file-type filter narrows the list and is summarised; Clear filters
    # widens it again.
    wt.click("filter_button")
    wt.click("file_type_combo")
    wt.click("file_type:csv")
    wt.click("filter_apply")
    wait_named("results_count:", "1", "the filtered list")
    item("filter_summary")
    screenshot("04-filtered")
    wt.click("clear_filters")
    wait_named("results_count:", str(ALPHA_FILES), "the list without filters")
    if "filter_summary" in items():
        raise Failure("the filter summary stayed")

    # Exports name the list's query, whatever the box holds now.
    clear_box()
    focus_query_box()
    xdotool("type", "--delay", "40", "edited")
    wait_for(lambda: "clear_query" in items(), "the edited box", timeout=5)
    time.sleep(0.3)
    for kind in ("txt", "csv"):
        target = WORK / f"export.{kind}"
        SAVE.write_text(str(target))
        wt.click("export_button")
        wt.click(f"export_{kind}")
        wait_for(target.exists, f"the {kind} export", timeout=10)
        wait_toast_text(f"已导出 {ALPHA_FILES} 条结果到 {target}")
    txt = (WORK / "export.txt").read_text(encoding="utf-8")
    lines = txt.split("\n")
    if lines[0] != "═" * 44 or lines[3] != "搜索关键词: alpha" or lines[5] != f"结果总数: {ALPHA_FILES}":
        raise Failure(f"unexpected TXT export head: {lines[:7]}")
    csv = (WORK / "export.csv").read_bytes()
    if not csv.startswith(b"\xef\xbb\xbf" + "序号,文件名,文件类型,文件路径,文件大小,相关度(%),score,匹配片段\n".encode()):
        raise Failure(f"unexpected CSV head: {csv[:120]!r}")
    if ",'=cmd.txt,text," not in csv.decode("utf-8"):
        raise Failure("the formula-like file name was not neutralised in the CSV")
    save_calls = [call for call in records("zenity") if "--save" in call]
    if len(save_calls) != 2 or "--title=导出搜索结果" not in save_calls[0]:
        raise Failure(f"unexpected save dialog calls: {save_calls}")
    wt.click("clear_query")

    # The page size field: 1000 stops at 500, 5 at 10.
    wt.click("settings_button")
    type_into("page_size", "1000")
    wait_named("page_size_value:", "500", "the page size stopped at 500")
    type_into("page_size", "5")
    wait_named("page_size_value:", "10", "the page size stopped at 10")
    wt.click("settings_button")
    wait_for(lambda: "page_size" not in items(), "the settings window to close")

    # Pages of 10: load more appends the next page until all are loaded.
    search("alpha")
    wait_named("results_count:", "10", "the first page of 10")
    for loaded in (20, 30, ALPHA_FILES):
        scroll_list_to_end()
        wt.click("load_more")
        wait_named("results_count:", str(loaded), f"{loaded} hits loaded")
    time.sleep(0.3)
    if "load_more" in items():
        raise Failure("load more stayed after the last page")

    # Language, theme, log level.
    wt.click("settings_button")
    type_into("page_size", "500")
    wait_named("page_size_value:", "500", "the page size of 500")
    wt.click("lang_en")
    wait_for(lambda: xdotool("getwindowname", window) == "Nimbat-AI File Index & Search System", "the English title",
             timeout=5)
    wt.click("theme_dark")
    wait_for(lambda: screenshot().count(PAGE_DARK, 0, 0, 1280, 800, tolerance=0) > 20000, "the dark page", timeout=5)
    wt.click("log_level")
    wt.click("log_level:warn")
    wait_toast_text("Log level set to warn; takes effect after restart")
    config = (RUN / "app_config.toml").read_text()
    if 'level = "warn"' not in config or 'file = "nimbat.log"' not in config or "startup = false" not in config:
        raise Failure(f"unexpected configuration file:\n{config}")
    leftovers = [p.name for p in RUN.iterdir() if p.name != "app_config.toml" and p.name != "logs"]
    if leftovers:
        raise Failure(f"files left beside the configuration: {leftovers}")
    screenshot("05-settings")
    wt.click("settings_button")

    # 500 cards: the frame times while the list scrolls.
    search("zulu")
    wait_named("results_count:", "500", "500 result cards", timeout=60)
    x0, y0, x1, y1 = item("result:0")
    xdotool("mousemove", wt.WIN_X + int((x0 + x1) / 2), wt.WIN_Y + int(y1) + 40)
    periods["500 result cards, the pointer moving"] = move_pointer(5)
    xdotool("mousemove", wt.WIN_X + int((x0 + x1) / 2), wt.WIN_Y + int(y1) + 40)
    started = time.time()
    for direction in ("5", "4"):
        for _ in range(60):
            xdotool("click", direction)
            time.sleep(0.03)
    periods["500 result cards scrolling"] = (started, time.time())
    screenshot("06-scrolled")


def move_pointer(seconds):
    """Moves the pointer to and fro over the results panel (a frame per
    move); the period's start and end."""
    started = time.time()
    step = 0
    while time.time() - started < seconds:
        xdotool("mousemove", wt.WIN_X + 400 + (step % 40) * 5, wt.WIN_Y + 450)
        step += 1
        time.sleep(0.01)
    return started, time.time()


def report_frame_times():
    """Frame times of the periods measured: the whole frame (update,
    drawing in software, buffer swap) and the update alone. Reported, not
    checked."""
    lines = FRAMES.read_text().splitlines()
    start = float(lines[0].split()[1])
    frames = [tuple(map(float, line.split())) for line in lines[1:]]

    def stats(values):
        values = sorted(values)
        p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
        return f"median {values[len(values) // 2]:.2f} ms, 99th percentile {p99:.2f} ms, longest {values[-1]:.2f} ms"
    for name, (began, ended) in periods.items():
        during = [f for f in frames if began <= start + f[0] <= ended]
        if not during:
            raise Failure(f"no frame was drawn during {name}")
        log(f"frames of {name} ({ended - began:.1f} s): {len(during)}; "
            f"frame time {stats(f[1] for f in during)}; update alone {stats(f[2] for f in during)}")


WINDOW = None
periods = {}

if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        log(f"FAILED: {failure}")
        for name in ("stdout.txt", "stderr.txt"):
            path = WORK / name
            if path.exists():
                print(f"--- {name}\n{path.read_text()}", file=sys.stderr)
        for path in [wt.ITEMS, *sorted(RECORDS.glob("*"))]:
            if path.exists():
                print(f"--- {path.name}\n{path.read_text()}", file=sys.stderr)
        for path in (RUN / "logs").glob("*"):
            lines = [line for line in path.read_text().splitlines()
                     if "Rendering result card" not in line and "当前搜索结果数量" not in line
                     and "Parsing text file" not in line and "Indexed: " not in line]
            print(f"--- {path.name}\n" + "\n".join(lines[-80:]), file=sys.stderr)
        sys.exit(1)
    log("ok")
