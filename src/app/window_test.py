#!/usr/bin/env python3
"""Drives the real main window under a virtual X server, as a user would.

    window_test.py <program built with the smoke-test hooks> <work folder>

Run by window_test_run.sh inside xvfb-run (window_harness.py says with
what). Clicks go through xdotool to the items the program names in its item
report; screenshots are taken with xwd, kept as PNG files in <work>/shots
and checked pixel by pixel.

What it checks, in order: the icons of the history and settings buttons
are drawn from the symbol font; adding a folder shows the info toast, the
job card with progress, then the success toast and the index card; an
empty folder gives the warning toast; Rebuild twice gives the busy warning;
Delete asks, then removes the index folder and the card; a new file in an
indexed folder starts a quiet update 1.2 s later; the theme toggle changes
the background; the language choice changes the window title. A folder
of thousands of folders is added: frames go on being drawn while its
watcher walks the tree (after the build has ended), and a change at the
bottom of the tree is seen. At the end it prints the frame times measured
while the large folder was indexed and while the tree was walked, during
which the pointer keeps moving over the window, so that frames are drawn at
the rate of input as well as of the repaint timer.

The large folder holds generated notes, or, when NIMBAT_WINDOW_TEST_CORPUS
names a folder, copies of its files (at most NIMBAT_WINDOW_TEST_CORPUS_FILES
of them, by name), for measuring the frame times on real texts.
"""
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import window_harness as h  # noqa: E402
from window_harness import (  # noqa: E402
    ACCENT_LIGHT, DANGER_LIGHT, DATA, PAGE_DARK, PAGE_LIGHT, RAISED_DARK, RAISED_LIGHT, RUN, SHOTS, WORK, Failure,
    built_registry, click, item, items, log, records, registry, screenshot, toast_colours, wait_for, wait_toast,
    wait_toasts_gone, xdotool)

LARGE_FILES = 5000
# The deep folder: 40 × 40 × 5 folders and a chain 150 deep.
DEEP_WIDE = 40
DEEP_CHAIN = 150
DEEP_FOLDERS = DEEP_WIDE + DEEP_WIDE * DEEP_WIDE + DEEP_WIDE * DEEP_WIDE * 5 + 1 + DEEP_CHAIN


def jobs_running():
    return any(name.startswith("job:") for name in items())


def pick(folder):
    h.PICK.write_text(str(folder) if folder else "")


# ---- the scenario ----

def make_folders():
    global LARGE_FILES
    large = WORK / "large"
    large.mkdir()
    corpus = os.environ.get("NIMBAT_WINDOW_TEST_CORPUS")
    if corpus:
        limit = int(os.environ.get("NIMBAT_WINDOW_TEST_CORPUS_FILES", "0")) or None
        names = sorted(p for p in Path(corpus).iterdir() if p.is_file() and p.suffix == ".txt")[:limit]
        for path in names:
            shutil.copyfile(path, large / path.name)
        LARGE_FILES = len(names)
    else:
        h.write_notes(large, LARGE_FILES, 8)
    (WORK / "empty").mkdir()
    return large, WORK / "empty"


