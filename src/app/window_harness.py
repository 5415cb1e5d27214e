"""What the window tests share: the work folder's layout, waiting, key
presses and clicks through xdotool, screenshots, the program's item report,
the stand-ins' records, searching through the query box, starting and
stopping the program, and the report of frame times.

A window test is run by window_test_run.sh inside xvfb-run as

    <test>.py <program built with the smoke-test hooks> <work folder>

with stand-in `zenity`, `xdg-open` and `dbus-send` first on PATH. Each
records its arguments, one line per argument and an empty line after each
call, in <work>/records/<name>; zenity prints the path named in save.txt
for a save dialog and the folder named in pick.txt otherwise (cancelled
when the file is empty); while <work>/hold-dialog exists, a zenity call
stays up until it is ended, its process id in <work>/dialog.pid.
"""
import contextlib
import json
import os
import signal
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

PROGRAM = Path(sys.argv[1])
WORK = Path(sys.argv[2])
RUN = WORK / "run"
DOCS = WORK / "docs"
SHOTS = WORK / "shots"
ITEMS = WORK / "items.txt"
FRAMES = WORK / "frames.txt"
PICK = WORK / "pick.txt"
SAVE = WORK / "save.txt"
RECORDS = WORK / "records"
DATA = WORK / "home" / ".local" / "share" / "Korvane"

# The light and dark themes' colours the tests look for.
PAGE_LIGHT = (0xF5, 0xF7, 0xFA)
PAGE_DARK = (0x16, 0x18, 0x1E)
RAISED_LIGHT = (0xFF, 0xFF, 0xFF)
RAISED_DARK = (0x1F, 0x22, 0x2A)
ACCENT_LIGHT = (0x25, 0x63, 0xEB)
DANGER_LIGHT = (0xB9, 0x1C, 0x1C)
TOAST_LIGHT = {
    "info": ACCENT_LIGHT,
    "success": (0x04, 0x78, 0x57),
    "warning": (0xB4, 0x53, 0x09),
    "error": DANGER_LIGHT,
}

# Where the window is on the screen (the toolkit keeps the position it was
# opened at: without a window manager, moving it would leave the pointer's
# window coordinates off). Set by attach_window.
WIN_X = 0
WIN_Y = 0
WINDOW = None


class Failure(Exception):
    pass


def log(message):
    print(f"window test: {message}", flush=True)


def wait_for(condition, what, timeout=60.0, step=0.1, progress=None):
    """Calls `condition` every `step` seconds until it gives a true value,
    which it returns. `timeout` is a safety limit; with `progress` (whose
    value changes while the awaited thing advances, a bar's width say) it
    counts from the last change, so that a long wait on a loaded machine
    fails only when nothing moves any more."""
    deadline = time.monotonic() + timeout
    moved = progress() if progress else None
    while True:
        value = condition()
        if value:
            return value
        if progress and progress() != moved:
            moved = progress()
            deadline = time.monotonic() + timeout
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(step)


def xdotool(*args):
    done = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"xdotool {' '.join(map(str, args))}: {done.stderr.strip()}")
    return done.stdout.strip()


def key(*names):
    xdotool("key", *names)
    time.sleep(0.3)


def blend(premultiplied, under):
    """A premultiplied RGBA colour drawn over an opaque one."""
    r, g, b, a = premultiplied
    return tuple(round(c + u * (255 - a) / 255) for c, u in zip((r, g, b), under))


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

    def ink_box(self, x0, y0, x1, y1, inset=0, darker_than=200):
        """The bounding box (x0, y0, x1, y1) of the pixels darker than
        `darker_than` in every channel inside the box less `inset` on each
        side: a glyph of the light theme on a light fill, without the
        button's outline. None when there are none."""
        x0, y0 = max(int(x0 + inset), 0), max(int(y0 + inset), 0)
        x1, y1 = min(int(x1 - inset), self.width), min(int(y1 - inset), self.height)
        xs, ys = [], []
        for y in range(y0, y1):
            for x in range(x0, x1):
                if max(self.pixel(x, y)) < darker_than:
                    xs.append(x)
                    ys.append(y)
        return (min(xs), min(ys), max(xs) + 1, max(ys) + 1) if xs else None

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
        # Names may hold spaces (file names); the box is the last four fields.
        name, *box = line.rsplit(" ", 4)
        out[name] = tuple(float(v) for v in box)
    return out


def item(name, timeout=30.0):
    return wait_for(lambda: items().get(name), f"the item {name}", timeout)


def named(prefix):
    """The suffix of the one reported item whose name starts with `prefix`."""
    found = [name[len(prefix):] for name in items() if name.startswith(prefix)]
    return found[0] if len(found) == 1 else None


