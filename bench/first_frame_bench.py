#!/usr/bin/env python3
"""How soon the main window shows its first picture, and how long its frames
get while glyphs are added to the font atlas later.

Two measurements, each under an Xvfb of its own with Mesa's software
renderer (as bench/idle_window_bench.py, whose helpers it uses):

  first frame   the optimised program (no test hooks) started in a fresh
                home, --runs times: the CPU time of its main thread from its
                start until the window first shows a picture (read from
                /proc right after the picture is seen: an upper bound), and
                the wall time until then;
  glyph frames  the program built with the smoke-test hooks (optimised: a
                Release build with QUILLON_BUILD_TESTS=ON, target
                nimbat-search-smoke), which records every frame's time: five
                indexes of generated files, then a search whose 5 hits have
                Chinese names, a search whose 200 hits have Chinese names and
                paragraphs (the words of the Chinese segmenter's dictionary,
                drawn by their frequency), a query of punctuation only, whose
                warning toast brings a text of its own, and three pages of
                200 hits whose names and paragraphs bring thousands of
                characters not drawn before: CJK Extension A, Hangul, and
                the dictionary's words drawn alike (mostly rare ones). For
                the 5 s from each query's first key press: the main
                thread's CPU time, the frames run, how many were not
                presented (a picture already on screen, or characters that
                waited for the atlas to grow), the longest frame (fonts,
                update, drawing and swap, in wall time; a build before this
                tree's font work ran outside the frames it recorded, and
                shows as the longest gap between frames), the longest
                update, the most CPU time the main thread spent on one frame
                (where the program records it: on a loaded machine a frame's
                wall time is mostly waiting for a core) and the longest gap
                between two frames' starts.

    python3 bench/first_frame_bench.py [--program build/release/src/main/nimbat-search]
        [--smoke-program build/relsmoke/src/main/nimbat-search-smoke] [--runs 5] [--keep]

The load average of the machine is printed with each figure.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import idle_window_bench as idle  # noqa: E402

DICTIONARY = Path("/usr/lib/python3/dist-packages/jieba/dict.txt")
# Seconds measured from each query's first key press.
PERIOD = 5.0


def log(message):
    print(f"first frame bench: {message}", file=sys.stderr, flush=True)


def main_thread_cpu(pid):
    """User and system CPU time of the process's main thread."""
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / idle.TICKS


class Words:
    """Chinese words drawn by their frequency in the segmenter's dictionary."""

    def __init__(self, seed=35):
        self.random = random.Random(seed)
        words, weights = [], []
        for line in DICTIONARY.read_text(encoding="utf-8").splitlines():
            word, count, *_ = line.split()
            if all("\u4e00" <= c <= "\u9fff" for c in word):
                words.append(word)
                weights.append(int(count))
        self.words, self.weights = words, weights

    def take(self, n):
        return self.random.choices(self.words, self.weights, k=n)

    def take_rare(self, n):
        """Words of the dictionary drawn alike: most are rare."""
        return self.random.choices(self.words, k=n)


def extension_a(rand, n):
    """`n` ideographs of CJK Extension A."""
    return "".join(chr(rand.randint(0x3400, 0x4DB5)) for _ in range(n))


def hangul(rand, n):
    """`n` Hangul syllables in words of two to four."""
    words = []
    while n > 0:
        k = min(rand.randint(2, 4), n)
        words.append("".join(chr(rand.randint(0xAC00, 0xD7A3)) for _ in range(k)))
        n -= k
    return " ".join(words)


