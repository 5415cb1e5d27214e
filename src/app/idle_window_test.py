#!/usr/bin/env python3
"""Checks that the real main window moves by itself while nobody touches it,
and draws nothing while nothing on it moves.

    idle_window_test.py <program built with the smoke-test hooks> <work folder>

Run by window_test_run.sh inside xvfb-run (window_harness.py says with
what). The window runs a frame only for input, a worker's message or
something moving, and presents only a picture that changed; these checks
make sure nothing that moves waits for input to do so. After the one click
that adds a folder, no input reaches the window until the end:

  - the job card's progress bar grows while the folder is indexed (each
    width as the program reports its bar after a frame);
  - the toasts' cards leave by themselves once their time is up, from the
    program's report and then from the screen;
  - the job card of a rebuild held up (its manifest is a pipe nobody writes
    yet) keeps its spinner turning;
  - once all that is over, the window presents no frame for a while (its
    record of frames says which it presented).
"""
import os
import sys
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import window_harness as h  # noqa: E402
from window_harness import (  # noqa: E402
    DATA, FRAMES, WORK, Failure, built_registry, click, item, items, log, registry, screenshot, wait_for)

FILES = 5000
QUIET_SECONDS = 2.0


def region(shot, box):
    """A checksum of the pixels of `box` in a screenshot."""
    x0, y0, x1, y1 = (int(v) for v in box)
    rows = (bytes(shot.rgb[(y * shot.width + x0) * 3:(y * shot.width + x1) * 3]) for y in range(y0, y1))
    return zlib.crc32(b"".join(rows))


def make_folder():
    """Files enough for the build to take a good many animation steps:
    some 4 KB each, which an optimised build indexes at a few thousand a
    second."""
    return h.write_notes(WORK / "notes", FILES, 16)


def build_without_input(folder):
    """Adds the folder with one click, then only watches, through the
    report the program writes after each frame (read every few milliseconds
    and nothing else meanwhile: a screenshot takes long enough to miss a
    quick build's steps, and on a loaded machine a toast's whole life): the
    bar's widths until the index is registered, then the toasts' cards
    until they have left, then the toasts' corner on the screen.

    Each wait is for the change itself, with a safety limit far beyond what
    a loaded machine takes: cards that wait for input would never leave,
    whereas on a busy machine they only leave later."""
    h.PICK.write_text(str(folder))
    click("add_folder")
    widths = set()
    success = {}

    def look():
        reported = items()
        for name, box in reported.items():
            if name.startswith("job_bar:") and box[2] - box[0] >= 1:
                widths.add(round(box[2] - box[0], 1))
        if "seen" not in success and any(name.startswith("toast:success:") for name in reported):
            success["seen"] = time.monotonic()
        return reported

    def built():
        look()
        return built_registry() or None
    wait_for(built, "the folder's index", timeout=300, step=0.005, progress=lambda: len(widths))
    if len(widths) < 2:
        raise Failure(f"the job card's progress did not move without input: widths {sorted(widths)}")

    # The success toast of the build's end (and the info toast of its start,
    # if it is still there) leave by themselves.
    def toasts_left():
        reported = look()
        return "seen" in success and not any(name.startswith("toast:") for name in reported)
    try:
        wait_for(toasts_left, "the toasts to leave without input", timeout=120, step=0.005)
    except Failure:
        if "seen" not in success:
            raise Failure("the success toast of the build's end was never drawn") from None
        raise
    log(f"job bar widths seen: {len(widths)}; the toasts left {time.monotonic() - success['seen']:.1f} s after "
        f"the success toast came")
    h.wait_toasts_gone()


def spinner_turns_without_input():
    """A rebuild held up reading its manifest (a pipe written only at the
    end): its job card stays, and its spinner turns."""
    index_id = next(iter(registry()))
    manifest = DATA / "indices" / index_id / "manifest.json"
    manifest.unlink()
    os.mkfifo(manifest)
    click(f"rebuild:{index_id}")
    job = item("job:0", timeout=120)
    time.sleep(0.3)
    # The spinner sits at the left of the card's first row. The rebuild is
    # held until the pipe is written: the spinner has all the time a loaded
    # machine needs for three screenshots.
    spinner = (job[0], job[1], job[0] + 40, job[1] + 30)
    pictures = set()
    wait_for(lambda: pictures.add(region(screenshot(), spinner)) or len(pictures) >= 3 or None,
             "the spinner of a job card held up to turn", timeout=120, step=0.1)
    with open(manifest, "w") as pipe:
        pipe.write("{}")
    wait_for(lambda: not any(name.startswith("job:") for name in items()), "the rebuild to end", timeout=120)
    h.wait_toasts_gone()


def test():
    folder = make_folder()
    quiet = {}

    def scenario():
        h.attach_window()
        item("add_folder")
        build_without_input(folder)
        spinner_turns_without_input()
        # Nothing moves any more: a while without a presented frame.
        time.sleep(0.5)
        quiet["began"] = time.time()
        time.sleep(QUIET_SECONDS)
        quiet["ended"] = time.time()
        screenshot("quiet")
    # Each file's extraction waits a little, so the build lasts long enough
    # for the bar to be seen moving however fast the machine is.
    h.run_program(scenario, env={"NIMBAT_SMOKE_EXTRACT_DELAY_US": "1500"})

    lines = FRAMES.read_text().splitlines()
    start = float(lines[0].split()[1])
    presented = [float(f[0]) for f in (line.split() for line in lines[1:]) if f[3] == "1"]
    during = [t for t in presented if quiet["began"] <= start + t <= quiet["ended"]]
    if during:
        raise Failure(f"{len(during)} frames presented while nothing on the window moved")


if __name__ == "__main__":
    h.main(test, quiet_log_lines=("Parsing text file", "Indexed: "))
