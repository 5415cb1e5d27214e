#!/usr/bin/env python3
"""Closes the real main window in the middle of a build, and starts a
second copy of the program on the same data folder meanwhile.

    close_window_test.py <program built with the smoke-test hooks> <work folder>

Run by window_test_run.sh inside xvfb-run (window_harness.py says with
what), under the usual umask 022. The interface language is English
(saved UI settings). In order:

  - a large folder is added, and while its job card shows the build's
    progress a second copy of the program is started: it shows its message
    box in English (through the desktop's dialog program, as the window
    shell does where there is one) and ends with status 2 without a crash
    report; the first goes on building, and the registry is as it was;
  - SIGTERM (the session's end; the window's close ends the same way)
    arrives while the build runs: the program ends with status 0, without a
    crash report, within a few seconds (the time is printed);
  - the next start takes the build up and ends it: the index holds every
    file;
  - a second copy started meanwhile whose message box is still up gets
    SIGTERM, SIGINT or SIGHUP: its box is closed and it ends with status 2;
  - nothing under the data folder, the settings folder or the log folder
    (made 0755 before the first start) is open to the group or others.
"""
import json
import os
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import window_harness as h  # noqa: E402
from window_harness import (  # noqa: E402
    DATA, PROGRAM, RECORDS, RUN, WORK, Failure, built_registry, click, items, log, registry, wait_for)

FILES = 4000
SETTINGS = WORK / "home" / ".config" / "Nimbat-AI"
IN_USE_TITLE = "Nimbat-AI is already running"


def make_folder():
    return h.write_notes(WORK / "notes", FILES, 4)


def english_settings():
    SETTINGS.mkdir(parents=True, exist_ok=True)
    (SETTINGS / "app.json").write_text(json.dumps({
        "app_settings": '(theme:Light,page_size:200,log_level:"info",lang:En,filename_only:false,'
                        'detail_view:Snippets)'}))


def job_progress():
    """Whether a job card's bar shows some progress."""
    return any(name.startswith("job_bar:") and box[2] - box[0] >= 1 for name, box in items().items())


def second_copy_refused():
    """A second start on the data folder: it says so in its message box
    (shown through the desktop's dialog program, stood in for here) and
    ends; the first one's build is still running and untouched."""
    before = (DATA / "indexes.json").read_text()
    zenity = RECORDS / "zenity"
    seen = len(zenity.read_text()) if zenity.exists() else 0
    second = subprocess.Popen([str(PROGRAM)], cwd=RUN, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        second.wait(30)
    except subprocess.TimeoutExpired:
        second.kill()
        second.wait()
        raise Failure("the second copy did not end") from None
    if second.returncode != 2:
        raise Failure(f"the second copy ended with status {second.returncode}")
    # Its arguments, one a line (the text's own lines among them).
    box = zenity.read_text()[seen:] if zenity.exists() else ""
    text = f"Nimbat-AI is already open and using the data folder:\n{DATA}\n\nSwitch to the window that is open."
    if f"--title\n{IN_USE_TITLE}\n--text\n{text}\n" not in box:
        raise Failure(f"the second copy's message box: {box!r}")
    if (RUN / "logs" / "crash.log").exists():
        raise Failure("the second copy wrote a crash report")
    if (DATA / "indexes.json").read_text() != before:
        raise Failure("the second copy changed the registry")
    if not any(name.startswith("job:") for name in items()):
        raise Failure("the first copy's build is no longer running")


def second_copy_ends_at_close_signals():
    """A second start whose message box is still up when SIGTERM, SIGINT or
    SIGHUP comes (the session ending, Ctrl+C, its terminal gone): the box
    is closed and the copy ends with status 2, as after the box, without a
    crash report."""
    hold = WORK / "hold-dialog"
    dialog_pid = WORK / "dialog.pid"
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        hold.touch()
        dialog_pid.unlink(missing_ok=True)
        second = subprocess.Popen([str(PROGRAM)], cwd=RUN, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dialog = None
        try:
            wait_for(dialog_pid.exists, f"the second copy's message box (before {sig.name})", timeout=120, step=0.05)
            dialog = int(dialog_pid.read_text())
            second.send_signal(sig)
            try:
                second.wait(120)
            except subprocess.TimeoutExpired:
                raise Failure(f"the second copy did not end at {sig.name}") from None
            if second.returncode != 2:
                raise Failure(f"the second copy ended at {sig.name} with status {second.returncode}")
            try:
                os.kill(dialog, 0)
            except ProcessLookupError:
                pass
            else:
                raise Failure(f"the second copy's message box stayed up after {sig.name}")
            if (RUN / "logs" / "crash.log").exists():
                raise Failure(f"the second copy wrote a crash report at {sig.name}")
        finally:
            hold.unlink(missing_ok=True)
            if second.poll() is None:
                second.kill()
                second.wait()
            if dialog is not None:
                try:
                    os.kill(dialog, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def open_to_others(root):
    out = []
    for path in [root, *root.rglob("*")]:
        mode = path.lstat().st_mode
        if not stat.S_ISLNK(mode) and mode & 0o077:
            out.append(f"{path} {oct(mode & 0o777)}")
    return out


def test():
    folder = make_folder()
    english_settings()
    # A log folder that was there before the program, open to others as the
    # umask made it: the program makes it its user's alone.
    (RUN / "logs").mkdir(mode=0o755)
    closing = {}

    def build_then_close():
        h.attach_window()
        h.PICK.write_text(str(folder))
        click("add_folder")
        wait_for(job_progress, "the build's progress", timeout=60, step=0.02)
        second_copy_refused()
        if built_registry():
            raise Failure("the build ended before the close: too quick to test")
        closing["sent"] = time.monotonic()
    # Each file's extraction waits a little: the build lasts long enough for
    # the second start and the close to come in the middle of it.
    slow = {"NIMBAT_SMOKE_EXTRACT_DELAY_US": "8000"}
    h.run_program(build_then_close, env=slow)
    log(f"closed in the middle of the build: the program ended {time.monotonic() - closing['sent']:.2f} s "
        f"after the scenario (SIGTERM sent, ended, checked)")
    if built_registry():
        raise Failure("the build ended before the close: too quick to test")
    index_id = next(iter(registry()))
    if (DATA / "indices" / index_id / "manifest.json").exists():
        raise Failure("a build cut short left a manifest")

    def resumed():
        h.attach_window()
        wait_for(lambda: built_registry(), "the resumed build's end", timeout=600, step=0.2)
        wait_for(lambda: not any(name.startswith("job:") for name in items()), "the job to end", timeout=60)
    h.run_program(resumed)
    count = built_registry()[index_id]["file_count"]
    if count != FILES:
        raise Failure(f"the resumed build indexed {count} files, not {FILES}")

    def second_copies():
        h.attach_window()
        second_copy_ends_at_close_signals()
    h.run_program(second_copies)

    left_open = open_to_others(DATA) + open_to_others(SETTINGS) + open_to_others(RUN / "logs")
    if left_open:
        raise Failure("open to others:\n" + "\n".join(left_open))


if __name__ == "__main__":
    h.main(test, quiet_log_lines=("Parsing text file", "Indexed: "))
