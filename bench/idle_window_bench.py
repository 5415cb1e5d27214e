#!/usr/bin/env python3
"""What the main window costs while nobody uses it.

Starts the real program (the release build, no test hooks) under a virtual
X server of its own with Mesa's software renderer, drives it through the
keyboard with xdotool, waits until it is idle and measures, over a window
of wall time, the CPU time the program's process used (all its threads,
from /proc/PID/stat) per second, its resident memory and its thread count,
in three states:

  empty     a fresh data folder, no index;
  results   two indexes (of two real folders of this machine, built by an
            earlier run of the program), a page of results of one query
            and the first hit's document in the detail pane;
  cleared   the same window after a search without hits (the result list
            emptied and the detail pane closed);
  caret     the same with the query box focused, its text cursor blinking.

The X server's own CPU (it receives every presented frame) is printed
beside it, and so is the load average: the program's figures are its own
CPU time and hold on a loaded machine, the load shows how loaded.

    python3 bench/idle_window_bench.py [--program build/release/src/main/nimbat-search]
        [--seconds 30] [--folders /usr/share/doc /usr/lib/python3] [--query thread]
        [--keep]

Needs Xvfb, xdotool and xwd (scripts/install.sh). Screenshots of each
state go to the work folder, which --keep leaves in place.
"""
import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import uuid
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def log(message):
    print(f"idle bench: {message}", file=sys.stderr, flush=True)


def cpu_seconds(pid):
    """User and system CPU time of the process, all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            out[name] = value.strip()
    return out


def kib(value):
    return int(value.split()[0])


def resident_by_kind(pid):
    """Resident KiB of the process's mappings by what they hold."""
    kinds = {"anonymous": 0, "index files": 0, "Mesa and LLVM": 0, "program and libraries": 0, "shared memory": 0}
    kind = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                path = head[5] if len(head) > 5 else ""
                if path.startswith("/SYSV") or path.startswith("/memfd:") or path.startswith("/dev/shm"):
                    kind = "shared memory"
                elif not path or path.startswith("["):
                    kind = "anonymous"
                elif "/indices/" in path:
                    kind = "index files"
                elif "libLLVM" in path or "/dri/" in path or "libgallium" in path:
                    kind = "Mesa and LLVM"
                else:
                    kind = "program and libraries"
            elif head[0] == "Rss:":
                kinds[kind] += int(head[1])
    return kinds


class Timeout(Exception):
    pass


