#!/usr/bin/env bash
# What one outsider costs the headless server: its resident memory (VmRSS,
# and the peak VmHWM) before and after each attack on its read path, and how
# long /api/health takes while the REST server is full of slow bodies.
#   - 4 chunked uploads whose chunk extension never ends (256 MiB each), to
#     the REST server and to the watch server (TLS, no pairing);
#   - 8 uploads of 48 MB with a foreign Origin to the REST server;
#   - N connections that send a head and then a body byte every few seconds.
# Usage: bench/read_path_memory.sh [slow connections, default 1000]
# Env: VELANTRINE_BIN (default build/release/app/velantrine, else build/dev/app/velantrine;
#      a sanitizer build's figures include its shadow memory).
set -euo pipefail
cd "$(dirname "$0")/.."
slow=${1:-1000}
bin=${VELANTRINE_BIN:-}
if [[ -z $bin ]]; then
    for candidate in build/release/app/velantrine build/dev/app/velantrine; do
        [[ -x $candidate ]] && { bin=$candidate; break; }
    done
fi
[[ -x ${bin:-} ]] || { echo "build it first: cmake --build build/release --target velantrine" >&2; exit 1; }
python3 - "$bin" "$slow" <<'PY'
import json, os, signal, socket, ssl, subprocess, sys, tempfile, threading, time
binary, slow = os.path.abspath(sys.argv[1]), int(sys.argv[2])

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close(); return port

def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"): out[k] = int(v.split()[0]) // 1024
    return out

home = tempfile.mkdtemp()
watch_port = free_port()
env = dict(os.environ, HOME=home, VELANTRINE_WATCH="1", VELANTRINE_WATCH_BIND="127.0.0.1",
           VELANTRINE_WATCH_PORT=str(watch_port), VELANTRINE_LOG="warn")
p = subprocess.Popen([binary, "--serve"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
announce = os.path.join(home, ".velantrine", "native-server.json")
t0 = time.time()
port = None
while port is None:
    if p.poll() is not None: sys.exit(f"the server ended early ({p.returncode})")
    if time.time() - t0 > 60: p.kill(); sys.exit("no ready announcement in 60 s")
    try:
        with open(announce) as f:
            rec = json.load(f)
            if rec.get("state") == "ready": port = rec["port"]
    except (OSError, ValueError):
        pass
    time.sleep(0.05)
time.sleep(1)

def flood(connect, head, filler, total):
    try:
        s = connect(); s.sendall(head)
        piece = filler * (1 << 20); sent = 0
        while sent < total:
            s.sendall(piece); sent += len(piece)
    except OSError:
        pass

def tcp():
    s = socket.create_connection(("127.0.0.1", port)); s.settimeout(20); return s

def tls():
    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", watch_port))); s.settimeout(20); return s

def attack(name, connect, head, filler, total, count):
    before = status(p.pid)
    threads = [threading.Thread(target=flood, args=(connect, head, filler, total)) for _ in range(count)]
    t = time.time()
    for th in threads: th.start()
    for th in threads: th.join()
    after = status(p.pid)
    print(f"{name}: {count} x {total >> 20} MiB in {time.time() - t:.1f} s; "
          f"VmRSS {before['VmRSS']} -> {after['VmRSS']} MB, VmHWM {before['VmHWM']} -> {after['VmHWM']} MB")

chunked = (f"POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n\r\n1;x=").encode()
attack("REST chunk extension", tcp, chunked, b"y", 256 << 20, 4)
pair = b"POST /watch/pair HTTP/1.1\r\nHost: w\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1;x="
attack("watch chunk extension", tls, pair, b"y", 256 << 20, 4)
foreign = (f"POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://pages.example\r\n"
           f"Content-Length: 48000000\r\n\r\n").encode()
attack("REST foreign Origin", tcp, foreign, b"x", 48_000_000, 8)

held = []
head = (f"POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 1000000\r\n\r\n{{").encode()
for i in range(slow):
    try:
        s = tcp(); s.sendall(head); held.append(s)
    except OSError as e:
        print(f"slow connection {i}: {e}"); break
time.sleep(1)
t = time.time()
s = tcp(); s.sendall(f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
answer = s.recv(200).split(b"\r\n")[0].decode(errors="replace")
print(f"/api/health beside {len(held)} slow bodies: {answer!r} in {(time.time() - t) * 1000:.1f} ms")
for s in held: s.close()
p.send_signal(signal.SIGTERM)
try: p.wait(timeout=15)
except subprocess.TimeoutExpired: p.kill(); p.wait()
PY
