#!/usr/bin/env bash
# What one hop between threads costs on this machine, from a trace of the
# mining relay benchmark: per thread, how long each sendmsg takes (a write
# that wakes a sleeping reader is paid for in the sender) and, for the
# relay's and the route's threads, the time from each wake (epoll_wait
# returning after a wait) to the thread's next write, and from another
# thread's write to that wake: the whole hop. System-call
# tracepoints, not strace, so the timings are close to untraced ones.
# Usage: bench/hop_costs.sh [benchmark filter, default BM_RelayedRouteHttp/1024]
# Env: BENCH_BIN (default build/bench/bench/bench_mining_relay). Needs perf and
# root (or kernel.perf_event_paranoid -1) for the tracepoints.
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-BM_RelayedRouteHttp/1024}
bin=${BENCH_BIN:-build/bench/bench/bench_mining_relay}
[[ -x $bin ]] || { echo "build it first: cmake --preset bench && cmake --build build/bench --target bench_mining_relay" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is missing (linux-perf)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

events=syscalls:sys_enter_sendmsg,syscalls:sys_exit_sendmsg,syscalls:sys_enter_epoll_wait,syscalls:sys_exit_epoll_wait
perf record -q -e "$events" -o "$work/trace.data" -- \
    "$bin" --benchmark_filter="$filter" --benchmark_min_time=0.5 >"$work/bench.txt" 2>/dev/null
sed 's/\x1b\[[0-9;]*m//g' "$work/bench.txt" | grep -E '^BM_' || true
perf script -i "$work/trace.data" -F comm,tid,time,event 2>/dev/null >"$work/trace.txt"
/usr/bin/python3 - "$work/trace.txt" <<'PY'
import collections, re, statistics, sys
events = collections.defaultdict(list)  # (comm, tid) -> [(us, event)]
for line in open(sys.argv[1]):
    m = re.match(r"\s*(.+?)\s+(\d+)\s+([\d.]+):\s+syscalls:sys_(\w+):", line)
    if m:
        events[(m.group(1), int(m.group(2)))].append((float(m.group(3)) * 1e6, m.group(4)))
def quartiles(values):
    if len(values) < 4:
        return "n/a"
    q = statistics.quantiles(values, n=4)
    return f"median {statistics.median(values):6.1f} us  (quartiles {q[0]:.1f} / {q[2]:.1f})"
print(f"{'thread':24} {'sendmsg calls':>13}  time in sendmsg")
wakes = {}
for (comm, tid), seq in sorted(events.items(), key=lambda kv: -len(kv[1])):
    sends, to_write = [], []
    start = woke = enter = None
    for us, event in seq:
        if event == "enter_sendmsg":
            start = us
            if woke is not None:
                to_write.append(us - woke)
                woke = None
        elif event == "exit_sendmsg" and start is not None:
            sends.append(us - start)
            start = None
        elif event == "enter_epoll_wait":
            enter = us
            woke = None
        elif event == "exit_epoll_wait":
            # A wait that lasted: the thread slept and was woken.
            if enter is not None and us - enter > 5:
                woke = us
    if sends:
        print(f"{comm + ' ' + str(tid):24} {len(sends):13}  {quartiles(sends)}")
    if comm in ("mining", "route-http") and to_write:
        wakes[comm] = to_write
for comm, values in wakes.items():
    print(f"{comm}: from a wake to its next write, {len(values)} times: {quartiles(values)}")
# A whole hop: from the latest write begun on another thread to this
# thread's wake after a wait.
timeline = sorted((us, comm, tid, event) for (comm, tid), seq in events.items() for us, event in seq)
last_send = {}  # tid -> start of its latest sendmsg
entered = {}
hops = collections.defaultdict(list)
for us, comm, tid, event in timeline:
    if event == "enter_sendmsg":
        last_send[tid] = us
    elif event == "enter_epoll_wait":
        entered[tid] = us
    elif event == "exit_epoll_wait" and comm in ("mining", "route-http"):
        if tid in entered and us - entered[tid] > 5:
            others = [t for k, t in last_send.items() if k != tid and t > entered[tid]]
            if others:
                hops[comm].append(us - max(others))
for comm, values in hops.items():
    print(f"{comm}: from another thread's write to its wake, {len(values)} times: {quartiles(values)}")
PY
