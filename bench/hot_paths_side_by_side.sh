#!/usr/bin/env bash
# The hot paths' rows for several trees side by side: each round runs every
# tree in turn (the order turns each round), three rounds, and one table gives
# each tree's median with every round's figure beside it. Rows: the mining relay
# with a 1 KiB answer (added us over the engine direct: relayed to the engine,
# to the chat route over HTTP, to the route in process), the chat route in turn
# with the client's connection kept (plain and streamed, ratio to the runtime
# direct) beside a bare event-loop relay measured in the same turns (the least
# one hop costs), the chat route with the caller's own connect (ratio) and,
# where the build counts them, this process's wake-ups per job.
# Usage: bench/hot_paths_side_by_side.sh <tree> [<tree> ...]
#   A tree is a source tree with its Release build in build/bench (cmake --preset
#   bench; targets bench_mining_relay bench_chat_route fake_runtime) or that
#   build folder itself. Nothing is built here.
# Env: ROUNDS (default 3); PROXY=1 adds the reverse proxy against nginx
#   (bench/proxy_vs_nginx.sh with each tree's bench_proxy_vs_nginx, PROXY_ARGS
#   passed on; default "5 1,8,64"), whose lines are printed per tree and round.
set -euo pipefail
(($# > 0)) || { sed -n 2,18p "$0" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-3}
builds=()
for tree in "$@"; do
    if [[ -x $tree/build/bench/bench/bench_mining_relay ]]; then builds+=("$(cd "$tree/build/bench" && pwd)")
    elif [[ -x $tree/bench/bench_mining_relay ]]; then builds+=("$(cd "$tree" && pwd)")
    else echo "no Release build with bench_mining_relay in $tree" >&2; exit 1; fi
    [[ -x ${builds[-1]}/bench/bench_chat_route && -x ${builds[-1]}/tests/fakes/fake_runtime ]] ||
        { echo "bench_chat_route or fake_runtime missing in ${builds[-1]}" >&2; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run_tree() {  # build index round
    local build=${builds[$1]} tag="$1.$2"
    "$build/bench/bench_mining_relay" --benchmark_filter='/1024/' \
        --benchmark_out="$out/relayjson.$tag" --benchmark_out_format=json >"$out/relay.$tag" 2>/dev/null
    FAKE_RUNTIME="$build/tests/fakes/fake_runtime" "$build/bench/bench_chat_route" \
        --benchmark_filter='^BM_Chat(Direct|Route|InTurn|InTurnStream)/' --benchmark_min_time=2 \
        --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        --benchmark_out="$out/chat.$tag" --benchmark_out_format=json >/dev/null 2>&1
    if [[ ${PROXY:-0} == 1 ]]; then
        # The proxy's own script and its nginx; its figures are printed as they are.
        # shellcheck disable=SC2086
        BENCH_BIN="$build/bench/bench_proxy_vs_nginx" "$here/bench/proxy_vs_nginx.sh" ${PROXY_ARGS:-5 1,8,64} \
            >"$out/proxy.$tag" 2>&1 || echo "proxy run failed" >>"$out/proxy.$tag"
    fi
    echo "$(date -u +%T) round $2 ${builds[$1]}: load $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/log"
}

n=${#builds[@]}
for ((round = 1; round <= rounds; ++round)); do
    for ((k = 0; k < n; ++k)); do
        if ((round % 2)); then run_tree "$k" "$round"; else run_tree "$((n - 1 - k))" "$round"; fi
    done
done
cat "$out/log"

/usr/bin/python3 - "$out" "$rounds" "${builds[@]}" <<'PY'
import json, re, statistics, sys, os
out, rounds, builds = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def relay(tag):
    got = {}
    for line in open(f"{out}/relay.{tag}"):
        if m := re.match(r"\s+(Relayed\w*)\s.*added (-?\d+) us", line):
            got[m.group(1)] = float(m.group(2))
    # Wake-ups per job, where the build counts them.
    for b in json.load(open(f"{out}/relayjson.{tag}"))["benchmarks"]:
        name = b["run_name"].split("/")[0][3:]
        if "wake_ups" in b and b.get("run_type") != "aggregate":
            got[name + " wake-ups"] = b["wake_ups"]
    return got
def chat(tag):
    runs = {b["run_name"].split("/")[0]: b for b in json.load(open(f"{out}/chat.{tag}"))["benchmarks"]
            if b.get("aggregate_name") == "median"}
    got = {}
    for kind, label in (("", "plain"), ("Stream", "streamed")):
        if (t := runs.get(f"BM_ChatInTurn{kind}")) is not None:
            got[f"in turn {label}"] = t["route_us"] / t["direct_us"]
            # A bare relay on the server's event loop: what one hop costs at the least.
            if "loop_us" in t:
                got[f"in turn {label} loop"] = t["loop_us"] / t["direct_us"]
            for leg in ("direct", "route"):
                if f"{leg}_wake_ups" in t:
                    got[f"in turn {label} {leg} wake-ups"] = t[f"{leg}_wake_ups"]
    d, r = runs.get("BM_ChatDirect"), runs.get("BM_ChatRoute")
    if d and r:
        got["own connect plain"] = r["real_time"] / d["real_time"]
    return got
rows = [("mining relay 1 KiB, added us: relayed", "relay", "Relayed", "{:.0f}"),
        ("  route over HTTP", "relay", "RelayedRouteHttp", "{:.0f}"),
        ("  route in process", "relay", "RelayedRouteInProcess", "{:.0f}"),
        ("chat route in turn, ratio: plain", "chat", "in turn plain", "{:.3f}"),
        ("  streamed", "chat", "in turn streamed", "{:.3f}"),
        ("  bare event-loop relay, in turn: plain", "chat", "in turn plain loop", "{:.3f}"),
        ("    streamed", "chat", "in turn streamed loop", "{:.3f}"),
        ("chat route, caller's own connect: plain", "chat", "own connect plain", "{:.3f}"),
        ("wake-ups per job: direct", "relay", "Direct wake-ups", "{:.1f}"),
        ("  relayed", "relay", "Relayed wake-ups", "{:.1f}"),
        ("  route over HTTP", "relay", "RelayedRouteHttp wake-ups", "{:.1f}"),
        ("  route in process", "relay", "RelayedRouteInProcess wake-ups", "{:.1f}"),
        ("  chat in turn plain: direct", "chat", "in turn plain direct wake-ups", "{:.1f}"),
        ("    route", "chat", "in turn plain route wake-ups", "{:.1f}"),
        ("  chat in turn streamed: direct", "chat", "in turn streamed direct wake-ups", "{:.1f}"),
        ("    route", "chat", "in turn streamed route wake-ups", "{:.1f}")]
figures = {}
for i in range(len(builds)):
    for r in range(1, rounds + 1):
        tag = f"{i}.{r}"
        figures[tag] = {"relay": relay(tag), "chat": chat(tag)}
width = max(len(r[0]) for r in rows)
print()
print(f"{'row':{width}}  " + "  ".join(f"[{i}] median (rounds)".ljust(30) for i in range(len(builds))))
for label, kind, key, fmt in rows:
    cells = []
    for i in range(len(builds)):
        vals = [figures[f"{i}.{r}"][kind].get(key) for r in range(1, rounds + 1)]
        vals = [v for v in vals if v is not None]
        cell = (fmt.format(statistics.median(vals)) + " (" + " ".join(fmt.format(v) for v in vals) + ")") if vals else "-"
        cells.append(cell.ljust(30))
    print(f"{label:{width}}  " + "  ".join(cells))
for i, b in enumerate(builds):
    print(f"[{i}] {b}")
for tag in sorted(t for t in figures):
    path = f"{out}/proxy.{tag}"
    if os.path.exists(path):
        i, r = tag.split(".")
        print(f"\nproxy against nginx, [{i}] round {r}:")
        print(open(path).read().rstrip())
PY