class PointerMover:
    """Keeps the pointer moving over the empty search page until stopped: a
    process of its own, so that the checks' work never holds it up."""

    def __enter__(self):
        x, y = h.WIN_X + 600, h.WIN_Y + 300
        loop = f"while :; do for d in 0 50 100 150 200 150 100 50; do " \
               f"xdotool mousemove $(({x} + d)) {y}; sleep 0.01; done; done"
        self.process = subprocess.Popen(["bash", "-c", loop], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        return self

    def __exit__(self, *exc):
        os.killpg(self.process.pid, signal.SIGTERM)
        self.process.wait()


def main():
    large, empty = make_folders()
    pick(None)
    # Each file's extraction waits a little, so the job card's progress is
    # seen however fast the machine builds.
    h.run_program(lambda: run_scenario(large, empty), env={"NIMBAT_SMOKE_EXTRACT_DELAY_US": "1500"})
    if records("zenity") != [["--file-selection", "--directory"]] * 3:
        raise Failure(f"unexpected picker calls: {records('zenity')}")
    h.report_frame_times({f"the build of {LARGE_FILES} files": (build_started, build_finished),
                          f"the watch of {DEEP_FOLDERS} folders": registration})


def run_scenario(large, empty):
    window = h.attach_window()
    item("add_folder")
    time.sleep(0.5)
    shot = screenshot("01-start")
    if shot.pixel(800, 400) != PAGE_LIGHT or shot.pixel(640, 5) != RAISED_LIGHT:
        raise Failure(f"light theme expected: page {shot.pixel(800, 400)}, header {shot.pixel(640, 5)}")
    # The Add Folder Index button is filled with the accent.
    if shot.count(ACCENT_LIGHT, *item("add_folder"), tolerance=0) < 2000:
        raise Failure("the Add Folder Index button is not in the accent colour")
    # The clock of the history button (an emoji above U+FFFF) and the gear
    # of the settings button (a symbol the CJK font lacks) come from the
    # symbol font: round glyphs about an em wide, not the narrow "?" drawn
    # for a character without a glyph.
    for name, size in (("history_button", 14), ("settings_button", 13)):
        ink = shot.ink_box(*item(name), inset=3)
        if not ink or ink[2] - ink[0] < 0.5 * size or ink[2] - ink[0] < 0.75 * (ink[3] - ink[1]):
            raise Failure(f"the icon of {name} is not drawn from the symbol font: ink box {ink}")

    # Adding a large folder: info toast, job card with progress, success
    # toast and index card.
    pick(large)
    global build_started
    build_started = time.time()
    click("add_folder")
    with PointerMover():
        build_large()
    run_scenario_after_build(window, large, empty)


def build_large():
    """The large folder's build: the info toast and the job card with
    progress, looked for together (a quick build may be over before the
    toast has gone), then the index. Progress is the filled part of the job
    card's bar as the program reports it, read every few milliseconds, so
    that a build of a fraction of a second is seen all the same; a
    screenshot of it is kept."""
    seen = {}

    def both():
        if "progress" not in seen:
            bars = [box for name, box in items().items() if name.startswith("job_bar:") and box[2] - box[0] >= 1]
            if bars:
                seen["progress"] = screenshot()
        # The card is looked for by name: a quick build's success toast
        # pushes it down out of the first card's place.
        if "info" not in seen and any(name.startswith("toast:info:") for name in items()):
            seen["info"] = screenshot()
        return len(seen) == 2 or None
    try:
        wait_for(both, "the info toast and the job card with progress", timeout=60, step=0.005)
    except Failure as failure:
        raise Failure(f"{failure}: saw {sorted(seen) or 'neither'}") from None
    finally:
        for what, name in (("info", "02-info-toast"), ("progress", "03-job-progress")):
            if what in seen:
                seen[what].save_png(SHOTS / f"{name}.png")
    wait_for(lambda: len(built_registry()) == 1, "the large folder's index", timeout=600, step=0.2)
    global build_finished
    build_finished = time.time()


def run_scenario_after_build(window, large, empty):
    large_id = next(iter(registry()))
    if registry()[large_id]["file_count"] != LARGE_FILES:
        raise Failure(f"file count {registry()[large_id]['file_count']}")
    wait_toast("success", "04-success-toast")
    item(f"card:{large_id}")
    if jobs_running():
        time.sleep(0.3)
    log(f"built {LARGE_FILES} files in {build_finished - build_started:.1f} s")

    # An empty folder: the warning toast.
    wait_toasts_gone()
    pick(empty)
    click("add_folder")
    wait_for(lambda: len(built_registry()) == 2, "the empty folder's index", timeout=60)
    empty_id = next(k for k in registry() if k != large_id)
    if registry()[empty_id]["file_count"] != 0:
        raise Failure("the empty folder's index has files")
    wait_toast("warning", "05-warning-empty")
    item(f"card:{empty_id}")

    # Rebuild twice while the first rebuild runs: the busy warning. In the
    # manifest's place a pipe: the rebuild waits reading it until it is
    # written below, however quick the build, so the second click finds it
    # running. What it then reads is no manifest, and the index is built
    # anew (the folder itself stays unchanged: no watcher report interferes).
    wait_toasts_gone()
    manifest = DATA / "indices" / large_id / "manifest.json"
    manifest.unlink()
    os.mkfifo(manifest)
    # The toasts' kinds as the program reports its cards, read every few
    # milliseconds: the rebuild's info toast may be gone before a loaded
    # machine's screenshot would show it.
    seen = set()

    def note_toasts():
        seen.update(name.split(":")[1] for name in items() if name.startswith("toast:"))
        return seen

    click(f"rebuild:{large_id}")
    # The second click once the rebuild's job card shows, which moves the
    # index cards down.
    def rebuild_running():
        note_toasts()
        return jobs_running()
    wait_for(rebuild_running, "the rebuild's job card", timeout=60, step=0.005)
    click(f"rebuild:{large_id}", settle=False)
    wait_for(lambda: {"info", "warning"} <= note_toasts(), "the rebuild and busy toasts", timeout=60, step=0.005)
    screenshot("06-rebuild-busy")
    with open(manifest, "w") as pipe:
        pipe.write("{}")
    wait_for(lambda: not jobs_running(), "the rebuild to end", timeout=300, step=0.2)
    if not manifest.is_file() or registry()[large_id]["file_count"] != LARGE_FILES:
        raise Failure("the rebuild did not index the folder anew")

    # Delete the empty folder's index: asked, then removed.
    wait_toasts_gone()
    index_dir = DATA / "indices" / empty_id
    if not index_dir.is_dir():
        raise Failure("the empty folder's index directory is missing")
    click(f"delete:{empty_id}")

    def confirm_drawn():
        # A window that has just opened is placed once its size is known:
        # its first report may be off.
        box = items().get("confirm_delete")
        shot = screenshot() if box else None
        return shot if shot and shot.count(DANGER_LIGHT, *box) >= 100 else None
    wait_for(confirm_drawn, "the confirm window's Delete button", timeout=10, step=0.1).save_png(
        SHOTS / "07-confirm-delete.png")
    click("confirm_delete")
    wait_for(lambda: empty_id not in registry(), "the registry without the deleted index")
    # The directory goes right after the registry is written, on the same
    # worker.
    wait_for(lambda: not index_dir.exists(), "the index directory to be removed", timeout=10)
    if not empty.is_dir():
        raise Failure("the indexed folder itself was removed")
    wait_for(lambda: f"card:{empty_id}" not in items() and "confirm_delete" not in items(), "the card to go")
    wait_toast("success", "08-deleted")

    # A new file in the large folder: a quiet update 1.2 s later.
    wait_toasts_gone()
    log_files = list((RUN / "logs").glob("nimbat.log.*"))
    written = time.time()
    (large / "added.txt").write_text("a new file appears\n")
    wait_for(lambda: registry()[large_id]["file_count"] == LARGE_FILES + 1, "the quiet update", timeout=60)
    lines = [line for f in (RUN / "logs").glob("nimbat.log.*") for line in f.read_text().splitlines()
             if f"检测到文件变化，自动更新索引: {large_id}" in line]
    if not lines:
        raise Failure(f"no watcher report in the log ({log_files})")
    reported = lines[-1][:23]  # local time, milliseconds
    reported_at = time.mktime(time.strptime(reported[:19], "%Y-%m-%d %H:%M:%S")) + float(reported[19:])
    delay = reported_at - written
    log(f"watcher report {delay:.2f} s after the file was written")
    if delay < 1.1:
        raise Failure(f"the update started {delay:.2f} s after the change, before the quiet period")
    shot = screenshot("09-after-quiet-update")
    if toast_colours(shot):
        raise Failure(f"a quiet update showed a toast: {toast_colours(shot)}")

    check_deep_tree_watch()

    # The theme toggle: the dark background.
    click("theme_toggle")
    shot = wait_for(lambda: (lambda s: s if s.pixel(800, 400) == PAGE_DARK else None)(screenshot()),
                    "the dark page", timeout=5)
    shot.save_png(SHOTS / "10-dark.png")
    if shot.pixel(640, 5) != RAISED_DARK:
        raise Failure(f"dark header expected, found {shot.pixel(640, 5)}")

    # The language choice in the settings window: the title.
    if xdotool("getwindowname", window) != "Nimbat-AI 文件索引与搜索系统":
        raise Failure(f"title {xdotool('getwindowname', window)}")
    click("settings_button")
    click("lang_en")
    wait_for(lambda: xdotool("getwindowname", window) == "Nimbat-AI File Index & Search System", "the English title",
             timeout=5)
    time.sleep(0.3)
    screenshot("11-english")


def log_time(line):
    """The wall-clock time of a log line (local time to the millisecond)."""
    stamp = line[:23]
    return time.mktime(time.strptime(stamp[:19], "%Y-%m-%d %H:%M:%S")) + float(stamp[19:])


def make_deep_tree():
    """DEEP_FOLDERS folders, one file at the top and none below; the
    deepest folder."""
    deep = WORK / "deep"
    for i in range(DEEP_WIDE):
        for j in range(DEEP_WIDE):
            for k in range(5):
                (deep / f"a{i}" / f"b{j}" / f"c{k}").mkdir(parents=True)
    deepest = deep / "chain"
    for i in range(DEEP_CHAIN):
        deepest /= f"d{i}"
    deepest.mkdir(parents=True)
    (deep / "top.txt").write_text("at the top\n")
    return deep, deepest


def check_deep_tree_watch():
    """The folder's watcher walks thousands of folders once its build has
    ended, off the UI thread: frames go on being drawn meanwhile (the
    period is reported, and a period without a frame fails), and once the
    walk is done a change at the bottom of the tree starts a quiet update."""
    global registration
    deep, deepest = make_deep_tree()
    wait_toasts_gone()
    count = len(registry()) + 1
    pick(deep)
    click("add_folder")
    with PointerMover():
        wait_for(lambda: len(registry()) == count, "the deep folder's index", timeout=120, step=0.2)
        deep_id = next(k for k, v in registry().items() if v["folder_path"] == str(deep))
        walked = f"目录监听登记完成: {deep}（{DEEP_FOLDERS} 个子文件夹）-> 索引 {deep_id}"
        done = "索引「deep」构建完成，共 1 个文件"
        wait_for(lambda: any(walked in line for line in h.log_lines()), "the end of the deep folder's walk",
                 timeout=120, step=0.2)
        time.sleep(0.3)
    lines = h.log_lines()
    began = log_time(next(line for line in lines if done in line and " toast " in line))
    ended = log_time(next(line for line in lines if walked in line))
    registration = (began, ended)
    log(f"the watch of {DEEP_FOLDERS} folders was in place {ended - began:.2f} s after the build's end")
    (deepest / "bottom.txt").write_text("at the bottom\n")
    wait_for(lambda: registry()[deep_id]["file_count"] == 2, "the quiet update of the deep folder", timeout=60)


build_started = 0.0
build_finished = 0.0
registration = (0.0, 0.0)

if __name__ == "__main__":
    h.main(main, quiet_log_lines=("Parsing text file", "Indexed: "))
