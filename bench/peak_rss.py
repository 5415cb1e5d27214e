#!/usr/bin/env python3
"""Runs a command and samples its memory, and its child processes', from /proc.

    bench/peak_rss.py [--interval MS] [--trace FILE] -- COMMAND [ARG...]

Every INTERVAL milliseconds (default 20) it reads RssAnon, RssFile and VmRSS
of the command's process from /proc/PID/status, and VmRSS of every process
descended from it (the program's PDF helpers, say), and, at the end, prints
one line to standard error:

    PEAK rss_anon_mb=... rss_file_mb=... vm_rss_mb=... children_vm_rss_mb=...
         largest_child_vm_rss_mb=... total_vm_rss_mb=... samples=... wall_s=...

each the largest value seen (MB = 2^20 bytes): the first three of the
command's process alone, children_vm_rss_mb of its descendants summed,
largest_child_vm_rss_mb of any one descendant, and total_vm_rss_mb of the
process and its live descendants summed in one sample (the memory the
command takes from the machine at its worst). --trace FILE writes every
sample as "seconds rss_anon_kb rss_file_kb children_vm_rss_kb" lines, to see
when a peak happens. The command's standard output and error pass through
unchanged and its exit status is returned.
"""
import argparse
import os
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


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            line = stat.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    # The command name may hold spaces and parentheses: the fields after
    # its closing parenthesis are the state, then the parent's id.
    fields = line[line.rfind(")") + 2:].split()
    return int(fields[1]) if len(fields) > 1 else None


def descendants(root):
    """The ids of the processes below `root`, now."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        parent = parent_of(int(entry))
        if parent is not None:
            children.setdefault(parent, []).append(int(entry))
    found = []
    stack = [root]
    while stack:
        for child in children.get(stack.pop(), []):
            found.append(child)
            stack.append(child)
    return found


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
    peak = {"RssAnon": 0, "RssFile": 0, "VmRSS": 0, "children": 0, "largest_child": 0, "total": 0}
    samples = 0
    trace = open(args.trace, "w") if args.trace else None
    while process.poll() is None:
        values = read_status(process.pid)
        if values:
            samples += 1
            children = 0
            for child in descendants(process.pid):
                child_values = read_status(child)
                if child_values:
                    rss = child_values.get("VmRSS", 0)
                    children += rss
                    peak["largest_child"] = max(peak["largest_child"], rss)
            for key in ("RssAnon", "RssFile", "VmRSS"):
                peak[key] = max(peak[key], values.get(key, 0))
            peak["children"] = max(peak["children"], children)
            peak["total"] = max(peak["total"], values.get("VmRSS", 0) + children)
            if trace:
                trace.write(f"{time.monotonic() - start:.3f} {values.get('RssAnon', 0)} "
                            f"{values.get('RssFile', 0)} {children}\n")
        time.sleep(args.interval / 1000.0)
    if trace:
        trace.close()
    print(
        f"PEAK rss_anon_mb={peak['RssAnon'] / 1024:.1f} rss_file_mb={peak['RssFile'] / 1024:.1f} "
        f"vm_rss_mb={peak['VmRSS'] / 1024:.1f} children_vm_rss_mb={peak['children'] / 1024:.1f} "
        f"largest_child_vm_rss_mb={peak['largest_child'] / 1024:.1f} total_vm_rss_mb={peak['total'] / 1024:.1f} "
        f"samples={samples} wall_s={time.monotonic() - start:.2f}",
        file=sys.stderr,
    )
    return process.returncode


if __name__ == "__main__":
    sys.exit(main())
