#!/usr/bin/env python3
"""Memory of the program with its page idle, beside its floor, a bare GTK + WebKitGTK host (bench/bare_host.cpp).

Starts both programs in interleaved repetitions (the order alternating run by run), each with
KIVRA_STARTUP_MARKS=1; once the first command has been answered and DOMContentLoaded has fired, waits
`settle` seconds and reads the proportional set size (PSS) of every process of the program's tree from
/proc/<pid>/smaps. Prints, per program, the medians of the tree's total and of each process, and of
each process's PSS split by kind of mapping (the heap, other anonymous memory, files), the resident pages
(RSS) of each mapped file where the two differ, then the difference of the totals. The files' share moves
with the other programs that map the same libraries at the moment, so the private (unshared) memory is
printed beside it. The first run of each program only warms the caches and is not counted.

    bench/idle_memory.py <program> <bare_host> [repetitions] [settle seconds]

Runs inside a private desktop (tests/with-desktop.sh); bench/whole_program.sh calls it so.
"""
import os
import select
import statistics
import sys
import tempfile
import time

import startup  # bench/startup.py: starting a program and reading its start-up marks



def children(pid):
    """The pids of the processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def tree(pid):
    pids = [pid]
    for child in children(pid):
        pids += tree(child)
    return pids


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def pss_by_kind(pid):
    """{kind: kB} for one process: "heap" ([heap]), "anon" (other anonymous mappings, stacks included),
    "file" (mapped files, libraries included), and "total"; besides, "private": the pages no other
    process maps (USS), which do not move with what other programs on the machine have mapped."""
    kinds = {"heap": 0, "anon": 0, "file": 0}
    kind = "anon"
    private = 0
    path = ""
    try:
        with open(f"/proc/{pid}/smaps") as smaps:
            for line in smaps:
                fields = line.split()
                if not fields:
                    continue
                if not fields[0].endswith(":"):
                    # A mapping's first line: address range, mode, offset, device, inode [, path].
                    path = fields[5] if len(fields) > 5 else ""
                    if path == "[heap]":
                        kind = "heap"
                    elif path.startswith("/") and fields[4] != "0":
                        kind = "file"
                    else:
                        kind = "anon"
                elif fields[0] == "Pss:":
                    kinds[kind] += int(fields[1])
                elif fields[0] in ("Private_Clean:", "Private_Dirty:"):
                    private += int(fields[1])
                elif fields[0] == "Rss:" and kind == "file":
                    # The resident pages of each file, whatever else maps them: "rss <file name>".
                    label = "rss " + os.path.basename(path)
                    kinds[label] = kinds.get(label, 0) + int(fields[1])
    except OSError:
        pass
    kinds["total"] = kinds["heap"] + kinds["anon"] + kinds["file"]
    kinds["private"] = private
    return kinds


def run_once(argv, env, settle):
    """One start of `argv`: {label: kB} for the tree's total and each process and kind."""
    seen = set()

    def on_mark(fields):
        seen.add(fields[1])
        return seen

    with startup.started(argv, env) as process:
        startup.read_marks_until_ready(process, argv[0], on_mark)
        # Later marks and messages are read and dropped while the page settles, so the pipe never fills.
        settle_until = time.monotonic() + settle
        while (remaining := settle_until - time.monotonic()) > 0:
            ready, _, _ = select.select([process.stderr], [], [], remaining)
            if ready and not os.read(process.stderr.fileno(), 65536):
                break
        figures = {}
        total = 0
        for pid in tree(process.pid):
            name = process_name(pid)
            for kind, kb in pss_by_kind(pid).items():
                # Files are compared process by process, so the program's own process and the bare host's
                # share one name there.
                label = f"files {'UI process' if pid == process.pid else name} {kind[4:]}" if kind.startswith("rss ") \
                    else f"{name} {kind}"
                figures[label] = figures.get(label, 0) + kb
                if kind == "total":
                    total += kb
        figures["tree total"] = total
        figures["tree private"] = sum(kb for label, kb in figures.items() if label.endswith(" private"))
        return figures


def medians(runs):
    labels = sorted({label for run in runs for label in run})
    return {label: statistics.median(run.get(label, 0) for run in runs) for label in labels}


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, bare = sys.argv[1], sys.argv[2]
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    settle = float(sys.argv[4]) if len(sys.argv) > 4 else 8.0
    bare_data = tempfile.mkdtemp(prefix="bare-host-")
    env = dict(os.environ)
    ours, floor = [program], [bare, bare_data]
    run_once(ours, env, 1.0)
    run_once(floor, env, 1.0)
    ours_runs, floor_runs = [], []
    for repetition in range(repetitions):
        order = [(ours, ours_runs), (floor, floor_runs)]
        if repetition % 2:
            order.reverse()
        for argv, runs in order:
            runs.append(run_once(argv, env, settle))
    load = open("/proc/loadavg").read().split()[:3]
    print(f"memory with the page idle ({settle:g} s after the first answer), {repetitions} interleaved runs each "
          f"(load average {' '.join(load)})")
    mine, base = medians(ours_runs), medians(floor_runs)
    print("  PSS, MB (medians)    the program   the bare host")
    for label in sorted(set(mine) | set(base)):
        if label.startswith("files "):
            continue
        print(f"  {label:28s} {mine.get(label, 0) / 1024:8.1f}   {base.get(label, 0) / 1024:8.1f}")
    print("  resident pages of mapped files that differ by 128 kB or more (RSS, not shared out; medians, MB)")
    files = [(mine.get(label, 0) - base.get(label, 0), label) for label in set(mine) | set(base) if label.startswith("files ")]
    for difference, label in sorted(files, key=lambda item: -abs(item[0])):
        if abs(difference) >= 128:
            print(f"  {label[6:]:52s} {mine.get(label, 0) / 1024:8.1f}   {base.get(label, 0) / 1024:8.1f}   {difference / 1024:+6.1f}")
    difference = (mine["tree total"] - base["tree total"]) / 1024
    print(f"PSS of the process tree: {mine['tree total'] / 1024:.1f} MB against {base['tree total'] / 1024:.1f} MB "
          f"for the bare host ({difference:+.1f} MB; goal <= +10 MB)")
    private = (mine["tree private"] - base["tree private"]) / 1024
    print(f"private memory (USS) of the process tree: {mine['tree private'] / 1024:.1f} MB against "
          f"{base['tree private'] / 1024:.1f} MB for the bare host ({private:+.1f} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