class Bench(idle.Bench):
    def __init__(self, args):
        super().__init__(args)
        self.extra_env = {}

    def env(self):
        env = super().env()
        env.update(self.extra_env)
        return env

    def fresh_home(self):
        for folder in (self.home, self.run):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)

    def window(self):
        found = subprocess.run(["xdotool", "search", "--name", "Nimbat-AI"], capture_output=True, text=True,
                               env=self.env())
        return found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None

    def first_frame(self):
        """(main thread CPU s, wall s) until the first picture."""
        self.fresh_home()
        load_before = os.getloadavg()[0]
        began = time.monotonic()
        self.program = subprocess.Popen([str(self.args.program)], cwd=self.run, env=self.env(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid = self.program.pid
        window = None
        while True:
            if time.monotonic() - began > 300:
                raise SystemExit("first frame bench: no picture within 300 s")
            if window is None:
                window = self.window()
                if window:
                    geometry = dict(line.split("=") for line in
                                    self.xdotool("getwindowgeometry", "--shell", window).splitlines())
                    self.origin = (int(geometry["X"]), int(geometry["Y"]))
            elif self.drawn():
                cpu = main_thread_cpu(pid)
                wall = time.monotonic() - began
                break
            time.sleep(0.02)
        self.stop_program()
        return cpu, wall, (load_before + os.getloadavg()[0]) / 2

    def make_folders(self):
        words = Words()
        names = self.work / "names"
        pages = self.work / "pages"
        for folder in (names, pages):
            folder.mkdir(exist_ok=True)
        for i in range(5):
            (names / f"{''.join(words.take(3))}{i}.txt").write_text(f"alpha report {i}\n", encoding="utf-8")
        for i in range(200):
            text = "".join(words.take(30)) + " bravo " + "".join(words.take(30))
            (pages / f"{''.join(words.take(3))}{i}.txt").write_text(text + "\n", encoding="utf-8")
        # Pages whose characters the window has not drawn before.
        rand = random.Random(36)
        scripts = {
            "extension-a": ("charlie", lambda n: extension_a(rand, n)),
            "hangul": ("delta", lambda n: hangul(rand, n)),
            "rare": ("echo", lambda n: "".join(words.take_rare(n // 2))),
        }
        folders = [names, pages]
        for name, (word, text_of) in scripts.items():
            folder = self.work / name
            folder.mkdir(exist_ok=True)
            for i in range(200):
                text = text_of(40) + f" {word} " + text_of(40)
                (folder / f"{text_of(6)}{i}.txt").write_text(text + "\n", encoding="utf-8")
            folders.append(folder)
        return folders

    def glyph_frames(self):
        self.fresh_home()
        frames = self.work / "frames.txt"
        index_dirs = self.write_registry(self.make_folders())
        self.args.program, program = self.args.smoke_program, self.args.program
        self.extra_env = {"NIMBAT_SMOKE_FRAME_TIMES": str(frames)}
        try:
            self.start_program()
            idle.wait_for(lambda: all((d / "manifest.json").exists() for d in index_dirs), "the indexes",
                          timeout=600, step=0.5)
            self.wait_idle("start-up")
            periods = {}
            pid = self.program.pid

            def measured(name, action):
                load = os.getloadavg()[0]
                began = time.time()
                cpu = main_thread_cpu(pid)
                action()
                time.sleep(max(began + PERIOD - time.time(), 0))
                periods[name] = (began, began + PERIOD, main_thread_cpu(pid) - cpu, (load + os.getloadavg()[0]) / 2)
                self.wait_idle(name, settle=1)

            def punctuation_only():
                self.key("ctrl+f")
                self.key("ctrl+a")
                self.key("BackSpace")
                self.xdotool("type", "--delay", "40", "!!")
                self.key("Return")
            measured("5 hits with Chinese names", lambda: self.search("alpha"))
            measured("200 hits with Chinese names and paragraphs", lambda: self.search("bravo"))
            measured("a new toast text", punctuation_only)
            measured("200 hits in CJK Extension A", lambda: self.search("charlie"))
            measured("200 hits in Hangul", lambda: self.search("delta"))
            measured("200 hits of rare Chinese words", lambda: self.search("echo"))
            self.screenshot("glyph-frames")
            self.stop_program()
        finally:
            self.args.program = program
            self.extra_env = {}
        lines = frames.read_text().splitlines()
        start = float(lines[0].split()[1])
        rows = []
        for name, (began, ended, cpu, load) in periods.items():
            during = [tuple(map(float, line.split())) for line in lines[1:]
                      if began <= start + float(line.split()[0]) <= ended]
            gaps = [b[0] - a[0] for a, b in zip(during, during[1:])]
            rows.append({
                "period": name,
                "cpu": cpu,
                "frames": len(during),
                "not_presented": sum(1 for f in during if f[3] == 0),
                "longest_frame_ms": max((f[1] for f in during), default=0),
                "longest_update_ms": max((f[2] for f in during), default=0),
                "most_cpu_ms": max((f[4] for f in during if len(f) > 4), default=float("nan")),
                "longest_gap_ms": 1000 * max(gaps, default=0),
                "load": load,
            })
        return rows

    def main(self):
        self.start_x()
        try:
            firsts = [self.first_frame() for _ in range(self.args.runs)]
            frames = self.glyph_frames() if self.args.smoke_program else []
        finally:
            self.tear_down(log)

        cpus = [c for c, _, _ in firsts]
        walls = [w for _, w, _ in firsts]
        loads = [lo for _, _, lo in firsts]
        print("| runs | main thread CPU s to the first picture: median (min–max) | wall s: median (min–max) | "
              "load average |")
        print("|---:|---|---|---|")
        print(f"| {len(firsts)} | {statistics.median(cpus):.2f} ({min(cpus):.2f}–{max(cpus):.2f}) | "
              f"{statistics.median(walls):.2f} ({min(walls):.2f}–{max(walls):.2f}) | "
              f"{min(loads):.1f}–{max(loads):.1f} |")
        if frames:
            print()
            print(f"| {PERIOD:g} s from the query typed | main thread CPU s | frames | not presented | "
                  "longest frame ms | longest update ms | most CPU in a frame ms | longest gap between frames ms | "
                  "load average |")
            print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
            for r in frames:
                print(f"| {r['period']} | {r['cpu']:.2f} | {r['frames']} | {r['not_presented']} | "
                      f"{r['longest_frame_ms']:.1f} | {r['longest_update_ms']:.1f} | {r['most_cpu_ms']:.1f} | "
                      f"{r['longest_gap_ms']:.0f} | {r['load']:.1f} |")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", type=Path,
                        default=HERE.parent / "build" / "release" / "src" / "main" / "nimbat-search")
    parser.add_argument("--smoke-program", type=Path,
                        default=HERE.parent / "build" / "relsmoke" / "src" / "main" / "nimbat-search-smoke",
                        help="the optimised program with the smoke-test hooks; the glyph frames are skipped "
                             "when it does not exist")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", action="store_true", help="keep the work folder (screenshots, logs)")
    args = parser.parse_args()
    args.program = args.program.resolve()
    if not args.program.exists():
        raise SystemExit(f"first frame bench: no program at {args.program} (cmake --workflow --preset release)")
    if not args.smoke_program.exists():
        log(f"no program with the smoke-test hooks at {args.smoke_program}: the glyph frames are skipped")
        args.smoke_program = None
    else:
        args.smoke_program = args.smoke_program.resolve()
    for tool in ("Xvfb", "xdotool", "xwd"):
        if not shutil.which(tool):
            raise SystemExit(f"first frame bench: {tool} is not installed (scripts/install.sh)")
    # What idle_window_bench's helpers read.
    args.seconds = 0
    args.query = "alpha"
    args.no_hit_query = ""
    args.folders = []
    return args


if __name__ == "__main__":
    try:
        Bench(parse_args()).main()
    except idle.Timeout as timeout:
        raise SystemExit(f"first frame bench: {timeout}")
