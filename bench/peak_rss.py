#!/usr/bin/env python3
"""Runs a command and samples its memory from /proc/PID/status.

    bench/peak_rss.py [--interval MS] [--trace FILE] -- COMMAND [ARG...]

Every INTERVAL milliseconds (default 20) it reads RssAnon, RssFile and VmRSS
of the command's process (not of its children) and, at the end, prints one
line to standard error:

    PEAK rss_anon_mb=... rss_file_mb=... vm_rss_mb=... samples=... wall_s=...

each the largest value seen (MB = 2^20 bytes). --trace FILE writes every
sample as "seconds rss_anon_kb rss_file_kb" lines, to see when a peak
happens. The command's standard output and error pass through unchanged and
its exit status is returned.
"""
import argparse
import subprocess
import sys
import time


def read_status(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                key, _, rest = line.partition(":")
                if key in ("RssAnon", "RssFile", "VmRSS"):
                    values[key] = int(rest.split()[0])  # kB
    except (FileNotFoundError, ProcessLookupError):
        return None
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interval", type=float, default=20.0, help="milliseconds between samples")
    parser.add_argument("--trace", help="file for every sample")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")

    start = time.monotonic()
    process = subprocess.Popen(command)
    peak = {"RssAnon": 0, "RssFile": 0, "VmRSS": 0}
    samples = 0
    trace = open(args.trace, "w") if args.trace else None
    while process.poll() is None:
        values = read_status(process.pid)
        if values:
            samples += 1
            for key in peak:
                peak[key] = max(peak[key], values.get(key, 0))
            if trace:
                trace.write(f"{time.monotonic() - start:.3f} {values.get('RssAnon', 0)} {values.get('RssFile', 0)}\n")
        time.sleep(args.interval / 1000.0)
    if trace:
        trace.close()
    print(
        f"PEAK rss_anon_mb={peak['RssAnon'] / 1024:.1f} rss_file_mb={peak['RssFile'] / 1024:.1f} "
        f"vm_rss_mb={peak['VmRSS'] / 1024:.1f} samples={samples} wall_s={time.monotonic() - start:.2f}",
        file=sys.stderr,
    )
    return process.returncode


if __name__ == "__main__":
    sys.exit(main())