def wait_for(condition, what, timeout=120.0, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"timed out waiting for {what}")
        time.sleep(step)


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = Path(tempfile.mkdtemp(prefix="idle-bench-"))
        self.home = self.work / "home"
        self.run = self.work / "run"
        self.data = self.home / ".local" / "share" / "Korvane"
        for folder in (self.home, self.run):
            folder.mkdir(parents=True)
        self.xvfb = None
        self.display = None
        self.program = None
        self.origin = (0, 0)
        self.rows = []

    # ---- the X server ----

    def start_x(self):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise SystemExit("idle bench: Xvfb did not start")
            number += chunk
        os.close(read)
        self.display = f":{number.decode().strip()}"

    def env(self):
        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update(DISPLAY=self.display, HOME=str(self.home), LIBGL_ALWAYS_SOFTWARE="1", GALLIUM_DRIVER="llvmpipe")
        return env

    def xdotool(self, *args):
        done = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True, env=self.env())
        if done.returncode != 0:
            raise SystemExit(f"idle bench: xdotool {' '.join(map(str, args))}: {done.stderr.strip()}")
        return done.stdout.strip()

    def key(self, *names):
        self.xdotool("key", *names)
        time.sleep(0.3)

    def xwd(self):
        return subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True, env=self.env()).stdout

    def drawn(self):
        """Whether the window shows a picture: the middle of its area is no
        longer the X server's black."""
        data = self.xwd()
        fields = struct.unpack(">25I", data[:100])
        step = fields[11] // 8
        x, y = self.origin[0] + 640, self.origin[1] + 400
        at = fields[0] + fields[19] * 12 + y * fields[12] + x * step
        return data[at:at + 3] != b"\0\0\0"

    def screenshot(self, name):
        """The window's corner of the screen as a PNG in the work folder."""
        data = self.xwd()
        fields = struct.unpack(">25I", data[:100])
        header_size, bits_per_pixel, bytes_per_line, ncolors = fields[0], fields[11], fields[12], fields[19]
        step = bits_per_pixel // 8
        x0, y0 = self.origin
        offset = header_size + ncolors * 12 + y0 * bytes_per_line + x0 * step
        width, height = 1280, 800
        raw = bytearray()
        for y in range(height):
            row = data[offset + y * bytes_per_line:offset + y * bytes_per_line + width * step]
            raw.append(0)
            for x in range(width):
                b, g, r = row[x * step:x * step + 3]
                raw += bytes((r, g, b))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
               chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b""))
        (self.work / f"{name}.png").write_bytes(png)

    # ---- the program ----

    def start_program(self):
        self.program = subprocess.Popen([str(self.args.program)], cwd=self.run, env=self.env(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def window():
            found = subprocess.run(["xdotool", "search", "--name", "Nimbat-AI"], capture_output=True, text=True,
                                   env=self.env())
            return found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None
        win = wait_for(window, "the window")
        geometry = dict(line.split("=") for line in self.xdotool("getwindowgeometry", "--shell", win).splitlines())
        self.origin = (int(geometry["X"]), int(geometry["Y"]))
        # No window manager gives the focus; the toolkit reads keys only
        # while its window has it, once it is mapped.
        time.sleep(1)
        self.xdotool("windowfocus", "--sync", win)
        # On a busy machine the first picture may take a while (the font
        # atlas is built first): start-up is not idle time.
        wait_for(self.drawn, "the window's first picture", timeout=300, step=0.5)

    def stop_program(self):
        self.program.send_signal(signal.SIGTERM)
        try:
            self.program.wait(30)
        except subprocess.TimeoutExpired:
            self.program.kill()
            self.program.wait()
        self.program = None

    def wait_idle(self, what, settle=5.0, window=2.0, timeout=300.0):
        """Waits `settle` seconds, then until three consecutive windows of
        `window` seconds use about the same CPU, less than half a core:
        whatever the program ran after the last action (start-up, a search,
        a build) has ended and only its idle cost is left."""
        time.sleep(settle)
        pid = self.program.pid
        deadline = time.monotonic() + timeout

        def share():
            c0, t0 = cpu_seconds(pid), time.monotonic()
            time.sleep(window)
            return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
        shares = [share(), share()]
        while time.monotonic() < deadline:
            shares = shares[-2:] + [share()]
            mean = sum(shares) / 3
            if mean < 0.5 and max(shares) - min(shares) <= max(0.02, 0.25 * mean):
                return
        log(f"{what}: the program never settled; measured anyway")

    def measure(self, name):
        self.wait_idle(name)
        self.screenshot(name)
        pid = self.program.pid
        seconds = self.args.seconds
        load_before = os.getloadavg()[0]
        c0, x0, t0 = cpu_seconds(pid), cpu_seconds(self.xvfb.pid), time.monotonic()
        peak = 0
        end = t0 + seconds
        while time.monotonic() < end:
            peak = max(peak, kib(status(pid)["VmRSS"]))
            time.sleep(0.5)
        wall = time.monotonic() - t0
        cpu = (cpu_seconds(pid) - c0) / wall
        xcpu = (cpu_seconds(self.xvfb.pid) - x0) / wall
        st = status(pid)
        kinds = resident_by_kind(pid)
        row = {
            "state": name,
            "cpu_percent": 100 * cpu,
            "xvfb_cpu_percent": 100 * xcpu,
            "rss_mib": kib(st["VmRSS"]) / 1024,
            "rss_anon_mib": kib(st["RssAnon"]) / 1024,
            "rss_file_mib": kib(st["RssFile"]) / 1024,
            "peak_rss_mib": max(peak, kib(st["VmRSS"])) / 1024,
            "threads": int(st["Threads"]),
            "load_average": (load_before + os.getloadavg()[0]) / 2,
            "seconds": wall,
            "resident_mib": {kind: value / 1024 for kind, value in kinds.items()},
        }
        self.rows.append(row)
        log(json.dumps(row))

    # ---- the scenario ----

    def write_registry(self, folders):
        entries = {}
        now = int(time.time())
        for folder in folders:
            index_id = str(uuid.uuid4())
            entries[index_id] = {
                "id": index_id,
                "name": Path(folder).name,
                "folder_path": str(folder),
                "index_path": str(self.data / "indices" / index_id),
                "file_count": 0,
                "created_at": now,
                "updated_at": now,
                "size_bytes": 0,
            }
        self.data.mkdir(parents=True, exist_ok=True)
        (self.data / "indexes.json").write_text(json.dumps(entries, indent=2, ensure_ascii=False))
        return [Path(e["index_path"]) for e in entries.values()]

    def logged(self, text):
        return sum(f.read_text().count(text) for f in (self.run / "logs").glob("nimbat.log.*"))

    def until_logged(self, action, text, what):
        """Runs `action` until the program logs `text` once more: a key
        press may be lost on a busy machine."""
        before = self.logged(text)
        for _ in range(3):
            action()
            try:
                wait_for(lambda: self.logged(text) > before, what, timeout=30)
                return
            except Timeout:
                log(f"{what}: nothing happened; again")
        raise SystemExit(f"idle bench: {what} never happened")

    def search(self, query):
        def typed():
            self.key("ctrl+f")
            self.key("ctrl+a")
            self.key("BackSpace")
            self.xdotool("type", "--delay", "40", query)
            time.sleep(0.2)
            self.key("Return")
        # The search service logs each index it searches.
        self.until_logged(typed, f"with query: '{query}'", f"the search for {query!r}")

    def tear_down(self, log):
        """Ends the program and the X server; removes the work folder
        unless --keep."""
        if self.program:
            self.stop_program()
        self.xvfb.terminate()
        self.xvfb.wait()
        if self.args.keep:
            log(f"work folder kept: {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def main(self):
        self.start_x()
        try:
            # The empty window: no registry yet.
            self.start_program()
            self.measure("empty")
            self.stop_program()

            # The indexes, built by the program's start-up refresh of the
            # registry's entries, in a run of their own: a user searches
            # indexes built in an earlier session.
            index_dirs = self.write_registry(self.args.folders)
            self.start_program()
            log("building the two indexes")
            wait_for(lambda: all((d / "manifest.json").exists() for d in index_dirs), "the indexes", timeout=1800,
                     step=1.0)
            self.wait_idle("build")
            self.stop_program()

            self.start_program()
            self.wait_idle("start-up refresh")
            self.search(self.args.query)
            self.wait_idle("search")
            # Enter left the query box: Down selects the first hit, whose
            # matching paragraphs the detail worker logs that it looks for.
            self.until_logged(lambda: self.key("Down"), f"Finding snippets for query: '{self.args.query}'",
                              "the first hit's detail")
            self.measure("results")
            self.search(self.args.no_hit_query)
            self.measure("cleared")
            # Beyond the three: the query box focused, its text cursor
            # blinking (two pictures every 1.2 s).
            self.key("ctrl+f")
            self.measure("caret")
            self.stop_program()
        finally:
            self.tear_down(log)

        print(f"| state | CPU % of one core | X server CPU % | RSS MiB (anon + file) | peak RSS MiB | threads | "
              f"load average |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for r in self.rows:
            print(f"| {r['state']} | {r['cpu_percent']:.2f} | {r['xvfb_cpu_percent']:.2f} | "
                  f"{r['rss_mib']:.0f} ({r['rss_anon_mib']:.0f} + {r['rss_file_mib']:.0f}) | {r['peak_rss_mib']:.0f} | "
                  f"{r['threads']} | {r['load_average']:.1f} |")
        kinds = list(self.rows[0]["resident_mib"])
        print()
        print("| state | " + " | ".join(f"{kind} MiB" for kind in kinds) + " |")
        print("|---|" + "---:|" * len(kinds))
        for r in self.rows:
            print(f"| {r['state']} | " + " | ".join(f"{r['resident_mib'][kind]:.1f}" for kind in kinds) + " |")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", type=Path,
                        default=HERE.parent / "build" / "release" / "src" / "main" / "nimbat-search")
    parser.add_argument("--seconds", type=float, default=30.0, help="measuring window per state")
    parser.add_argument("--folders", nargs=2, default=["/usr/share/doc", "/usr/lib/python3"],
                        help="the two folders indexed")
    parser.add_argument("--query", default="thread")
    parser.add_argument("--no-hit-query", default="qqzxjvkwyy")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (screenshots, logs)")
    args = parser.parse_args()
    args.program = args.program.resolve()
    if not args.program.exists():
        raise SystemExit(f"idle bench: no program at {args.program} (cmake --workflow --preset release)")
    for tool in ("Xvfb", "xdotool", "xwd"):
        if not shutil.which(tool):
            raise SystemExit(f"idle bench: {tool} is not installed (scripts/install.sh)")
    return args


if __name__ == "__main__":
    try:
        Bench(parse_args()).main()
    except Timeout as timeout:
        raise SystemExit(f"idle bench: {timeout}")
