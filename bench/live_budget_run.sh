#!/usr/bin/env bash
# The whole headless server under a small descriptor limit with its buffer
# attacks at once, from loopback clients:
#   - slow readers: half download an artifact, half pipeline GET /api/health,
#     each taking 4 KB every 0.5 s (8 KB/s, just above the pace floor);
#   - heads declaring 64 MiB bodies, sent at the pace floor (6.6 KB/s);
#   - relayed WebSockets (/api/web/ws, to a stand-in backend) each holding
#     all but one byte of a 15 MiB message;
#   - TLS connections to the watch server from eight addresses (127.0.0.2-9)
#     pipelining GET /watch/discover and never reading.
# Meanwhile it asks, on fresh connections, GET /api/health (every 0.5 s), a
# paired watch's POST /watch/ping (every 1 s), a 1 KiB JSON POST and the
# artifact (every 2 s), and samples the server's VmRSS and descriptors.
# Prints memory before, during (peak) and after, and each probe's statuses
# and latencies, and how many attackers the server ended.
# Usage: bench/live_budget_run.sh [attack seconds, default 40]
# Env: VELANTRINE_BIN (default build/bench/app/velantrine), NOFILE (400), SLOW_READERS (160),
#      DECLARED (4), WS_HELD (20), WATCH_PIPELINERS (64), READ_BYTES (4096: what a slow reader takes per 0.5 s),
#      PIPELINED_ONLY (set: every slow reader pipelines, none downloads).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VELANTRINE_BIN:-build/bench/app/velantrine}
[[ -x $bin ]] || { echo "build it first: cmake --build --preset bench --target velantrine" >&2; exit 1; }
PYTHONPATH=bench python3 - "$bin" "${1:-40}" <<'PY'
import base64, collections, hashlib, http.server, json, os, socket, statistics, sys, threading, time
from live_server import Server, free_port, multipart, parse_status, read_all, tls_connect, tls_request, uptime

binary, seconds = sys.argv[1], float(sys.argv[2])
nofile = int(os.environ.get("NOFILE", 400))
n_slow = int(os.environ.get("SLOW_READERS", 160))
n_declared = int(os.environ.get("DECLARED", 4))
n_ws = int(os.environ.get("WS_HELD", 20))
n_watch = int(os.environ.get("WATCH_PIPELINERS", 64))
read_bytes = int(os.environ.get("READ_BYTES", 4096))  # what a slow reader takes every 0.5 s


