#!/usr/bin/env python3
"""Where the web process's main thread spends the time between the page's first script and the first
command, by library: each program is started under `perf record` (interleaved, the order alternating run
by run, after one warm-up start each), its start-up marks (bench/startup.py) bound the samples, and the
samples of the web process's main thread are counted by the first library of note on their call chain:
fonts (fontconfig, FreeType, HarfBuzz), ICU, JavaScriptCore, WebKit (style, layout, paint), the kernel
(page faults, system calls) and the C library (mostly malloc). Prints milliseconds of main-thread time
per run (samples / frequency) and the marks' span.

    bench/startup_profile.py <repetitions> <program> [program ...]

Needs `perf` and a private desktop (tests/with-desktop.sh); the programs are started with no arguments.
"""
import collections
import os
import re
import statistics
import subprocess
import sys
import tempfile

FREQUENCY = 2000
RUN_LIMIT_SECONDS = 10
FIRST, LAST = "page-first-script", "command-received desktop_status"
KINDS = (
    ("fonts", ("libfontconfig", "libfreetype", "libharfbuzz", "libexpat")),
    ("ICU", ("libicu",)),
    ("JavaScriptCore", ("libjavascriptcore", "perf-")),
)


def profile_once(program, folder, name):
    """One start under perf until the run limit; answers (perf data file, {mark: seconds})."""
    data = os.path.join(folder, name + ".data")
    env = dict(os.environ, KIVRA_STARTUP_MARKS="1")
    with open(os.path.join(folder, name + ".marks"), "w+") as marks:
        subprocess.run(["timeout", str(RUN_LIMIT_SECONDS), "perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-F",
                        str(FREQUENCY), "-g", "-o", data, "--", program], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=marks)
        marks.seek(0)
        found = {}
        for line in marks:
            fields = line.split()
            if len(fields) >= 3 and fields[0] == "startup-mark":
                found.setdefault(" ".join(fields[1:-1]), int(fields[-1]) / 1e6)
    return data, found


def kind_of(libraries):
    for kind, prefixes in KINDS:
        if any(library.startswith(prefixes) for library in libraries):
            return kind
    if libraries and libraries[0].startswith("[kernel"):
        return "kernel"
    if any(library.startswith("libwebkit2gtk") for library in libraries):
        return "WebKit (style, layout, paint)"
    return libraries[0] if libraries else "?"


def count(data, begin, end):
    """Samples of the web process's main thread between `begin` and `end`, by kind."""
    text = subprocess.run(["perf", "script", "-i", data, "--time", f"{begin:.6f},{end:.6f}", "-F",
                           "comm,tid,time,ip,sym,dso"], capture_output=True, text=True).stdout
    kinds = collections.Counter()
    for block in text.split("\n\n"):
        lines = [line for line in block.strip().split("\n") if line.strip()]
        if not lines or not lines[0].split()[0].startswith("WebKitWebProc"):
            continue
        libraries = []
        for frame in lines[1:]:
            match = re.search(r"\(([^)]*)\)\s*$", frame)
            if match:
                libraries.append(os.path.basename(match.group(1)).split(".so")[0])
        kinds[kind_of(libraries)] += 1
    return kinds


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    repetitions, programs = int(sys.argv[1]), sys.argv[2:]
    totals = {program: collections.Counter() for program in programs}
    spans = {program: [] for program in programs}
    with tempfile.TemporaryDirectory(prefix="startup-profile-") as folder:
        for program in programs:
            profile_once(program, folder, "warm-up")
        for repetition in range(repetitions):
            shift = repetition % len(programs)
            for index in list(range(shift, len(programs))) + list(range(shift)):
                program = programs[index]
                data, marks = profile_once(program, folder, f"{index}-{repetition}")
                if FIRST not in marks or LAST not in marks:
                    print(f"{program}: run {repetition} has no {FIRST} / {LAST} mark", file=sys.stderr)
                    continue
                spans[program].append((marks[LAST] - marks[FIRST]) * 1000)
                totals[program] += count(data, marks[FIRST], marks[LAST])
    print(f"first script to the first command, web process main thread, ms per run "
          f"(load average {' '.join(open('/proc/loadavg').read().split()[:3])})")
    for program in programs:
        runs = len(spans[program])
        if not runs:
            continue
        print(f"-- {program}: {runs} runs, span median {statistics.median(spans[program]):.1f} ms "
              f"({min(spans[program]):.1f}-{max(spans[program]):.1f})")
        for kind, samples in totals[program].most_common():
            print(f"  {samples * 1000 / FREQUENCY / runs:7.1f}  {kind}")
        print(f"  {sum(totals[program].values()) * 1000 / FREQUENCY / runs:7.1f}  busy in all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
