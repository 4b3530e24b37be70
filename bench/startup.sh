#!/usr/bin/env bash
# Start-up of the headless server: from exec of `velantrine --serve` to its
# "ready" announcement, on an empty home and then over several later runs;
# the dynamic loader's share, the shared libraries it maps and its private
# memory once idle.
# Usage: bench/startup.sh [runs, default 10]
# Env: VELANTRINE_BIN (default build/release/app/velantrine, else build/bench/app/velantrine).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
bin=${VELANTRINE_BIN:-}
if [[ -z $bin ]]; then
    for candidate in build/release/app/velantrine build/bench/app/velantrine; do
        [[ -x $candidate ]] && { bin=$candidate; break; }
    done
fi
[[ -x ${bin:-} ]] || { echo "build it first: cmake --preset release && cmake --build build/release --target velantrine" >&2; exit 1; }
python3 - "$bin" "$runs" <<'PY'
import json, os, re, signal, statistics, subprocess, sys, tempfile, time
binary, runs = os.path.abspath(sys.argv[1]), int(sys.argv[2])

def ready(home):
    try:
        with open(os.path.join(home, ".velantrine", "native-server.json")) as f:
            return json.load(f).get("state") == "ready"
    except (OSError, ValueError):
        return False

def one(home, first=False, extra_env=None):
    try:
        os.remove(os.path.join(home, ".velantrine", "native-server.json"))
    except OSError:
        pass
    env = dict(os.environ, HOME=home, VELANTRINE_LOG="info")
    env.update(extra_env or {})
    t0 = time.perf_counter()
    p = subprocess.Popen([binary, "--serve"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE if extra_env else subprocess.DEVNULL)
    while not ready(home):
        if p.poll() is not None:
            sys.exit(f"the server ended early ({p.returncode})")
        if time.perf_counter() - t0 > 30:
            p.kill(); sys.exit("no ready announcement in 30 s")
        time.sleep(0.0005)
    took = (time.perf_counter() - t0) * 1000
    info = {}
    if first:
        time.sleep(2)
        with open(f"/proc/{p.pid}/maps") as f:
            libs = {l.split()[-1] for l in f if ".so" in l.split()[-1]}
        info["libs"] = len(libs)
        with open(f"/proc/{p.pid}/smaps_rollup") as f:
            text = f.read()
        private = sum(int(m) for m in re.findall(r"Private_(?:Clean|Dirty):\s+(\d+) kB", text))
        info["private_kib"] = private
    p.send_signal(signal.SIGTERM)
    try:
        _, err = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill(); p.wait(); err = b""
    if extra_env and err:
        m = re.search(rb"total startup time in dynamic loader:\s+([\d,]+) cycles", err)
        info["loader_cycles"] = int(m.group(1).replace(b",", b"")) if m else None
    return took, info

home = tempfile.mkdtemp(prefix="vtn-start-")
first, info = one(home, True)
times = sorted(one(home)[0] for _ in range(runs))
_, loader = one(home, extra_env={"LD_DEBUG": "statistics"})
subprocess.run(["rm", "-rf", home])
print(f"first start (empty home) to ready: {first:.1f} ms")
print(f"later starts to ready over {runs} runs: median {statistics.median(times):.1f} ms, best {times[0]:.1f} ms, worst {times[-1]:.1f} ms")
print(f"shared libraries mapped: {info['libs']}; private memory idle: {info['private_kib'] / 1024:.1f} MiB")
if loader.get("loader_cycles"):
    print(f"dynamic loader before main: {loader['loader_cycles'] / 1e6:.1f} M cycles")
PY
