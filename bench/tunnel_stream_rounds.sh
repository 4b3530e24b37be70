#!/usr/bin/env bash
# One large stream through the domain tunnel to a service that reads (the
# echo server of bench_tunnel_vs_direct), for two builds side by side: the
# runs alternate A, B, A, B, ... so a change in the machine's load falls on
# both. Prints each run's one-stream figure with the load average, then the
# median of each build and the ratio B/A.
# Usage: bench/tunnel_stream_rounds.sh TREE_A TREE_B [MiB each way, default 1024] [rounds, default 3]
#   TREE_*: a source tree whose bench preset is built (build/bench/bench/bench_tunnel_vs_direct).
set -euo pipefail
[[ $# -ge 2 ]] || { sed -n 2,9p "$0" >&2; exit 2; }
a=$1 b=$2 mib=${3:-1024} rounds=${4:-3}
for tree in "$a" "$b"; do
    [[ -x $tree/build/bench/bench/bench_tunnel_vs_direct ]] || { echo "not built: $tree" >&2; exit 1; }
done

# "one stream, N MiB each way: direct X MiB/s, tunnel Y MiB/s, ratio R" -> "X Y"
one_stream() {
    taskset -c 2-7 "$1/build/bench/bench/bench_tunnel_vs_direct" "$mib" 2>/dev/null |
        sed -n 's/^one stream.*direct \([0-9.]*\) MiB\/s, tunnel \([0-9.]*\) MiB\/s.*/\1 \2/p'
}

declare -a ta tb
for ((r = 1; r <= rounds; r++)); do
    for side in a b; do
        tree=${!side}
        load=$(cut -d' ' -f1-3 /proc/loadavg)
        read -r direct tunnel < <(one_stream "$tree")
        printf 'round %d %s %-20s direct %6s MiB/s  tunnel %6s MiB/s  load %s\n' "$r" "$side" "$(basename "$tree")" \
            "$direct" "$tunnel" "$load"
        if [[ $side == a ]]; then ta+=("$tunnel"); else tb+=("$tunnel"); fi
    done
done
python3 - "${ta[*]}" "${tb[*]}" <<'PY'
import statistics, sys
a = [float(x) for x in sys.argv[1].split()]
b = [float(x) for x in sys.argv[2].split()]
ma, mb = statistics.median(a), statistics.median(b)
print(f"tunnel one stream, median: A {ma:.0f} MiB/s, B {mb:.0f} MiB/s, B/A {mb / ma:.3f}")
PY