def wait_named(prefix, value, what, timeout=20):
    try:
        return wait_for(lambda: named(prefix) == value, what, timeout)
    except Failure as failure:
        raise Failure(f"{failure} ({prefix}{named(prefix)})")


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


def press_until(press, prefix, expected, what):
    """Presses and waits for the item `prefix``expected`. A press that
    changed nothing at all (lost on its way on a busy machine) is made once
    more; a move elsewhere fails."""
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


def registry():
    try:
        return json.loads((DATA / "indexes.json").read_text())
    except (FileNotFoundError, json.JSONDecodeError):
        return {}


def built_registry():
    """The registry's entries whose first build has ended: a folder is
    registered as soon as it is added, with no size until its build has
    ended and the registry is written again."""
    return {key: info for key, info in registry().items() if info.get("size_bytes", 0) > 0}


def records(name):
    """The calls of a stand-in: lists of arguments."""
    path = RECORDS / name
    if not path.exists():
        return []
    calls = path.read_text().split("\n\n")
    return [call.split("\n") for call in calls if call.strip()]


def log_lines():
    return [line for f in (RUN / "logs").glob("nimbat.log.*") for line in f.read_text().splitlines()]


def toast_logged(text):
    return lambda: any(f": {text}" in line and " toast " in line for line in log_lines())


def wait_toast_text(text, timeout=60):
    wait_for(toast_logged(text), f"the toast {text!r}", timeout)


def toast_box():
    """Where toast cards appear: the bottom-right corner."""
    return (1280 - 20 - 340, 400, 1280 - 20, 800 - 20)


def toast_colours(shot):
    # The cards' left strip (accent bar and outline), wherever a card is
    # while it slides in: enough to tell the kinds apart, and quick.
    x0, y0, _, y1 = toast_box()
    return {kind for kind, colour in TOAST_LIGHT.items() if shot.count(colour, x0 - 2, y0, x0 + 60, y1) >= 20}


def wait_toasts_gone():
    """Waits until the toasts' corner shows the page alone. A card leaves
    when its time is up, however late a loaded machine gets to draw that:
    the limit is only there for a card that never leaves."""
    def gone():
        shot = screenshot()
        box = toast_box()
        return shot.count(PAGE_LIGHT, *box, tolerance=0) == (box[2] - box[0]) * (box[3] - box[1])
    wait_for(gone, "the toasts to expire", timeout=120, step=0.5)


def toast_reported(kind):
    prefix = f"toast:{kind}:"
    return any(name.startswith(prefix) for name in items())


def wait_toast(kind, name, timeout=60.0):
    """Waits for a toast of `kind` in the program's report of its frames
    (read every few milliseconds: a card lives for a few seconds, which
    screenshots on a loaded machine can miss), then, while the card is
    there, for a screenshot showing its colour, kept as `name`. That
    screenshot, or None when the card left before one showed it (a loaded
    machine; said in the log)."""
    wait_for(lambda: toast_reported(kind), f"a {kind} toast", timeout, step=0.005)
    while toast_reported(kind):
        shot = screenshot()
        if kind in toast_colours(shot):
            shot.save_png(SHOTS / f"{name}.png")
            return shot
    log(f"the {kind} toast left before a screenshot showed it; the program drew it ({name})")
    return None


def write_notes(folder, files, repeat):
    """`files` small text files "note00000.txt", ... in `folder` (made),
    each a line of 40 words and its number, `repeat` times."""
    folder.mkdir(parents=True, exist_ok=True)
    words = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima".split()
    for i in range(files):
        body = " ".join(words[(i + k) % len(words)] for k in range(40)) + f" file{i}\n"
        (folder / f"note{i:05d}.txt").write_text(body * repeat)
    return folder


def add_folder(folder):
    """Adds a folder index through the folder picker and waits for its
    build to end."""
    count = len(registry()) + 1
    PICK.write_text(str(folder))
    click("add_folder")
    wait_for(lambda: len(registry()) == count, f"the index of {folder.name}", timeout=300, step=0.2)
    wait_for(lambda: not any(name.startswith("job:") for name in items()), "the jobs to end", timeout=60)


# ---- searching through the query box ----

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
    click("query_box")
    wait_for(lambda: "query_box_focused" in items(), "the query box's focus after a click", timeout=5)


def clear_box():
    if "clear_query" in items():
        click("clear_query")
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
    for _ in range(3):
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


