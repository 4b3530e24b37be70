#!/usr/bin/env bash
# Where uploads wait while they arrive, when the system's temporary folder is
# a RAM disk: the headless server runs with TMPDIR on a tmpfs mounted for the
# run, and N concurrent uploads of 101 MiB each (two 50.5 MiB files) go to a
# local persona's upload route. Prints the machine's shared memory (Shmem),
# the tmpfs's use and the server's VmRSS before, at their peak during the
# uploads and after, with each answer. Needs root (mount/umount).
# Usage: bench/upload_tmpfs_shmem.sh [uploads, default 8]
# Env: VELANTRINE_BIN (default build/bench/app/velantrine), TMPFS_SIZE (default 1200M).
set -euo pipefail
cd "$(dirname "$0")/.."
uploads=${1:-8}
bin=${VELANTRINE_BIN:-build/bench/app/velantrine}
[[ -x $bin ]] || { echo "build it first: cmake --build --preset bench --target velantrine" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "needs root to mount a tmpfs" >&2; exit 1; }
ram=$(mktemp -d)
mount -t tmpfs -o "size=${TMPFS_SIZE:-1200M},mode=1777" tmpfs "$ram"
trap 'umount "$ram"; rmdir "$ram"' EXIT
PYTHONPATH=bench TMPDIR_RAM=$ram python3 - "$bin" "$uploads" <<'PY'
import os, sys, threading, time
from live_server import Server, meminfo, multipart, parse_status, read_all, uptime

binary, count = sys.argv[1], int(sys.argv[2])
ram = os.environ["TMPDIR_RAM"]

def ram_used():
    st = os.statvfs(ram)
    return (st.f_blocks - st.f_bfree) * st.f_frsize >> 20

server = Server(binary, env={"TMPDIR": ram})
persona = server.new_local_persona()
half = (101 << 20) // 2
answers = []

def upload(i):
    pieces, length = multipart("vtnbench", [(f"a{i}.bin", "application/octet-stream", half),
                                            (f"b{i}.bin", "application/octet-stream", half)])
    try:
        s = server.connect(timeout=300)
        s.sendall((f"POST /api/web/personas/{persona}/sessions/s{i}/upload HTTP/1.1\r\n"
                   f"Host: 127.0.0.1:{server.port}\r\nConnection: close\r\n"
                   f"Content-Type: multipart/form-data; boundary=vtnbench\r\n"
                   f"Content-Length: {length}\r\n\r\n").encode())
        for p in pieces():
            s.sendall(p)
        answers.append(parse_status(read_all(s)))
    except OSError as e:
        answers.append(f"error {e}")

before = (meminfo("Shmem"), ram_used(), server.rss())
print(f"{binary}: {count} x 101 MiB uploads, TMPDIR on a tmpfs; {uptime()}")
peak = list(before)
threads = [threading.Thread(target=upload, args=(i,)) for i in range(count)]
t0 = time.time()
for t in threads: t.start()
while any(t.is_alive() for t in threads):
    now = (meminfo("Shmem"), ram_used(), server.rss())
    peak = [max(a, b) for a, b in zip(peak, now)]
    time.sleep(0.02)
for t in threads: t.join()
took = time.time() - t0
time.sleep(1)
after = (meminfo("Shmem"), ram_used(), server.rss())
print(f"answers {sorted(answers, key=str)} in {took:.1f} s")
for name, i in (("Shmem (machine)", 0), ("tmpfs used", 1), ("server VmRSS", 2)):
    print(f"{name:16s} before {before[i]:6d} MB, peak {peak[i]:6d} MB (+{peak[i] - before[i]}), "
          f"after {after[i]:6d} MB")
left = sum(len(files) for _, _, files in os.walk(ram))
print(f"files left in TMPDIR: {left}; {uptime()}")
server.stop()
PY