class Backend(http.server.BaseHTTPRequestHandler):
    """Stands in for the cloud: takes relayed WebSockets and reads them; 404 for the rest."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        key = self.headers.get("Sec-WebSocket-Key")
        if not key:
            return self.empty()
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        self.wfile.flush()
        try:
            while self.connection.recv(65536):
                pass
        except OSError:
            pass
        self.close_connection = True

    def empty(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    do_POST = do_PUT = do_DELETE = empty

    def log_message(self, *args):
        pass


backend = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Backend)
backend.daemon_threads = True
threading.Thread(target=backend.serve_forever, daemon=True).start()

server = Server(binary, env={"VELANTRINE_BACKEND_URL": f"http://127.0.0.1:{backend.server_address[1]}"},
                wrap=["prlimit", f"--nofile={nofile}", "--"], watch=True, token="bench-token")
port, watch_port = server.port, server.watch_port

# A persona with a 16 MiB file: its artifact is what the slow readers download.
persona = server.new_local_persona()
pieces, length = multipart("vtnlive", [("film.bin", "application/octet-stream", 16 << 20)])
s = server.connect()
s.sendall((f"POST /api/web/personas/{persona}/sessions/live/upload HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           f"Connection: close\r\nContent-Type: multipart/form-data; boundary=vtnlive\r\n"
           f"Content-Length: {length}\r\n\r\n").encode())
for p in pieces():
    s.sendall(p)
assert parse_status(read_all(s)) == 200, "upload failed"
status, body, _ = server.request("GET", f"/api/web/personas/{persona}/sessions/live/messages")
artifact = next(iter(set(__import__("re").findall(rb"vtn-la-[0-9A-Za-z_-]+", body))), b"").decode()
assert artifact, f"no artifact in the messages: {status} {body[:300]!r}"

# A paired watch.
status, body, _ = server.request("GET", "/api/native/watch/pairing")
code = json.loads(body)["pairing_code"]
status, body, _ = tls_request(watch_port, "POST", "/watch/pair", json.dumps({"code": code, "name": "bench"}).encode())
assert status == 200, f"pairing failed: {status} {body[:200]!r}"
watch_token = json.loads(body)["token"]
stats = json.dumps({"battery_pct": 80, "ping_ms": 12, "steps": 1000, "heart_rate": 70, "ts": 1}).encode()


def fds():
    try:
        return len(os.listdir(f"/proc/{server.pid}/fd"))
    except OSError:
        return -1


def head_status(path):
    """The status of a GET whose answer is not read past its head (the artifact is 16 MiB)."""
    t0 = time.time()
    try:
        s = server.connect(5)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        first = s.recv(256)
        s.close()
        return parse_status(first), time.time() - t0
    except OSError:
        return 0, time.time() - t0


probes = collections.defaultdict(list)  # name -> [(phase, status, seconds)]
phase = "before"


def probe_round(tick):
    st, _, took = server.request("GET", "/api/health", timeout=5)
    probes["GET /api/health"].append((phase, st, took))
    if tick % 2 == 0:
        st, _, took = tls_request(watch_port, "POST", "/watch/ping", stats,
                                  headers=(f"Authorization: Bearer {watch_token}",), timeout=5)
        probes["watch POST /watch/ping"].append((phase, st, took))
    if tick % 4 == 0:
        body = json.dumps({"kind": "local", "name": "probe", "model": "m", "pad": "p" * 960}).encode()
        st, _, took = server.request("POST", "/api/web/personas/new", body, timeout=5)
        probes["1 KiB JSON POST"].append((phase, st, took))
        st, took = head_status(f"/api/web/artifacts/{artifact}")
        probes["GET artifact"].append((phase, st, took))


def probe_for(duration):
    end, tick = time.time() + duration, 0
    while time.time() < end:
        t0 = time.time()
        probe_round(tick)
        tick += 1
        time.sleep(max(0.0, 0.5 - (time.time() - t0)))


stop = threading.Event()
ended = collections.Counter()  # attacker kind -> connections the server ended
ended_at = collections.defaultdict(list)  # attacker kind -> seconds into the attack when ended
held = collections.Counter()   # attacker kind -> connections made
taken = collections.defaultdict(list)  # attacker kind -> bytes each reader took
lock = threading.Lock()


def attacker(kind, body):
    def run():
        try:
            s = body()
        except OSError:
            with lock: ended[kind + " (refused)"] += 1
            return
        with lock: held[kind] += 1
        try:
            while not stop.is_set():
                if s is None or not s.step():
                    with lock:
                        ended[kind] += 1
                        ended_at[kind].append(time.time() - t_attack)
                    return
        finally:
            if s is not None:
                with lock: taken[kind].append(getattr(s, "got", -1))
                s.close()
    return threading.Thread(target=run, daemon=True)


class Held:
    """An attacker's connection: whether the server has ended it, and its close."""
    def alive(self):
        try:
            self.s.setblocking(False)
            return self.s.recv(1, socket.MSG_PEEK) != b""
        except BlockingIOError:
            return True
        except OSError:
            return False
        finally:
            self.s.settimeout(5)

    def close(self):
        self.s.close()


class SlowReader(Held):
    def __init__(self, request):
        self.s = server.connect(10)
        self.s.settimeout(5)
        self.s.sendall(request)
        self.got = 0

    def step(self):
        try:
            piece = self.s.recv(read_bytes)
            if not piece:
                return False
            self.got += len(piece)
        except socket.timeout:
            pass
        except OSError:
            return False
        time.sleep(0.5)
        return True


