#!/usr/bin/env python3
"""Drives the real main window under a virtual X server, as a user would.

    window_test.py <program built with the smoke-test hooks> <work folder>

Run by window_test.sh inside xvfb-run, with stand-in `zenity`, `xdg-open`
and `dbus-send` first on PATH (they record their arguments; zenity prints
the folder named in <work>/pick.txt). Clicks go through xdotool to the
items the program names in its item report; screenshots are taken with
xwd, kept as PNG files in <work>/shots and checked pixel by pixel.

What it checks, in order: adding a folder shows the info toast, the job
card with progress, then the success toast and the index card; an empty
folder gives the warning toast; Rebuild twice gives the busy warning;
Delete asks, then removes the index folder and the card; a new file in an
indexed folder starts a quiet update 1.2 s later; the theme toggle changes
the background; the language choice changes the window title. At the end
it prints the frame times measured while the large folder was indexed,
during which the pointer keeps moving over the window, so that frames are
drawn at the rate of input as well as of the repaint timer.

The large folder holds generated notes, or, when NIMBAT_WINDOW_TEST_CORPUS
names a folder, copies of its files (at most NIMBAT_WINDOW_TEST_CORPUS_FILES
of them, by name), for measuring the frame times on real texts.
"""
import json
import os
import signal
import struct
import shutil
import subprocess
import sys
import time
import zlib
from pathlib import Path

PROGRAM = Path(sys.argv[1])
WORK = Path(sys.argv[2])
RUN = WORK / "run"
SHOTS = WORK / "shots"
ITEMS = WORK / "items.txt"
FRAMES = WORK / "frames.txt"
PICK = WORK / "pick.txt"
RECORDS = WORK / "records"
DATA = WORK / "home" / ".local" / "share" / "Korvane"
LARGE_FILES = 5000

# Light and dark theme colours the checks look for.
PAGE_LIGHT = (0xF5, 0xF7, 0xFA)
PAGE_DARK = (0x16, 0x18, 0x1E)
RAISED_LIGHT = (0xFF, 0xFF, 0xFF)
RAISED_DARK = (0x1F, 0x22, 0x2A)
ACCENT_LIGHT = (0x25, 0x63, 0xEB)
TOAST_LIGHT = {
    "info": (0x25, 0x63, 0xEB),
    "success": (0x04, 0x78, 0x57),
    "warning": (0xB4, 0x53, 0x09),
    "error": (0xB9, 0x1C, 0x1C),
}
DANGER_LIGHT = (0xB9, 0x1C, 0x1C)


class Failure(Exception):
    pass


def log(message):
    print(f"window test: {message}", flush=True)


def wait_for(condition, what, timeout=60.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(step)


def xdotool(*args):
    done = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"xdotool {' '.join(map(str, args))}: {done.stderr.strip()}")
    return done.stdout.strip()


# ---- screenshots ----

class Shot:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = (int(y) * self.width + int(x)) * 3
        return tuple(self.rgb[i:i + 3])

    def count(self, colour, x0, y0, x1, y1, tolerance=6):
        """Pixels of `colour` (each channel within `tolerance`) in the box."""
        found = 0
        x0, y0 = max(int(x0), 0), max(int(y0), 0)
        x1, y1 = min(int(x1), self.width), min(int(y1), self.height)
        r, g, b = colour
        rgb = self.rgb
        for y in range(y0, y1):
            row = y * self.width * 3
            for x in range(x0, x1):
                i = row + x * 3
                if abs(rgb[i] - r) <= tolerance and abs(rgb[i + 1] - g) <= tolerance and abs(rgb[i + 2] - b) <= tolerance:
                    found += 1
        return found

    def save_png(self, path):
        raw = bytearray()
        stride = self.width * 3
        for y in range(self.height):
            raw.append(0)
            raw += self.rgb[y * stride:(y + 1) * stride]

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b"")
        path.write_bytes(png)


def screenshot(name=None, width=1280, height=800):
    """The window's area of the screen."""
    data = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True).stdout
    fields = struct.unpack(">25I", data[:100])
    header_size, depth, bits_per_pixel, bytes_per_line = fields[0], fields[3], fields[11], fields[12]
    screen_w, screen_h, byte_order, ncolors = fields[4], fields[5], fields[7], fields[19]
    masks = fields[14:17]
    if bits_per_pixel not in (24, 32) or depth != 24:
        raise Failure(f"unexpected screen format: {depth} bits deep, {bits_per_pixel} per pixel")
    step = bits_per_pixel // 8
    offset = header_size + ncolors * 12
    if byte_order != 0 or masks != (0xFF0000, 0xFF00, 0xFF):
        raise Failure(f"unexpected pixel layout: byte order {byte_order}, masks {masks}")
    width, height = min(width, screen_w - WIN_X), min(height, screen_h - WIN_Y)
    offset += WIN_Y * bytes_per_line + WIN_X * step
    # Pixels are blue, green, red and, at 32 bits, an unused byte.
    bgrx = b"".join(data[offset + y * bytes_per_line:offset + y * bytes_per_line + width * step] for y in range(height))
    rgb = bytearray(width * height * 3)
    rgb[0::3] = bgrx[2::step]
    rgb[1::3] = bgrx[1::step]
    rgb[2::3] = bgrx[0::step]
    shot = Shot(width, height, rgb)
    if name:
        shot.save_png(SHOTS / f"{name}.png")
    return shot


