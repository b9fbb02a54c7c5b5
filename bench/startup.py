#!/usr/bin/env python3
"""Start-up of the program beside its floor, a bare GTK + WebKitGTK host (bench/bare_host.cpp).

Starts both programs in interleaved repetitions (the order alternating run by run), each with
KIVRA_STARTUP_MARKS=1, reads the marks they write on standard error ("startup-mark <name> [detail]
<CLOCK_MONOTONIC microseconds>") and places each on the clock of the moment just before the process was
started. A run ends once the first command has been answered and DOMContentLoaded has fired; the process
is then ended. Prints, for each mark, the median (and min-max) over the measured runs, and the two
figures of interest beside the floor: start to DOMContentLoaded, and start to the first command answered.
The first run of each program only warms the caches and the data folder and is not counted.

    bench/startup.py <program> <bare_host> [repetitions [program ...]]

Further programs after the repetitions (another build, say) are started in the same interleaved runs and
reported beside the first.

    bench/startup.py --restored <dev_gateway> <window_bench> <repetitions> <program> [program ...]

A restored session instead: starts the development gateway, signs in once with the session remembered
(`window_bench remember-session`) in a fresh data folder, and then starts each program in that folder, so
that every start restores the session. A run then also waits until the signed-in screen has been drawn
and its conversation list holds a row; there is no bare host. Needs a Secret Service on the bus
(tests/with-keyring.sh).

Runs inside a private desktop (tests/with-desktop.sh); bench/whole_program.sh calls it so.
"""
import contextlib
import os
import select
import shutil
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
# A run with a restored session also waits for these: the signed-in screen drawn, and drawn with a row.
SIGNED_IN = ("workspace-drawn", "chat-list-drawn")
# The development gateway's first account (tests/dev_gateway/seed.cpp).
DEMO_ACCOUNT = ("demo@example.com", "demo-password")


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


def read_marks_until_ready(process, name, on_mark, wanted=(PAGE_READY, FIRST_REPLY)):
    """Reads the start-up marks of `process` (named `name` in errors) until every mark in `wanted` has been
    seen (by default: the page is ready and the first command is answered), handing each mark line's
    fields to `on_mark`, which answers the names seen so far."""
    buffer = b""
    deadline = time.monotonic() + RUN_LIMIT_SECONDS
    seen = set()
    while not all(mark in seen for mark in wanted):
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


def run_once(argv, env, wanted=(PAGE_READY, FIRST_REPLY)):
    """One start of `argv`, until the marks in `wanted`: {mark: ms since the start}, the first of each
    name; details kept in the name of resource marks so their order shows. A command's marks count once
    under their bare name (the first command) and once with the command's name."""
    start = time.monotonic_ns() // 1000
    marks = {}

    def on_mark(fields):
        name = fields[1] if len(fields) == 3 else fields[1] + " " + " ".join(fields[2:-1])
        at = (int(fields[-1]) - start) / 1000.0
        if name.startswith(("command-received ", "command-answered ")):
            marks.setdefault(name.split()[0], at)
        marks.setdefault(name, at)
        return marks.keys()

    with started(argv, env) as process:
        read_marks_until_ready(process, argv[0], on_mark, wanted)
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
        shown = name if len(name) <= 100 else name[:97] + "..."
        print(f"  {statistics.median(values):8.1f}  ({min(values):7.1f}-{max(values):7.1f})  {shown}")


def interleaved(programs, repetitions, env, wanted):
    """Starts each of `programs` (argument lists) once to warm up, then `repetitions` times each, the order
    rotating run by run; answers the runs of each program in the same order."""
    for argv in programs:
        run_once(argv, env, wanted)
    runs = [[] for _ in programs]
    for repetition in range(repetitions):
        order = list(range(len(programs)))
        shift = repetition % len(order)
        for index in order[shift:] + order[:shift]:
            runs[index].append(run_once(programs[index], env, wanted))
    return runs


def load_average():
    return " ".join(open("/proc/loadavg").read().split()[:3])


# The phases of start-up both programs mark, as (label, from mark, to mark); "start" is the moment just
# before the process was started.
PHASES = (
    ("exec to main", "start", "main"),
    ("main to GTK initialised", "main", "gtk-initialised"),
    ("GTK initialised to the web context", "gtk-initialised", "web-context-created"),
    ("web context to the start page served", "web-context-created", "served /index.html"),
    ("start page served to the first script", "served /index.html", "page-first-script"),
    ("first script to the first command", "page-first-script", "command-received"),
    ("first command to its answer", "command-received", "command-answered"),
)


def print_phases(named_runs):
    """The median (min-max) of each phase within each run, one column per program."""
    print("-- phases within each run, ms: median (min-max)")
    print("  " + " | ".join(f"{name:>24}" for name, _ in named_runs) + " | phase")
    for label, begin, end in PHASES:
        cells = []
        for _, runs in named_runs:
            values = [run[end] - run.get(begin, 0.0) for run in runs if end in run and (begin == "start" or begin in run)]
            cells.append(f"{statistics.median(values):6.1f} ({min(values):6.1f}-{max(values):6.1f})" if values else f"{'-':>24}")
        print("  " + " | ".join(f"{cell:>24}" for cell in cells) + f" | {label}")


