#!/usr/bin/env python3
"""Start-up of the program beside its floor, a bare GTK + WebKitGTK host (bench/bare_host.cpp).

Starts both programs in interleaved repetitions (the order alternating run by run), each with
KIVRA_STARTUP_MARKS=1, reads the marks they write on standard error ("startup-mark <name> [detail]
<CLOCK_MONOTONIC microseconds>") and places each on the clock of the moment just before the process was
started. A run ends once the first command has been answered and DOMContentLoaded has fired; the process
is then ended. Prints, for each mark, the median (and min-max) over the measured runs, and the two
figures of interest beside the floor: start to DOMContentLoaded, and start to the first command answered.
The first run of each program only warms the caches and the data folder and is not counted.

    bench/startup.py <program> <bare_host> [repetitions]

Runs inside a private desktop (tests/with-desktop.sh); bench/whole_program.sh calls it so.
"""
import contextlib
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

RUN_LIMIT_SECONDS = 30
# A run is complete once both of these have been seen.
PAGE_READY = "dom-content-loaded"
FIRST_REPLY = "command-answered"


@contextlib.contextmanager
def started(argv, env):
    """Starts `argv` with start-up marks on, in a process group of its own; yields the process and ends the
    whole group when the block ends."""
    process = subprocess.Popen(argv, env=dict(env, KIVRA_STARTUP_MARKS="1"), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        yield process
    finally:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        process.stderr.close()


def read_marks_until_ready(process, name, on_mark):
    """Reads the start-up marks of `process` (named `name` in errors) until the page is ready and the first
    command is answered, handing each mark line's fields to `on_mark`, which answers the names seen so
    far."""
    buffer = b""
    deadline = time.monotonic() + RUN_LIMIT_SECONDS
    seen = set()
    while not (PAGE_READY in seen and FIRST_REPLY in seen):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise RuntimeError(f"{name}: no complete start-up within {RUN_LIMIT_SECONDS} s: {sorted(seen)}")
        ready, _, _ = select.select([process.stderr], [], [], remaining)
        if not ready:
            continue
        chunk = os.read(process.stderr.fileno(), 65536)
        if not chunk:
            raise RuntimeError(f"{name} ended during start-up (status {process.wait()}): {sorted(seen)}")
        buffer += chunk
        *lines, buffer = buffer.split(b"\n")
        for line in lines:
            fields = line.decode("utf-8", "replace").split()
            if len(fields) >= 3 and fields[0] == "startup-mark":
                seen = on_mark(fields)


def run_once(argv, env):
    """One start of `argv`: {mark: ms since the start}, the first of each name; details kept in the name
    of resource marks so their order shows."""
    start = time.monotonic_ns() // 1000
    marks = {}

    def on_mark(fields):
        name = fields[1] if len(fields) == 3 else fields[1] + " " + " ".join(fields[2:-1])
        if name.startswith(("command-received ", "command-answered ")):
            name = name.split()[0]
        marks.setdefault(name, (int(fields[-1]) - start) / 1000.0)
        return marks.keys()

    with started(argv, env) as process:
        read_marks_until_ready(process, argv[0], on_mark)
    return marks


def summary(runs):
    names = {}
    for marks in runs:
        for name, at in marks.items():
            names.setdefault(name, []).append(at)
    return {name: values for name, values in names.items()}


def print_marks(title, runs):
    print(f"-- {title}: marks, ms since the process was started (median, min-max over {len(runs)} runs)")
    table = summary(runs)
    for name, values in sorted(table.items(), key=lambda item: statistics.median(item[1])):
        print(f"  {statistics.median(values):8.1f}  ({min(values):7.1f}-{max(values):7.1f})  {name}")


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, bare = sys.argv[1], sys.argv[2]
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    bare_data = tempfile.mkdtemp(prefix="bare-host-")
    env = dict(os.environ)
    ours = [program]
    floor = [bare, bare_data]
    run_once(ours, env)
    run_once(floor, env)
    ours_runs, floor_runs = [], []
    for repetition in range(repetitions):
        order = [(ours, ours_runs), (floor, floor_runs)]
        if repetition % 2:
            order.reverse()
        for argv, runs in order:
            runs.append(run_once(argv, env))
    load = open("/proc/loadavg").read().split()[:3]
    print(f"start-up, {repetitions} interleaved runs each (load average {' '.join(load)})")
    print_marks("the program", ours_runs)
    print_marks("the bare host", floor_runs)
    for label, name in (("start to DOMContentLoaded", PAGE_READY), ("start to the first command answered", FIRST_REPLY)):
        mine = statistics.median(run[name] for run in ours_runs)
        base = statistics.median(run[name] for run in floor_runs)
        print(f"{label}: {mine:.1f} ms against {base:.1f} ms for the bare host ({mine / base:.2f}x; goal <= 1.10x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
