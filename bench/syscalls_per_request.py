#!/usr/bin/env python3
"""System calls per request of a native_bench request figure, by thread role and kind.

Records every system call entry of one native_bench run with perf (the tracepoint raw_syscalls:sys_enter,
far less intrusive than strace, which stops the process at every call), then sorts the threads by what
they do and divides each role's calls by the number of requests:
  lane     - a runtime lane making our exchanges (sendmsg/recvmsg through Asio)
  main     - the client thread that starts each command and waits for its answer
  plain    - the plain keep-alive client (blocking send/recv)
  gateway  - the in-process fake gateway (send/recv and epoll)
Requests are counted as the lanes' sendmsg calls (one per request; the TLS handshakes of a run are a few
more), or the plain client's sends. Set-up, warm-up and Google Benchmark's shorter trial runs are included;
with a few seconds of requests they are below the second decimal.

Needs perf with permission to trace system calls (root, or perf_event_paranoid <= -1).

  bench/syscalls_per_request.py build-release/bench/native_bench \
      'GatewayRequestSmallJson/workers:2/real_time/threads:1' [seconds]
  bench/syscalls_per_request.py build-release/bench/native_bench 'DirectKeepAlive/workers:2/real_time/threads:1'
"""
import collections
import os
import re
import subprocess
import sys
import tempfile

NAMES = {0: 'read', 1: 'write', 7: 'poll', 202: 'futex', 232: 'epoll_wait', 233: 'epoll_ctl', 281: 'epoll_pwait',
         44: 'sendto', 45: 'recvfrom', 46: 'sendmsg', 47: 'recvmsg', 286: 'timerfd_settime', 16: 'ioctl'}
FUTEX_OPS = {0: 'wait', 1: 'wake', 9: 'wait_bitset', 10: 'wake_bitset'}
MSG_PEEK = 0x2


def kind(nr, args):
    name = NAMES.get(nr, 'nr%d' % nr)
    if name == 'futex':
        name += '.' + FUTEX_OPS.get(int(args[1], 16) & 0x7f, 'other')
    elif name == 'recvfrom' and int(args[3], 16) & MSG_PEEK:
        name += '.peek'  # the kept connection's idle check
    elif name == 'epoll_wait':
        name += '.poll' if int(args[3], 16) == 0 else '.wait'  # a timeout of 0: the scheduler's poll
    return name


def role(calls):
    if calls['sendmsg'] and (calls['recvmsg'] or calls['recvfrom.peek']):
        return 'lane'
    if calls['sendto'] and (calls['epoll_wait.poll'] or calls['epoll_wait.wait']):
        return 'gateway'
    if calls['sendto']:
        return 'plain'
    if sum(calls.values()) > 1000:
        return 'main'
    return 'other'


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary, benchmark = sys.argv[1], sys.argv[2]
    seconds = sys.argv[3] if len(sys.argv) > 3 else '3'
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, 'perf.data')
        run = subprocess.run(['perf', 'record', '-q', '-e', 'raw_syscalls:sys_enter', '-o', data, binary,
                              '--benchmark_filter=' + benchmark, '--benchmark_min_time=' + seconds],
                             capture_output=True, text=True, check=True)
        print('\n'.join(line for line in run.stdout.splitlines() if benchmark.split('/')[0] in line))
        script = subprocess.run(['perf', 'script', '-i', data, '-F', 'tid,trace'], capture_output=True, text=True,
                                check=True)
    threads = collections.defaultdict(collections.Counter)
    for line in script.stdout.splitlines():
        match = re.match(r'\s*(\d+)\s+NR (\d+) \(([^)]*)\)', line)
        if match:
            threads[match.group(1)][kind(int(match.group(2)), match.group(3).split(', '))] += 1
    roles = collections.defaultdict(collections.Counter)
    for calls in threads.values():
        roles[role(calls)] += calls
    requests = roles['lane']['sendmsg'] or roles['plain']['sendto']
    if not requests:
        sys.exit('no requests found')
    print('requests: %d' % requests)
    for name in ('lane', 'main', 'plain', 'gateway'):
        calls = roles.get(name)
        if not calls:
            continue
        total = sum(calls.values()) / requests
        kinds = '  '.join('%s %.2f' % (k, v / requests) for k, v in calls.most_common() if v / requests >= 0.01)
        print('%-8s %6.2f  %s' % (name, total, kinds))


if __name__ == '__main__':
    main()