def beside_bare_host(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    program, bare = argv[0], argv[1]
    repetitions = int(argv[2]) if len(argv) > 2 else 10
    others = argv[3:]
    bare_data = tempfile.mkdtemp(prefix="bare-host-")
    env = dict(os.environ)
    floor_runs, ours_runs, *others_runs = interleaved([[bare, bare_data], [program]] + [[other] for other in others],
                                                      repetitions, env, (PAGE_READY, FIRST_REPLY))
    print(f"start-up, {repetitions} interleaved runs each (load average {load_average()})")
    print_marks(f"the program ({program})", ours_runs)
    for other, runs in zip(others, others_runs):
        print_marks(f"the program ({other})", runs)
    print_marks("the bare host", floor_runs)
    print_phases([(os.path.basename(program), ours_runs)] + [(os.path.basename(other), runs) for other, runs in zip(others, others_runs)] +
                 [("bare host", floor_runs)])
    for label, name in (("start to DOMContentLoaded", PAGE_READY), ("start to the first command answered", FIRST_REPLY)):
        base = statistics.median(run[name] for run in floor_runs)
        for shown, runs in zip([program] + others, [ours_runs] + others_runs):
            mine = statistics.median(run[name] for run in runs)
            print(f"{label} ({shown}): {mine:.1f} ms against {base:.1f} ms for the bare host "
                  f"({mine / base:.2f}x; goal <= 1.10x)")
    return 0


@contextlib.contextmanager
def development_gateway(dev_gateway, folder):
    """Starts the development gateway with its authority's certificate in `folder`; yields the environment
    that points a program at it. Stops it when the block ends."""
    ca_file = os.path.join(folder, "gateway-ca.pem")
    log = open(os.path.join(folder, "gateway.log"), "w+b")
    process = subprocess.Popen([dev_gateway, "--ca-file", ca_file], stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + RUN_LIMIT_SECONDS
        origin = ""
        while not origin.startswith("https://"):
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the development gateway did not start: {open(log.name).read()}")
            time.sleep(0.05)
            lines = open(log.name).read().split("\n")
            origin = lines[0] if len(lines) > 1 else ""
        yield {"MSG_KIVRA_GATEWAY_ORIGIN": origin, "MSG_KIVRA_GATEWAY_CA_FILE": ca_file}
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()


RESTORED = "command-answered restore_session"


def modules_after_restore(run):
    """The times of the modules served after the restore was answered (the signed-in screen's)."""
    return [at for name, at in run.items() if name.startswith("served /") and name.endswith(".js") and at >= run[RESTORED]]


AFTER_RESTORE = (
    ("to the first module served", lambda run: min(modules_after_restore(run)) - run[RESTORED]),
    ("first to last module served", lambda run: max(modules_after_restore(run)) - min(modules_after_restore(run))),
    ("to the signed-in screen shown", lambda run: run["workspace-shown"] - run[RESTORED]),
    ("to the signed-in screen drawn", lambda run: run[SIGNED_IN[0]] - run[RESTORED]),
    ("signed-in screen shown to drawn", lambda run: run[SIGNED_IN[0]] - run["workspace-shown"]),
    ("to its conversation list drawn", lambda run: run[SIGNED_IN[1]] - run[RESTORED]),
)


def with_restored_session(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    dev_gateway, window_bench, repetitions, programs = argv[0], argv[1], int(argv[2]), argv[3:]
    folder = tempfile.mkdtemp(prefix="restored-session-")
    try:
        with development_gateway(dev_gateway, folder) as gateway:
            data = os.path.join(folder, "data")
            os.mkdir(data, 0o700)
            env = dict(os.environ, XDG_DATA_HOME=data, **gateway)
            signed_in = subprocess.run([window_bench, "remember-session", *DEMO_ACCOUNT], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       timeout=120)
            if signed_in.returncode != 0:
                raise RuntimeError(f"signing in failed: {signed_in.stderr.decode('utf-8', 'replace')[-2000:]}")
            all_runs = interleaved([[program] for program in programs], repetitions, env,
                                   (PAGE_READY, FIRST_REPLY) + SIGNED_IN)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"start-up with a restored session, {repetitions} interleaved runs each (load average {load_average()})")
    for program, runs in zip(programs, all_runs):
        print_marks(f"the program ({program})", runs)
    print_phases([(os.path.basename(program), runs) for program, runs in zip(programs, all_runs)])
    for label, name in (("start to the restore answered", RESTORED),
                        ("start to the signed-in screen drawn", SIGNED_IN[0]),
                        ("start to its conversation list drawn", SIGNED_IN[1])):
        for program, runs in zip(programs, all_runs):
            print(f"{label} ({program}): {statistics.median(run[name] for run in runs):.1f} ms")
    # Within each run, from the restore's answer: the moments the signed-in screen's modules decide.
    print("from the restore answered, within each run (median, min-max):")
    for label, measure in AFTER_RESTORE:
        for program, runs in zip(programs, all_runs):
            values = [measure(run) for run in runs]
            print(f"  {label} ({program}): {statistics.median(values):.1f} ms ({min(values):.1f}-{max(values):.1f})")
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--restored":
        return with_restored_session(sys.argv[2:])
    return beside_bare_host(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
