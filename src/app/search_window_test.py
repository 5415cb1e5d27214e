#!/usr/bin/env python3
"""Drives the search page of the real main window under a virtual X server.

    search_window_test.py <program built with the smoke-test hooks> <work folder>

Run by window_test_run.sh inside xvfb-run, with stand-in `zenity`,
`xdg-open` and `dbus-send` that record their arguments (window_harness.py
says how). Everything is done
with the pointer and the keyboard through xdotool and checked in the
program's item report, its log (toast texts), the stand-ins' records,
written files and screenshots (kept as PNG files in <work>/shots).

What it checks, in order: the three warnings (no index checked, only
punctuation, one character, the last two with the summary line saying that
nothing was searched); Ctrl+F, typing and Enter give result cards and the
count line; Down and Up select and load the detail; Enter opens the
selected file through `xdg-open` (a script is opened, not run); Open Folder
asks the file manager; the history popup lists the earlier queries and runs
one; a file-type filter narrows the list and shows its summary, Clear
filters widens it again; the TXT and CSV exports name the list's query
although the box holds another and neutralise a formula-like cell; the page
size field clamps to 10..500; load more appends pages, from the indexes the
list was searched in whatever is checked since, and the summary line counts
those; language, theme and log level ("app_config.toml" rewritten whole,
nothing left beside it); a query that does not parse is told in English,
keeps the list and stays out of the history, and the summary line no
longer counts that list as its results but says that nothing was searched,
in the same words after a refusal for punctuation only or one character; a
refused 5,000-character query is quoted cut in a toast that stays below
the header's buttons; a 5,000-character query leaves the history popup
inside the window, every entry readable and its title drawn once; an emoji
typed or pasted into the query is searched as it is; a file whose name is
not UTF-8 is opened and shown in its folder by its real path, and exported
with its file URI as its path.
Last, with 500 result cards, it scrolls the list and prints the frame times,
beside those of the empty page.
"""
import os
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import window_harness as h  # noqa: E402
from window_harness import (  # noqa: E402
    DOCS, PAGE_DARK, RUN, SAVE, WORK, Failure, clear_box, click, focus_query_box, item, items, key, log, named,
    press_until, records, screenshot, search, toast_logged, wait_for, wait_named, wait_toast_text, xdotool)

MANY = WORK / "many"
EXTRA = WORK / "extra"
NOTES = 30
MANY_FILES = 600
ALPHA_FILES = NOTES + 4  # the notes, report.md, data.csv, server.log, =cmd.txt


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
    (DOCS / "party.txt").write_text("🎉 glimmerstone party\n")
    (DOCS / "other.txt").write_text("glimmerstone without the emoji\n")
    # A name that is not UTF-8 (Latin-1 é), as an archive from another
    # system leaves it.
    (DOCS / os.fsdecode(b"caf\xe9.txt")).write_text("opaline text\n")
    MANY.mkdir()
    for i in range(MANY_FILES):
        (MANY / f"z{i:04d}.txt").write_text(f"zulu entry {i} " + "zulu yankee " * (1 + i % 7) + "\n")


def type_into(name, text):
    """Ctrl+click on a number field turns it into a text field with its
    text selected; the text typed replaces it."""
    x0, y0, x1, y1 = item(name)
    xdotool("mousemove", h.WIN_X + int((x0 + x1) / 2), h.WIN_Y + int((y0 + y1) / 2))
    time.sleep(0.3)
    for _ in range(3):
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
    xdotool("mousemove", h.WIN_X + int((x0 + x1) / 2), h.WIN_Y + 400)
    for _ in range(60):
        box = items().get("load_more")
        if box and box[3] < 790:
            return
        xdotool("click", "5")
        time.sleep(0.05)
    raise Failure("the end of the result list does not show")


def main():
    make_documents()
    h.run_program(scenario)
    stored = (WORK / "home" / ".config" / "Nimbat-AI").glob("*")
    settings_text = "".join(p.read_text(errors="replace") for p in stored if p.is_file())
    if "page_size:500" not in settings_text:
        raise Failure(f"the page size was not saved: {settings_text[:400]}")
    if EMOJI_QUERY not in settings_text:
        raise Failure(f"the history lost the emoji query: {settings_text[:400]}")
    h.report_frame_times(periods)


