"""The headless server for live bench runs: started with its data folder in a
temporary home, signed in to a local-only account, waited for until it
announces its loopback port; and the few client pieces the runs share."""
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time


def meminfo(key):
    with open("/proc/meminfo") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k == key:
                return int(v.split()[0]) // 1024
    return -1


def uptime():
    with open("/proc/loadavg") as f:
        return "load " + " ".join(f.read().split()[:3])


class Server:
    def __init__(self, binary, env=None, wrap=(), watch=False, token=None):
        self.home = tempfile.mkdtemp(prefix="vtn-live-")
        data = os.path.join(self.home, ".velantrine")
        os.makedirs(data, mode=0o700)
        # An account address is all a local persona needs; a token only for
        # what goes on to the backend (relayed sockets).
        with open(os.path.join(data, "session"), "w") as f:
            json.dump({"address": "0xbe0c", **({"token": token} if token else {})}, f)
        self.watch_port = free_port() if watch else None
        full = dict(os.environ, HOME=self.home, VELANTRINE_LOG="warn", **(env or {}))
        if watch:
            full.update(VELANTRINE_WATCH="1", VELANTRINE_WATCH_BIND="127.0.0.1",
                        VELANTRINE_WATCH_PORT=str(self.watch_port))
        self.log = open(os.path.join(self.home, "server.log"), "w")
        self.proc = subprocess.Popen([*wrap, os.path.abspath(binary), "--serve"], env=full,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        announce = os.path.join(data, "native-server.json")
        t0 = time.time()
        self.port = None
        while self.port is None:
            if self.proc.poll() is not None:
                raise SystemExit(f"the server ended early ({self.proc.returncode}); log {self.log.name}")
            if time.time() - t0 > 90:
                self.proc.kill()
                raise SystemExit("no ready announcement in 90 s")
            try:
                with open(announce) as f:
                    rec = json.load(f)
                if rec.get("state") == "ready":
                    self.port = rec["port"]
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        time.sleep(1)

    @property
    def pid(self):
        return self.proc.pid

    def rss(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
        return -1

    def connect(self, timeout=30):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s

    def request(self, method, path, body=b"", headers=(), timeout=30):
        """One request on a fresh connection: (status, body, seconds); status 0 when none came."""
        t0 = time.time()
        try:
            s = self.connect(timeout)
            head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{self.port}", "Connection: close",
                    f"Content-Length: {len(body)}", *headers]
            if body and not any(h.lower().startswith("content-type") for h in headers):
                head.append("Content-Type: application/json")
            s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
            data = read_all(s)
            s.close()
        except OSError:
            return 0, b"", time.time() - t0
        return parse_status(data), data.partition(b"\r\n\r\n")[2], time.time() - t0

    def new_local_persona(self, name="bench"):
        status, body, _ = self.request("POST", "/api/web/personas/new",
                                       json.dumps({"kind": "local", "name": name, "model": "m"}).encode())
        if status != 200:
            raise SystemExit(f"persona not made: {status} {body[:200]!r}")
        return json.loads(body)["id"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_all(s):
    out = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            return out
        out += piece


def parse_status(data):
    try:
        return int(data.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def tls_connect(port, timeout=30, source="127.0.0.1"):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)))
    return s


def tls_request(port, method, path, body=b"", headers=(), timeout=30):
    t0 = time.time()
    try:
        s = tls_connect(port, timeout)
        head = [f"{method} {path} HTTP/1.1", "Host: watch", "Connection: close", f"Content-Length: {len(body)}",
                *headers]
        if body:
            head.append("Content-Type: application/json")
        s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        out = b""
        while True:
            try:
                piece = s.recv(65536)
            except ssl.SSLError:
                break
            if not piece:
                break
            out += piece
        s.close()
    except OSError:
        return 0, b"", time.time() - t0
    return parse_status(out), out.partition(b"\r\n\r\n")[2], time.time() - t0


def multipart(boundary, parts):
    """(pieces of the body as a generator, its length) for parts of (name, type, size)."""
    heads = [(f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"{n}\"\r\n"
              f"Content-Type: {t}\r\n\r\n").encode() for n, t, _ in parts]
    tail = f"--{boundary}--\r\n".encode()
    length = sum(len(h) + size + 2 for h, (_, _, size) in zip(heads, parts)) + len(tail)

    def pieces():
        block = b"u" * (1 << 20)
        for h, (_, _, size) in zip(heads, parts):
            yield h
            left = size
            while left:
                n = min(left, len(block))
                yield block[:n]
                left -= n
            yield b"\r\n"
        yield tail

    return pieces, length