class DeclaredBody(Held):
    def __init__(self):
        self.s = server.connect(10)
        self.s.settimeout(5)
        self.s.sendall((f"POST /api/web/personas/new HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                        f"Content-Type: application/json\r\nContent-Length: {64 << 20}\r\n\r\n{{\"pad\":\"").encode())

    def step(self):
        try:
            self.s.sendall(b"x" * 3300)  # 6.6 KB/s, just over 64 KiB per 10 s
        except OSError:
            return False
        time.sleep(0.5)
        return self.alive()


class HeldMessage(Held):
    def __init__(self):
        self.s = server.connect(10)
        self.s.settimeout(10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET /api/web/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                        f"Cookie: vtn_web=bench\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            piece = self.s.recv(1024)
            if not piece:
                raise OSError("closed during the handshake")
            head += piece
        if parse_status(head) != 101:
            raise OSError(f"upgrade answered {parse_status(head)}")
        size = 15 << 20
        # A binary frame, masked with a zero key, all of it but its last byte.
        self.s.sendall(bytes([0x82, 0x80 | 127]) + size.to_bytes(8, "big") + b"\0\0\0\0")
        block, left = b"m" * (1 << 20), size - 1
        try:
            while left:
                n = self.s.send(block[:min(left, len(block))])
                left -= n
        except OSError:
            pass

    def step(self):
        time.sleep(0.5)
        return self.alive()


class WatchPipeliner:
    def __init__(self, source):
        self.s = tls_connect(watch_port, 10, source)
        self.s.settimeout(2)
        self.full = False

    def step(self):
        if self.full:
            time.sleep(0.5)
            return True
        try:
            self.s.sendall(b"GET /watch/discover HTTP/1.1\r\nHost: watch\r\n\r\n" * 256)
        except socket.timeout:
            self.full = True  # the server stopped reading: its answers wait for us
        except OSError:
            return False
        return True

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


def tcp_kernel():
    """The machine's TCP orphans and TCP memory (MB): what the kernel still holds for closed sockets."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                v = line.split()
                return int(v[v.index("orphan") + 1]), int(v[v.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") >> 20
    return -1, -1


def rss_sampler(samples):
    while not stop.is_set():
        samples.append((server.rss(), fds(), *tcp_kernel()))
        time.sleep(0.5)


print(f"{binary}, prlimit --nofile={nofile}; attackers: {n_slow} slow readers ({read_bytes} B per 0.5 s), {n_declared} declared 64 MiB bodies, "
      f"{n_ws} held 15 MiB WebSocket messages, {n_watch} watch pipeliners; {seconds:.0f} s")
print(f"start: {uptime()}")
probe_for(3)
rss_before, fds_before, tcp_before = server.rss(), fds(), tcp_kernel()

host = f"Host: 127.0.0.1:{port}\r\n"
# Answers enough to outlast the run at the readers' pace (~160 bytes each).
health_pipe = f"GET /api/health HTTP/1.1\r\n{host}\r\n".encode() * 4000
artifact_get = f"GET /api/web/artifacts/{artifact} HTTP/1.1\r\n{host}\r\n".encode()
threads = []
for i in range(n_slow):
    downloads = i % 2 == 0 and not os.environ.get("PIPELINED_ONLY")
    kind, req = ("slow reader, artifact", artifact_get) if downloads else ("slow reader, pipelined health", health_pipe)
    threads.append(attacker(kind, lambda req=req: SlowReader(req)))
threads += [attacker("declared body", DeclaredBody) for _ in range(n_declared)]
threads += [attacker("held WebSocket message", HeldMessage) for _ in range(n_ws)]
# Eight neighbours (the watch server takes eight connections per address), the paired watch a ninth.
threads += [attacker("watch pipeliner", lambda i=i: WatchPipeliner(f"127.0.0.{2 + i % 8}")) for i in range(n_watch)]
samples = []
sampler = threading.Thread(target=rss_sampler, args=(samples,), daemon=True)
sampler.start()
phase = "during"
t_attack = time.time()
for t in threads:
    t.start()
probe_for(seconds)
load_during = uptime()
stop.set()
for t in threads:
    t.join(timeout=15)
phase = "after"
time.sleep(5)
probe_for(4)
rss_after, fds_after, tcp_after = server.rss(), fds(), tcp_kernel()

print(f"during: {load_during}")
peak_rss = max(r[0] for r in samples)
peak_fds = max(r[1] for r in samples)
peak_orphans = max(r[2] for r in samples)
peak_tcp = max(r[3] for r in samples)
print(f"server VmRSS: before {rss_before} MB, peak during {peak_rss} MB, after {rss_after} MB")
print(f"server descriptors: before {fds_before}, peak during {peak_fds}, after {fds_after} (limit {nofile})")
print(f"machine TCP (all processes): orphans before {tcp_before[0]}, peak {peak_orphans}, after {tcp_after[0]}; "
      f"memory before {tcp_before[1]} MB, peak {peak_tcp} MB, after {tcp_after[1]} MB")
for kind in sorted(set(held) | set(ended)):
    when = sorted(ended_at[kind])
    at = f" (at {when[0]:.0f}-{when[-1]:.0f} s, median {statistics.median(when):.0f} s)" if when else ""
    got = [g for g in taken[kind] if g >= 0]
    read = f"; {sum(1 for g in got if g > 0)} were answered, {sum(got) >> 10} KiB in all" if got else ""
    print(f"attackers {kind}: {held[kind]} connected, {ended[kind]} ended by the server while attacking{at}{read}")
for name, rows in probes.items():
    for ph in ("before", "during", "after"):
        got = [(st, took) for p, st, took in rows if p == ph]
        if not got:
            continue
        codes = collections.Counter(st if st else "none" for st, _ in got)
        lat = sorted(took * 1000 for _, took in got)
        print(f"{name:24s} {ph:6s} n={len(got):3d} status {dict(codes)}  latency p50 {statistics.median(lat):.1f} ms, "
              f"max {lat[-1]:.1f} ms")
print(f"end: {uptime()}")
with open(os.path.join(server.home, ".velantrine", "server.log"), errors="replace") as f:
    said = collections.Counter(__import__("re").sub(r"[0-9]+", "N", line.split("] ", 2)[-1].strip())[:110]
                               for line in f if line.strip())
for line, n in said.most_common(10):
    print(f"server log x{n}: {line}")
server.stop()
backend.shutdown()
PY