def scenario():
    window = h.attach_window()
    item("query_box")
    time.sleep(0.5)
    # The frames of the empty page, for comparison with the full list.
    periods["the empty page, the pointer moving"] = move_pointer(5)

    # No index yet: the index warning.
    search("alpha", toast_logged("请先在左侧选择至少一个索引"), ctrl_f_only=True)

    # Two indexes through the folder picker.
    h.add_folder(DOCS)
    h.add_folder(MANY)

    # Only punctuation, then one character: refused, and the summary line
    # says nothing was searched, as it does for a query that does not parse.
    search("!!", toast_logged("搜索关键词不能仅包含标点符号"))
    wait_named("rejected_summary:", "查询无效，未搜索", "the summary after a refusal for punctuation")
    search("a", toast_logged("搜索关键词至少需要 2 个字符"))
    wait_named("rejected_summary:", "查询无效，未搜索", "the summary after a refusal for one character")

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
    click("open_folder")
    wait_for(lambda: records("dbus-send"), "the file manager's call", timeout=10)
    show = records("dbus-send")[-1]
    if "org.freedesktop.FileManager1.ShowItems" not in show or f"array:string:{expected}" not in show:
        raise Failure(f"unexpected file manager call: {show}")
    time.sleep(1)
    if (DOCS / "EXECUTED").exists():
        raise Failure("the script was run")

    # The history popup lists the two searches, newest first; the older one
    # runs again.
    click("history_button")
    item("history:1")
    if "history:2" in items():
        raise Failure(f"unexpected history entries: {sorted(n for n in items() if n.startswith('history:'))}")
    screenshot("03-history")
    click("history:1")
    wait_named("results_count:", str(ALPHA_FILES), "the history entry's search")
    if "history_popup" in items():
        raise Failure("the history popup stayed open")

    # A file-type filter narrows the list and is summarised; Clear filters
    # widens it again.
    click("filter_button")
    click("file_type_combo")
    click("file_type:csv")
    click("filter_apply")
    wait_named("results_count:", "1", "the filtered list")
    item("filter_summary")
    screenshot("04-filtered")
    click("clear_filters")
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
        export_list(kind, target, f"已导出 {ALPHA_FILES} 条结果到 {target}")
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
    click("clear_query")

    # The page size field: 1000 stops at 500, 5 at 10.
    click("settings_button")
    type_into("page_size", "1000")
    wait_named("page_size_value:", "500", "the page size stopped at 500")
    type_into("page_size", "5")
    wait_named("page_size_value:", "10", "the page size stopped at 10")
    click("settings_button")
    wait_for(lambda: "page_size" not in items(), "the settings window to close")

    # Pages of 10: load more appends the next page until all are loaded.
    search("alpha")
    wait_named("results_count:", "10", "the first page of 10")
    for loaded in (20, 30, ALPHA_FILES):
        scroll_list_to_end()
        click("load_more")
        wait_named("results_count:", str(loaded), f"{loaded} hits loaded")
    time.sleep(0.3)
    if "load_more" in items():
        raise Failure("load more stayed after the last page")
    check_load_more_keeps_the_lists_indexes()

    # Language, theme, log level.
    click("settings_button")
    type_into("page_size", "500")
    wait_named("page_size_value:", "500", "the page size of 500")
    click("lang_en")
    wait_for(lambda: xdotool("getwindowname", window) == "Nimbat-AI File Index & Search System", "the English title",
             timeout=5)
    click("theme_dark")
    wait_for(lambda: screenshot().count(PAGE_DARK, 0, 0, 1280, 800, tolerance=0) > 20000, "the dark page", timeout=5)
    click("log_level")
    click("log_level:warn")
    wait_toast_text("Log level set to warn; takes effect after restart")
    config = (RUN / "app_config.toml").read_text()
    if 'level = "warn"' not in config or 'file = "nimbat.log"' not in config or "startup = false" not in config:
        raise Failure(f"unexpected configuration file:\n{config}")
    leftovers = [p.name for p in RUN.iterdir() if p.name != "app_config.toml" and p.name != "logs"]
    if leftovers:
        raise Failure(f"files left beside the configuration: {leftovers}")
    screenshot("05-settings")
    click("settings_button")
    check_invalid_queries()
    check_long_history_entry()
    check_characters_above_u10000()
    check_name_that_is_not_utf8()

    # 500 cards: the frame times while the list scrolls.
    search("zulu")
    wait_named("results_count:", "500", "500 result cards", timeout=60)
    x0, y0, x1, y1 = item("result:0")
    xdotool("mousemove", h.WIN_X + int((x0 + x1) / 2), h.WIN_Y + int(y1) + 40)
    periods["500 result cards, the pointer moving"] = move_pointer(5)
    xdotool("mousemove", h.WIN_X + int((x0 + x1) / 2), h.WIN_Y + int(y1) + 40)
    started = time.time()
    for direction in ("5", "4"):
        for _ in range(60):
            xdotool("click", direction)
            time.sleep(0.03)
    periods["500 result cards scrolling"] = (started, time.time())
    screenshot("06-scrolled")


