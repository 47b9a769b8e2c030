#!/usr/bin/env bash
# The running service against hostile and careless clients, all at once:
#   - 300 clients that ask for a large stored log and then read nothing,
#   - 1,000 slow-loris connections that send their headers one byte a second,
#   - 100 POSTs whose body makes a JSON reader overflow ({"renovateJob":1e999}),
# and meanwhile /healthz answers within 100 ms at the median and the API (GET /api/v1/renovatejobs) answers.
# Then the slow-loris connections must be cut by the read timeout (30 s), and once every client is gone the
# service's threads, open descriptors and Engine connections are back to where they were before.
#
# Usage: scripts/scenarios/hostile-clients.sh [BUILD_DIR]   (default build; runs BUILD_DIR/brasklet against the
#        local Docker Engine, which start-up needs; about 90 s). Exits 1 when a check fails; prints its figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
binary=$build/brasklet
[ -x "$binary" ] || { echo "hostile-clients: $binary is not built" >&2; exit 1; }

work=$(mktemp -d)
service=
cleanup() {
  if [ -n "$service" ] && kill -0 "$service" 2>/dev/null; then
    kill -TERM "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The cron cycle must not fire while the clients run (its discovery would start containers).
env -i PATH="$PATH" TZ=UTC \
  BRASKLET_PLATFORM_ENDPOINT=https://forge.example/api/v1 RENOVATE_TOKEN=token-never-logged \
  BRASKLET_SQLITE_PATH="$work/state.db" BRASKLET_IMAGE=brasklet-test/renovate:latest \
  BRASKLET_IMAGE_PULL_POLICY=never BRASKLET_CHECK_UPDATE_RUNNER_IMAGE=false BRASKLET_IMAGE_CACHE_TTL=0 \
  BRASKLET_CRON_SCHEDULE="0 0 1 1 *" BRASKLET_SERVER_PORT="$port" BRASKLET_LISTEN_ADDRESS=127.0.0.1 \
  BRASKLET_LOG_LEVEL=info \
  "$binary" >"$work/service.log" 2>&1 &
service=$!

status=0
python3 - "$service" "$port" "$work/state.db" "$work/service.log" <<'PY' || status=$?
import asyncio, os, resource, socket, sqlite3, statistics, sys, time

pid, port, db, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
failures = []

def check(ok, text):
    print(("ok    " if ok else "FAIL  ") + text, flush=True)
    if not ok:
        failures.append(text)

def alive():
    try:
        os.kill(pid, 0)
        with open(f"/proc/{pid}/status") as f:
            return "State:\tZ" not in f.read()
    except OSError:
        return False

def figures():
    threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = os.listdir(f"/proc/{pid}/fd")
    unix = 0
    inodes = set()
    # The database's own files are counted apart: the store's pool of read connections opens up to its bound
    # as requests overlap and keeps them, whatever the warm-up happened to reach.
    database = 0
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
        if target.startswith(db):
            database += 1
    # Unix-domain sockets of the process: its connections to the Docker Engine.
    with open(f"/proc/{pid}/net/unix") as f:
        next(f)
        for line in f:
            parts = line.split()
            if len(parts) >= 7 and parts[6] in inodes:
                unix += 1
    return threads, len(fds) - database, unix, database

async def request(method, target, body=b"", timeout=10):
    r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
    try:
        head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
        if body or method == "POST":
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        w.write(head.encode() + b"\r\n" + body)
        await w.drain()
        data = await asyncio.wait_for(r.read(), timeout)
    finally:
        w.close()
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    return status, data

async def wait_ready():
    for _ in range(600):
        with open(log) as f:
            if "waiting for signals" in f.read():
                return True
        if not alive():
            return False
        await asyncio.sleep(0.1)
    return False

async def stream_client(holders):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port, limit=1024)
        w.write(f"GET /api/v1/logs?renovate=default&project=big/log HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        await w.drain()
        holders.append(w)  # never read from
    except OSError:
        pass

async def slow_loris(conns):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        return
    conns.append((r, w))
    try:
        w.write(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
        for c in b"X-Slow: " + b"a" * 200:
            await asyncio.sleep(1)
            w.write(bytes([c]))
            await w.drain()
    except (OSError, ConnectionError):
        pass

async def crash_body(results):
    try:
        status, _ = await request("POST", "/api/v1/renovate", b'{"renovateJob":1e999}')
    except (OSError, asyncio.TimeoutError):
        status = 0
    results.append(status)

async def main():
    if not await wait_ready():
        check(False, "service started")
        return
    con = sqlite3.connect(db, timeout=10)
    line = '{"name":"renovate","level":20,"msg":"Found dependency","dep":"' + "x" * 300 + '"}\n'
    con.execute("INSERT OR REPLACE INTO job_logs (job_name, project_name, log_data) VALUES ('default', 'big/log', ?)",
                ((line * (16_000_000 // len(line))).encode(),))
    con.commit()
    con.close()
    # Warm up: the workers the server keeps, then the figures everything must come back to.
    await asyncio.gather(*(request("GET", "/api/v1/renovatejobs") for _ in range(8)))
    await asyncio.sleep(1)
    base = figures()
    print(f"before: threads {base[0]}, descriptors {base[1]} and {base[3]} of the database, unix sockets {base[2]}",
          flush=True)

    holders, loris, crashes = [], [], []
    start = time.monotonic()
    tasks = [asyncio.create_task(stream_client(holders)) for _ in range(300)]
    tasks += [asyncio.create_task(slow_loris(loris)) for _ in range(1000)]
    tasks += [asyncio.create_task(crash_body(crashes)) for _ in range(100)]

    latencies, api = [], []
    while time.monotonic() - start < 10:
        t0 = time.monotonic()
        try:
            status, _ = await request("GET", "/healthz", timeout=5)
        except (OSError, asyncio.TimeoutError):
            status = 0
        latencies.append((time.monotonic() - t0) * 1000 if status == 200 else 5000)
        if len(latencies) % 10 == 0:
            try:
                api.append((await request("GET", "/api/v1/renovatejobs", timeout=5))[0])
            except (OSError, asyncio.TimeoutError):
                api.append(0)
        await asyncio.sleep(0.05)
    await asyncio.gather(*tasks[:300], *tasks[1300:])
    during = figures()
    median = statistics.median(latencies)
    print(f"during: threads {during[0]}, descriptors {during[1]}, unix sockets {during[2]}; "
          f"{len(holders)} stream clients, {len(loris)} slow-loris connections", flush=True)
    check(median < 100, f"/healthz median {median:.1f} ms over {len(latencies)} requests "
                        f"(p90 {sorted(latencies)[int(len(latencies) * 0.9)]:.1f} ms, max {max(latencies):.1f} ms)")
    check(api and all(s == 200 for s in api), f"GET /api/v1/renovatejobs answered {api}")
    codes = {c: crashes.count(c) for c in sorted(set(crashes))}
    check(len(crashes) == 100 and all(c == 400 for c in crashes), f"crash bodies answered {codes}")
    check(alive(), "the service is alive")

    # The read timeout (30 s) cuts every slow-loris connection before its headers end.
    while time.monotonic() - start < 40 and any(not r.at_eof() for r, _ in loris):
        await asyncio.sleep(0.5)
    open_loris = sum(1 for r, _ in loris if not r.at_eof())
    check(open_loris == 0, f"slow-loris connections cut by the read timeout ({open_loris} of {len(loris)} still open "
                           f"after {time.monotonic() - start:.0f} s)")
    for t in tasks:
        t.cancel()
    for w in holders:
        w.close()
    for _, w in loris:
        w.close()
    await asyncio.sleep(0.5)
    status, _ = await request("GET", "/healthz")
    check(status == 200, "/healthz after the attack")

    # Workers started for the burst end after 30 s without work; descriptors and Engine connections at once.
    deadline = time.monotonic() + 45
    now = figures()
    while time.monotonic() < deadline and (now[0] > base[0] or now[1] > base[1] or now[2] > base[2]):
        await asyncio.sleep(1)
        now = figures()
    print(f"after: threads {now[0]}, descriptors {now[1]} and {now[3]} of the database, unix sockets {now[2]}",
          flush=True)
    check(now[0] <= base[0], f"threads back to {base[0]} (now {now[0]})")
    check(now[1] <= base[1], f"descriptors back to {base[1]} (now {now[1]})")
    check(now[2] <= base[2], f"Engine connections back to {base[2]} (now {now[2]})")
    # The write connection, the 4 readers, the 4 stored-log readers and the 2 readers of logs read in pieces,
    # each with the database and its write-ahead log open, and the shared memory index they share.
    check(now[3] <= 23, f"database descriptors within the store's connections (now {now[3]}, at most 23)")
    check(alive(), "the service is alive at the end")

asyncio.run(main())
if failures:
    print("hostile-clients: FAILED: " + "; ".join(failures))
    sys.exit(1)
print("hostile-clients: passed")
PY
kill -TERM "$service" 2>/dev/null || true
wait "$service" || { echo "hostile-clients: the service did not stop cleanly"; exit 1; }
service=
exit $status