# ---- the program's items and files ----

def items():
    out = {}
    try:
        text = ITEMS.read_text()
    except FileNotFoundError:
        return out
    for line in text.splitlines():
        name, *box = line.split(" ")
        out[name] = tuple(float(v) for v in box)
    return out


def item(name, timeout=30.0):
    return wait_for(lambda: items().get(name), f"the item {name}", timeout)


def click(name, settle=True, pause=0.25):
    """Clicks the item `name`, `pause` seconds after the pointer got there
    (a frame must see it hover first) and `pause` seconds before going on."""
    item(name)
    if settle:
        # A window that has just opened is placed once its size is known.
        time.sleep(0.3)
    x0, y0, x1, y1 = item(name)
    xdotool("mousemove", WIN_X + int((x0 + x1) / 2), WIN_Y + int((y0 + y1) / 2))
    time.sleep(pause)
    xdotool("click", "1")
    time.sleep(pause)


def registry():
    try:
        return json.loads((DATA / "indexes.json").read_text())
    except (FileNotFoundError, json.JSONDecodeError):
        return {}


def jobs_running():
    return any(name.startswith("job:") for name in items())


def toast_box():
    """Where toast cards appear: the bottom-right corner."""
    return (1280 - 20 - 340, 400, 1280 - 20, 800 - 20)


def toast_colours(shot):
    # The cards' left strip (accent bar and outline), wherever a card is
    # while it slides in: enough to tell the kinds apart, and quick.
    x0, y0, _, y1 = toast_box()
    return {kind for kind, colour in TOAST_LIGHT.items() if shot.count(colour, x0 - 2, y0, x0 + 60, y1) >= 20}


def wait_toasts_gone():
    def gone():
        shot = screenshot()
        box = toast_box()
        return shot.count(PAGE_LIGHT, *box, tolerance=0) == (box[2] - box[0]) * (box[3] - box[1])
    wait_for(gone, "the toasts to expire", timeout=15, step=0.5)


def wait_toast(kind, name, timeout=30.0):
    def seen():
        shot = screenshot()
        if kind in toast_colours(shot):
            shot.save_png(SHOTS / f"{name}.png")
            return shot
        return None
    return wait_for(seen, f"a {kind} toast", timeout, step=0.2)


def pick(folder):
    PICK.write_text(str(folder) if folder else "")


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
        words = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima".split()
        for i in range(LARGE_FILES):
            body = " ".join(words[(i + k) % len(words)] for k in range(40)) + f" file{i}\n"
            (large / f"note{i:05d}.txt").write_text(body * 8)
    (WORK / "empty").mkdir()
    return large, WORK / "empty"