def check_load_more_keeps_the_lists_indexes():
    """Pages of 10 over both indexes: with one of them checked off, the
    next page still comes from both (the total stays theirs); an index added
    afterwards leaves the summary line counting the list's two."""
    ids = {Path(info["folder_path"]).name: key for key, info in h.registry().items()}
    both = str(ALPHA_FILES + MANY_FILES)
    search("alpha OR zulu")
    wait_named("results_count:", "10", "the first page of both indexes")
    wait_named("total_hits:", both, "the total of both indexes")
    wait_named("searched_indexes:", "2", "the list's two indexes")
    click(f"check:{ids['many']}")
    scroll_list_to_end()
    click("load_more")
    wait_named("results_count:", "20", "the second page")
    wait_named("total_hits:", both, "the total of both indexes after load more")
    click(f"check:{ids['many']}")
    EXTRA.mkdir()
    (EXTRA / "x.txt").write_text("xray\n")
    h.add_folder(EXTRA)
    time.sleep(0.3)
    if named("searched_indexes:") != "2" or named("results_count:") != "20":
        raise Failure(f"after a third index: {named('searched_indexes:')} indexes, {named('results_count:')} hits")
    screenshot("04-load-more-indexes")


def history_entries():
    click("history_button")
    item("history:0")
    count = sum(1 for name in items() if name.startswith("history:"))
    click("history_button")
    wait_for(lambda: "history_popup" not in items(), "the history popup to close", timeout=5)
    return count


def check_invalid_queries():
    """Queries the parser refuses, in the English interface: the warning
    in English, the list of the last search kept, the history unchanged."""
    search("alpha")
    wait_named("results_count:", str(ALPHA_FILES), "the list before the invalid queries")
    entries = history_entries()
    told = ("Invalid query: check that quotes and brackets are paired and that AND, OR and NOT have words beside "
            "them: {}")
    kept = 'Invalid query, nothing searched; the list below is still for "alpha"'

    def check_refused(query):
        wait_named("results_count:", str(ALPHA_FILES), f"the list kept after {query!r}")
        # The summary says the query was refused, and counts nothing: the
        # list kept is not the refused query's.
        item("query_rejected", timeout=5)
        wait_named("rejected_summary:", kept, f"the summary after {query!r}", timeout=5)
        if named("total_hits:") is not None:
            raise Failure(f"the summary still counts {named('total_hits:')} results after {query!r}")

    for query in ('"unbalanced quote', "kernel AND", "(linux"):
        search(query, toast_logged(told.format(query)))
        check_refused(query)
    screenshot("05-invalid-query")
    # Refused before any search runs, each right after a search that found
    # something: the summary line in the same words.
    for query, warning in (("!!", "Search keyword cannot be only punctuation"),
                           ("a", "Search keyword needs at least 2 characters")):
        search("alpha")
        wait_named("total_hits:", str(ALPHA_FILES), f"the count of the search before {query!r}")
        before = toasts_logged(warning)
        search(query, lambda: toasts_logged(warning) > before)
        check_refused(query)
    check_long_refused_query(told)
    if history_entries() != entries:
        raise Failure("an invalid query entered the history")
    # The next search that runs counts its own results again.
    search("alpha")
    wait_named("total_hits:", str(ALPHA_FILES), "the count of the next search")
    if "query_rejected" in items():
        raise Failure("the refused query is still reported after the next search")
    clear_box()


def toasts_logged(text):
    return sum(1 for line in h.log_lines() if f": {text}" in line and " toast " in line)


