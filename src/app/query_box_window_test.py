#!/usr/bin/env python3
"""Types into the query box of the real main window right after a Rebuild
click, on a quiet and on a busy machine, and closes the history popup.

    query_box_window_test.py <program built with the smoke-test hooks> <work folder>

Run by window_test_run.sh inside xvfb-run (window_harness.py says with
what). Keys are sent once each, at typing speed: none may be lost, none
may come late. In order, first as things are, then with busy loops keeping
every core of the machine busy (the frames then fall behind the keys):

  - Rebuild clicked, Ctrl+F, a word typed at 30 ms a key: the box holds the
    word; Escape then empties the focused box;
  - Rebuild clicked, Ctrl+F, Escape, Ctrl+F, a word, Enter: the word, and
    only the word, is searched for and stays in the box (no word of an
    earlier round is glued to it);
  - the history popup open, a click outside it, on a result card: the popup
    closes, the card is not selected, no entry runs and the query stays;
    the same when the pointer goes on over an entry right after the click;
  - Escape closes the popup and leaves the query as it is.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import window_harness as h  # noqa: E402
from window_harness import (  # noqa: E402
    WORK, Failure, click, item, items, log, named, searches_logged, wait_for, wait_named, xdotool)

FILES = 1500


def wait_box(text, what):
    wait_named("query_text:", text, what, timeout=60)


def wait_jobs_end():
    wait_for(lambda: not any(name.startswith("job:") for name in items()), "the rebuild to end", timeout=180)


def sync():
    """Ctrl+F, and its effect awaited: what came before it has been taken
    by a frame."""
    xdotool("key", "ctrl+f")
    item("query_box_focused", timeout=60)


def rebuild_then_type(index_id, word):
    click(f"rebuild:{index_id}", settle=False)
    xdotool("key", "ctrl+f")
    xdotool("type", "--delay", "30", word)
    wait_box(word, f"every key of {word!r} in the box")
    xdotool("key", "Escape")
    wait_box("", "the box emptied by Escape")
    wait_jobs_end()


def rebuild_then_search(index_id, word):
    before = searches_logged(word)
    click(f"rebuild:{index_id}", settle=False)
    xdotool("key", "ctrl+f", "Escape", "ctrl+f")
    xdotool("type", "--delay", "30", word)
    xdotool("key", "Return")
    wait_for(lambda: searches_logged(word) > before, f"the search for {word!r}", timeout=60)
    wait_box(word, f"{word!r} left in the box")
    wait_jobs_end()


def centre(box):
    x0, y0, x1, y1 = box
    return h.WIN_X + int((x0 + x1) / 2), h.WIN_Y + int((y0 + y1) / 2)


def click_outside_history(query, then_onto_entry):
    """Opens the popup and clicks a result card outside it (going on over
    an entry at once when `then_onto_entry`)."""
    click("history_button")
    item("history:1")
    found = items()
    px0, py0, px1, py1 = found["history_popup"]
    card = found["result:0"]
    if card[2] > px0 and card[0] < px1 and card[3] > py0 and card[1] < py1:
        raise Failure(f"the result card {card} lies under the popup {found['history_popup']}")
    command = ["mousemove", *centre(card), "click", "1"]
    if then_onto_entry:
        command += ["mousemove", *centre(found["history:1"])]
    xdotool(*command)
    wait_for(lambda: "history_popup" not in items(), "the popup closed by the click outside", timeout=60)
    sync()
    now = items()
    if named("query_text:") != query:
        raise Failure(f"the click outside the popup changed the query {query!r} to {named('query_text:')!r}")
    if any(name.startswith("selected:") for name in now):
        raise Failure("the click outside the popup selected the result card under it")


def history_and_escape(query):
    for then_onto_entry in (False, True):
        click_outside_history(query, then_onto_entry)
    click("history_button")
    item("history_popup")
    xdotool("key", "Escape")
    wait_for(lambda: "history_popup" not in items(), "the popup closed by Escape", timeout=60)
    if named("query_text:") != query:
        raise Failure(f"Escape on the popup changed the query to {named('query_text:')!r}")


def scenario():
    h.attach_window()
    item("query_box")
    h.add_folder(h.write_notes(WORK / "notes", FILES, 4))
    index_id = next(iter(h.registry()))
    typed = ["gamma", "omega"]
    searched = ["delta", "echo", "golf", "hotel", "kilo", "lima"]

    for word in typed:
        rebuild_then_type(index_id, word)
    for word in searched[:2]:
        rebuild_then_search(index_id, word)
    history_and_escape(searched[1])
    log("quiet machine: every key reached the box, the popup closed as asked")

    # The box holds the last query, and a focus keeps what a box holds.
    sync()
    xdotool("key", "Escape")
    wait_box("", "the box emptied by Escape")

    with h.busy_machine():
        for word in typed[1:] + typed[:1]:
            rebuild_then_type(index_id, word)
        for word in searched[2:]:
            rebuild_then_search(index_id, word)
        history_and_escape(searched[-1])
    log("busy machine: every key reached the box, the popup closed as asked")

    queries = {line.split("with query: '", 1)[1].rsplit("'", 1)[0] for line in h.log_lines() if "with query: '" in line}
    if not queries <= set(searched):
        raise Failure(f"queries nobody typed were searched for: {sorted(queries - set(searched))}")


def main():
    h.run_program(scenario)


if __name__ == "__main__":
    h.main(main, quiet_log_lines=("Rendering result card", "当前搜索结果数量", "Parsing text file", "Indexed: "))