class PointerMover:
    """Keeps the pointer moving over the empty search page until stopped: a
    process of its own, so that the checks' work never holds it up."""

    def __enter__(self):
        x, y = WIN_X + 600, WIN_Y + 300
        loop = f"while :; do for d in 0 50 100 150 200 150 100 50; do " \
               f"xdotool mousemove $(({x} + d)) {y}; sleep 0.01; done; done"
        self.process = subprocess.Popen(["bash", "-c", loop], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        return self

    def __exit__(self, *exc):
        os.killpg(self.process.pid, signal.SIGTERM)
        self.process.wait()


def main():
    SHOTS.mkdir(exist_ok=True)
    large, empty = make_folders()
    pick(None)

    env = dict(os.environ)
    env["NIMBAT_SMOKE_ITEM_REPORT"] = str(ITEMS)
    env["NIMBAT_SMOKE_FRAME_TIMES"] = str(FRAMES)
    stdout = open(WORK / "stdout.txt", "w")
    stderr = open(WORK / "stderr.txt", "w")
    program = subprocess.Popen([str(PROGRAM)], cwd=RUN, env=env, stdout=stdout, stderr=stderr)
    try:
        run_scenario(program, large, empty)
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
    picker_calls = (RECORDS / "zenity").read_text().splitlines()
    if picker_calls != ["--file-selection --directory"] * 2:
        raise Failure(f"unexpected picker calls: {picker_calls}")
    report_frame_times()


def run_scenario(program, large, empty):
    def find_window():
        found = subprocess.run(["xdotool", "search", "--name", "Nimbat-AI"], capture_output=True, text=True)
        return found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None
    window = wait_for(find_window, "the window")
    # Where the window is (the toolkit keeps the position it was opened at:
    # without a window manager, moving it would leave the pointer's window
    # coordinates off).
    global WIN_X, WIN_Y
    geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", window).splitlines())
    WIN_X, WIN_Y = int(geometry["X"]), int(geometry["Y"])
    # No window manager gives the focus; the toolkit reads the pointer only
    # while its window has it.
    xdotool("windowfocus", window)
    item("add_folder")
    time.sleep(0.5)
    shot = screenshot("01-start")
    if shot.pixel(800, 400) != PAGE_LIGHT or shot.pixel(640, 5) != RAISED_LIGHT:
        raise Failure(f"light theme expected: page {shot.pixel(800, 400)}, header {shot.pixel(640, 5)}")
    # The Add Folder Index button is filled with the accent.
    if shot.count(ACCENT_LIGHT, *item("add_folder"), tolerance=0) < 2000:
        raise Failure("the Add Folder Index button is not in the accent colour")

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
        if "info" not in seen:
            shot = screenshot()
            if "info" in toast_colours(shot):
                seen["info"] = shot
        return len(seen) == 2 or None
    try:
        wait_for(both, "the info toast and the job card with progress", timeout=60, step=0.005)
    except Failure as failure:
        raise Failure(f"{failure}: saw {sorted(seen) or 'neither'}") from None
    finally:
        for what, name in (("info", "02-info-toast"), ("progress", "03-job-progress")):
            if what in seen:
                seen[what].save_png(SHOTS / f"{name}.png")
    wait_for(lambda: len(registry()) == 1, "the large folder's index", timeout=600, step=0.2)
    global build_finished
    build_finished = time.time()


def run_scenario_after_build(window, large, empty):
    large_id = next(iter(registry()))
    if registry()[large_id]["file_count"] != LARGE_FILES:
        raise Failure(f"file count {registry()[large_id]['file_count']}")
    wait_toast("success", "04-success-toast", timeout=10)
    item(f"card:{large_id}")
    if jobs_running():
        time.sleep(0.3)
    log(f"built {LARGE_FILES} files in {build_finished - build_started:.1f} s")

    # An empty folder: the warning toast.
    wait_toasts_gone()
    pick(empty)
    click("add_folder")
    wait_for(lambda: len(registry()) == 2, "the empty folder's index", timeout=60)
    empty_id = next(k for k in registry() if k != large_id)
    if registry()[empty_id]["file_count"] != 0:
        raise Failure("the empty folder's index has files")
    wait_toast("warning", "05-warning-empty", timeout=10)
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
    click(f"rebuild:{large_id}")
    # The second click once the rebuild's job card shows, which moves the
    # index cards down.
    wait_for(jobs_running, "the rebuild's job card", timeout=10, step=0.02)
    click(f"rebuild:{large_id}", settle=False)
    seen = set()

    def both():
        shot = screenshot("06-rebuild-last")
        seen.update(toast_colours(shot))
        if {"info", "warning"} <= seen:
            shot.save_png(SHOTS / "06-rebuild-busy.png")
            return True
        return None
    wait_for(both, "the rebuild and busy toasts", timeout=10, step=0.1)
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
    if index_dir.exists():
        raise Failure("the index directory was not removed")
    if not empty.is_dir():
        raise Failure("the indexed folder itself was removed")
    wait_for(lambda: f"card:{empty_id}" not in items() and "confirm_delete" not in items(), "the card to go")
    wait_toast("success", "08-deleted", timeout=10)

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


def report_frame_times():
    """Frame times while the large folder was indexed: the whole frame
    (update, drawing in software and the buffer swap) and the update alone
    (the main window's own work). Reported, not checked: a virtual X server
    on a busy machine says little about speed."""
    lines = FRAMES.read_text().splitlines()
    start = float(lines[0].split()[1])
    frames = [tuple(map(float, line.split())) for line in lines[1:]]
    during = [f for f in frames if build_started <= start + f[0] <= build_finished]
    if not during:
        raise Failure("no frame was drawn while the large folder was indexed")

    def stats(values):
        values = sorted(values)
        p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
        return f"median {values[len(values) // 2]:.2f} ms, 99th percentile {p99:.2f} ms, longest {values[-1]:.2f} ms"
    gaps = [b[0] - a[0] for a, b in zip(during, during[1:])]
    log(f"frames while {LARGE_FILES} files were indexed ({build_finished - build_started:.1f} s): {len(during)}; "
        f"frame time {stats(f[1] for f in during)}; update alone {stats(f[2] for f in during)}; "
        f"longest gap between frames {max(gaps) * 1000 if gaps else 0:.0f} ms")


build_started = 0.0
build_finished = 0.0
WIN_X = 0
WIN_Y = 0

if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        log(f"FAILED: {failure}")
        for name in ("stdout.txt", "stderr.txt"):
            path = WORK / name
            if path.exists():
                print(f"--- {name}\n{path.read_text()}", file=sys.stderr)
        for path in [ITEMS, *sorted(RECORDS.glob("*"))]:
            if path.exists():
                print(f"--- {path.name}\n{path.read_text()}", file=sys.stderr)
        for path in (RUN / "logs").glob("*"):
            # Without the lines of every file indexed.
            lines = [line for line in path.read_text().splitlines()
                     if "Parsing text file" not in line and "Indexed: " not in line]
            print(f"--- {path.name}\n" + "\n".join(lines[-60:]), file=sys.stderr)
        sys.exit(1)
    log("ok")