def check_long_refused_query(told):
    """A refused query of 5,000 characters is quoted cut in its toast,
    which stays below the header's buttons."""
    long_query = '"' + "x" * 5000
    search_pasted(long_query, toast_logged(told.format('"' + "x" * 59 + "…")))
    found = wait_for(lambda: {name: box for name, box in items().items() if name.startswith("toast:")} or None,
                     "the toast of the long query", timeout=5)
    newest = max(found, key=lambda name: int(name.rsplit(":", 1)[1]))
    if not newest.startswith("toast:warning:"):
        raise Failure(f"the newest toast is {newest}, not the warning")
    _, top, _, bottom = found[newest]
    header_bottom = item("settings_button")[3]
    screenshot("05-long-refused-query")
    if top <= header_bottom or bottom - top > 150:
        raise Failure(f"the long query's toast spans {top}..{bottom}, the header's buttons end at {header_bottom}")
    clear_box()


def paste(text):
    """`text` put on the clipboard and pasted into the focused query box
    with Ctrl+V; pasted again when the press was lost (the box stays
    empty)."""
    subprocess.run(["xclip", "-selection", "clipboard"], input=text.encode(), check=True)
    for _ in range(4):
        key("ctrl+v")
        try:
            wait_for(lambda: "clear_query" in items(), "the pasted query", timeout=3)
            return
        except Failure:
            log("a paste changed nothing; pasted again")
    raise Failure("the paste never reached the query box")


def search_pasted(text, done):
    for _ in range(3):
        clear_box()
        focus_query_box()
        paste(text)
        key("Return")
        try:
            wait_for(done, f"the search for the pasted {text[:20]!r}…", timeout=15)
            return
        except Failure:
            log("the pasted search did not start; pasted again")
    raise Failure("the pasted search never started")


def check_long_history_entry():
    """A 5,000-character query in the history: the popup stays inside the
    window, every entry shows its text in a bar within it, and the title is
    drawn once (the history button's tooltip does not repeat it)."""
    long_query = "x" * 5000
    search_pasted(long_query, lambda: searches_logged_prefix(long_query[:50]))
    time.sleep(0.5)
    # The pointer over the closed popup's button shows its tooltip.
    x0, y0, x1, y1 = item("history_button")
    xdotool("mousemove", h.WIN_X + int((x0 + x1) / 2), h.WIN_Y + int((y0 + y1) / 2))
    # A motion right after other input may not reach the window; small
    # steps do.
    for step in (2, -2):
        time.sleep(0.2)
        xdotool("mousemove_relative", "--", step, 0)
    wait_for(lambda: "history_tip" in items(), "the history button's tooltip", timeout=5)
    click("history_button")
    item("history_title")
    time.sleep(0.5)
    screenshot("05-long-history")
    found = items()
    if "history_tip" in found:
        raise Failure("the history button's tooltip repeats the popup's title")
    px0, py0, px1, py1 = found["history_popup"]
    if px0 < 0 or py0 < 0 or px1 > 1280 or py1 > 800:
        raise Failure(f"the history popup reaches outside the window: {found['history_popup']}")
    entries = [box for name, box in found.items() if name.startswith("history:")]
    if len(entries) < 2:
        raise Failure(f"{len(entries)} history entries shown")
    for x0, y0, x1, y1 in entries:
        if x0 < px0 or x1 > px1 or x1 - x0 < 200:
            raise Failure(f"a history entry lies outside the popup or is cut short: {(x0, y0, x1, y1)}")
    # The long entry and a short one both show their text (the dark
    # theme's text colour) in their bars.
    shot = screenshot()
    for name in ("history:0", "history:1"):
        if shot.count(TEXT_DARK, *found[name], tolerance=70) < 10:
            raise Failure(f"{name} shows no text")
    click("history_button")
    wait_for(lambda: "history_popup" not in items(), "the history popup to close", timeout=5)


def searches_logged_prefix(prefix):
    return any(f"with query: '{prefix}" in line for line in h.log_lines())


EMOJI_QUERY = "🎉 glimmerstone"
TEXT_DARK = (0xE2, 0xE8, 0xF0)


def check_characters_above_u10000():
    """An emoji typed or pasted into the query box is searched as it was
    typed: the query with it finds the document holding both words, which
    the query without it finds too."""
    search("glimmerstone")
    wait_named("results_count:", "2", "the two documents with glimmerstone")
    for how in ("typed", "pasted"):
        search("nothingmatcheshere")
        wait_named("total_hits:", "0", "an empty list between the searches")
        if how == "typed":
            search(EMOJI_QUERY)
        else:
            search_pasted(EMOJI_QUERY, lambda: h.searches_logged(EMOJI_QUERY) >= 2)
        wait_named("total_hits:", "1", f"the one hit of the {how} emoji query")
    screenshot("05-emoji-query")
    clear_box()