@contextlib.contextmanager
def busy_machine(loops=12):
    """Keeps `loops` busy loops running meanwhile, so that the program's
    frames fall behind its input as on a loaded machine; each is ended
    afterwards."""
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(loops)]
    try:
        yield
    finally:
        for process in busy:
            process.kill()
        for process in busy:
            process.wait()


# ---- the program ----

def attach_window():
    """Waits for the main window, notes where it is and gives it the focus:
    no window manager does, and the toolkit reads the pointer only while its
    window has it."""
    global WINDOW, WIN_X, WIN_Y

    last = {}

    def find_window():
        found = subprocess.run(["xdotool", "search", "--name", "Nimbat-AI"], capture_output=True, text=True)
        last["search"] = found
        return found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None
    try:
        WINDOW = wait_for(find_window, "the window")
    except Failure as failure:
        # What the X server showed instead: the windows with a name, and
        # what the search said.
        named = subprocess.run(["xdotool", "search", "--name", "."], capture_output=True, text=True)
        names = [subprocess.run(["xdotool", "getwindowname", w], capture_output=True, text=True).stdout.strip()
                 for w in named.stdout.split()]
        search = last.get("search")
        raise Failure(f"{failure} (display {os.environ.get('DISPLAY')}; named windows: {names}; "
                      f"the search's status {search.returncode if search else None}, "
                      f"its errors {search.stderr.strip() if search else ''!r})") from None
    geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", WINDOW).splitlines())
    WIN_X, WIN_Y = int(geometry["X"]), int(geometry["Y"])
    xdotool("windowfocus", WINDOW)
    wait_for(ITEMS.exists, "the item report")
    return WINDOW


def run_program(scenario, env=None):
    """Starts the program in the run folder with the item report and frame
    times asked for, runs `scenario`, then ends the program; it must exit
    cleanly without a crash report."""
    SHOTS.mkdir(exist_ok=True)
    environment = dict(os.environ)
    environment["NIMBAT_SMOKE_ITEM_REPORT"] = str(ITEMS)
    environment["NIMBAT_SMOKE_FRAME_TIMES"] = str(FRAMES)
    environment.update(env or {})
    stdout = open(WORK / "stdout.txt", "w")
    stderr = open(WORK / "stderr.txt", "w")
    program = subprocess.Popen([str(PROGRAM)], cwd=RUN, env=environment, stdout=stdout, stderr=stderr)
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


def report_frame_times(periods):
    """Frame times of each period (name: (began, ended) in wall-clock
    seconds): the whole frame (update, drawing in software and the buffer
    swap, for the frames presented), the update alone (the window's own
    work) and the longest gap between frames; and how many frames were
    presented (a frame whose picture is the one on screen is not drawn
    again). Reported, not checked: a virtual X server on a busy machine
    says little about speed."""
    lines = FRAMES.read_text().splitlines()
    start = float(lines[0].split()[1])
    frames = [tuple(map(float, line.split())) for line in lines[1:]]

    def stats(values):
        values = sorted(values)

        def at(share):
            return values[min(len(values) - 1, int(len(values) * share))]
        return (f"median {values[len(values) // 2]:.2f} ms, 95th percentile {at(0.95):.2f} ms, "
                f"99th percentile {at(0.99):.2f} ms, longest {values[-1]:.2f} ms")
    for name, (began, ended) in periods.items():
        during = [f for f in frames if began <= start + f[0] <= ended]
        if not during:
            raise Failure(f"no frame was drawn during {name}")
        gaps = [b[0] - a[0] for a, b in zip(during, during[1:])]
        log(f"frames of {name} ({ended - began:.1f} s): {len(during)}, {sum(1 for f in during if f[3])} presented; "
            f"frame time {stats(f[1] for f in during)}; "
            f"update alone {stats(f[2] for f in during)}; "
            f"longest gap between frames {max(gaps) * 1000 if gaps else 0:.0f} ms")


def main(test, quiet_log_lines=()):
    """Runs `test`; on a failure prints what the program left (its output,
    item report, the stand-ins' records and the end of its logs without
    lines holding any of `quiet_log_lines`) and exits with 1."""
    try:
        test()
    except Failure as failure:
        log(f"FAILED: {failure}")
        for path in [WORK / "stdout.txt", WORK / "stderr.txt", ITEMS, *sorted(RECORDS.glob("*"))]:
            if path.exists():
                print(f"--- {path.name}\n{path.read_text()[-8000:]}", file=sys.stderr)
        for path in (RUN / "logs").glob("*"):
            lines = [line for line in path.read_text().splitlines()
                     if not any(quiet in line for quiet in quiet_log_lines)]
            print(f"--- {path.name}\n" + "\n".join(lines[-80:]), file=sys.stderr)
        sys.exit(1)
    log("ok")
