#!/usr/bin/env bash
# Chat completion through our job route vs straight to the fake llama-server:
# prints each pair's time per request and the ratio (goal: at most 1.10), and
# the route again with the client's connection to it reused: what the route
# adds apart from the one connect per request that the client's write costs;
# and two bare relays on a kept connection, the least a hop costs here; and
# the direct request, the route and one relay in turn, request by request.
# Usage: bench/chat_route_overhead.sh <build dir>   (a Release build)
set -euo pipefail
build=${1:-build-release}
ninja -C "$build" -j2 bench_chat_route fake_runtime >/dev/null
export FAKE_RUNTIME="$(cd "$build" && pwd)/tests/fakes/fake_runtime"
out=$(mktemp)
"$build/bench/bench_chat_route" --benchmark_out="$out" --benchmark_out_format=json --benchmark_min_time=2 \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
for kind in ("", "Stream"):
    d, r = runs[f"BM_ChatDirect{kind}"], runs[f"BM_ChatRoute{kind}"]
    unit = d["time_unit"]
    line = (f"{'streaming' if kind else 'plain':9}  direct {d['real_time']:.1f} {unit}  route {r['real_time']:.1f} {unit}  "
            f"ratio {r['real_time'] / d['real_time']:.3f}  added {r['real_time'] - d['real_time']:.1f} {unit}/request")
    if (k := runs.get(f"BM_ChatRoute{kind}Reused")) is not None:
        line += (f"  | reused connection: route {k['real_time']:.1f} {unit}  ratio {k['real_time'] / d['real_time']:.3f}  "
                 f"added {k['real_time'] - d['real_time']:.1f}, the client's connect {r['real_time'] - k['real_time']:.1f}")
    for name, label in (("Floor", "blocking relay"), ("Loop", "event-loop relay")):
        if (f := runs.get(f"BM_Chat{name}{kind}")) is not None:
            line += f"  | {label} {f['real_time']:.1f} {unit}  ratio {f['real_time'] / d['real_time']:.3f}"
    print(line)
    # The three in turn, request by request: the ratio least moved by a
    # machine whose speed drifts between the rows above.
    if (t := runs.get(f"BM_ChatInTurn{kind}")) is not None:
        d, k, l = t["direct_us"], t["route_us"], t["loop_us"]
        print(f"{'':9}  in turn: direct {d:.1f} us  route, client's connection kept {k:.1f} us  ratio {k / d:.3f}  "
              f"added {k - d:.1f} us/request  | event-loop relay {l:.1f} us  ratio {l / d:.3f}")
PY
rm -f "$out"