def check_name_that_is_not_utf8():
    """A hit whose file name is not UTF-8 (shown with U+FFFD) is opened and
    shown in its folder by its real bytes."""
    expected = "file://" + urllib.parse.quote(os.fsencode(DOCS) + b"/caf\xe9.txt")
    search("opaline")
    wait_named("results_count:", "1", "the hit of the odd name")
    press_until(lambda: key("Down"), "selected:", "0", "the odd name selected")
    item("open_file")
    before = len(records("xdg-open"))
    key("Return")
    wait_for(lambda: len(records("xdg-open")) > before, "the launcher's call for the odd name", timeout=10)
    if records("xdg-open")[-1] != [expected]:
        raise Failure(f"the odd name was handed over as {records('xdg-open')[-1]}, not {expected}")
    before = len(records("xdg-open"))
    click("open_file")
    wait_for(lambda: len(records("xdg-open")) > before, "Open File's call for the odd name", timeout=10)
    if records("xdg-open")[-1] != [expected]:
        raise Failure(f"Open File handed over {records('xdg-open')[-1]}, not {expected}")
    before = len(records("dbus-send"))
    click("open_folder")
    wait_for(lambda: len(records("dbus-send")) > before, "the file manager's call for the odd name", timeout=10)
    if f"array:string:{expected}" not in records("dbus-send")[-1]:
        raise Failure(f"the file manager was asked for {records('dbus-send')[-1]}, not {expected}")
    check_export_of_a_name_that_is_not_utf8(expected)


def export_list(kind, target, toast):
    """Exports the list as `kind` ("txt" or "csv") to `target` through the
    save dialog, and waits for the file and the toast `toast`."""
    SAVE.write_text(str(target))
    click("export_button")
    click(f"export_{kind}")
    wait_for(target.exists, f"the {kind} export to {target.name}", timeout=10)
    wait_toast_text(toast)


def check_export_of_a_name_that_is_not_utf8(uri):
    """The list of that one hit exported: the Path cell and line are the
    file's URI, whose escapes decode to the bytes of its path (the shown
    name, with U+FFFD, names no file); the files stay UTF-8."""
    real = os.fsencode(DOCS) + b"/caf\xe9.txt"
    if urllib.parse.unquote_to_bytes(uri[len("file://"):]) != real or not os.path.exists(real):
        raise Failure(f"the expected URI {uri} does not name the file")
    for kind in ("txt", "csv"):
        target = WORK / f"odd-name.{kind}"
        export_list(kind, target, f"Exported 1 results to {target}")
    csv = (WORK / "odd-name.csv").read_bytes()
    header = b"\xef\xbb\xbf#,Filename,File type,Path,Size,Relevance(%),score,Snippet\n"
    row = f"1,caf\ufffd.txt,text,{uri},13 B,100%,".encode()
    if not csv.startswith(header + row):
        raise Failure(f"unexpected CSV of the odd name: {csv!r}, not starting {header + row!r}")
    txt = (WORK / "odd-name.txt").read_bytes()
    lines = txt.split(b"\n")
    for line in (b"Filename: caf\xef\xbf\xbd.txt", f"Path: {uri}".encode()):
        if line not in lines:
            raise Failure(f"the TXT export lacks the line {line!r}: {txt!r}")
    for name, data in (("CSV", csv), ("TXT", txt)):
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as error:
            raise Failure(f"the {name} export is not UTF-8: {error}")


def move_pointer(seconds):
    """Moves the pointer to and fro over the results panel (a frame per
    move); the period's start and end."""
    started = time.time()
    step = 0
    while time.time() - started < seconds:
        xdotool("mousemove", h.WIN_X + 400 + (step % 40) * 5, h.WIN_Y + 450)
        step += 1
        time.sleep(0.01)
    return started, time.time()


periods = {}

if __name__ == "__main__":
    h.main(main, quiet_log_lines=("Rendering result card", "当前搜索结果数量", "Parsing text file", "Indexed: ",
                                  "with query: 'xxxxx"))
