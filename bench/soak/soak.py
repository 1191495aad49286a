#!/usr/bin/env python3
"""Soak run of itemgate against the stand-in database on loopback.

Phase 1, mixed traffic: `--conns` keep-alive connections (256) send lookups,
adds, updates, the two lists, /hello and bad requests for `--duration`
seconds. Every answer is checked byte for byte against the answer the same
request got before the load (lookups of items no one writes, lists, hello,
bad requests) or against the fixed success envelope (adds, updates).
Prints requests, wrong answers, transport errors, RSS after warm-up and at
the end (growth ratio), open descriptors and database connections before
and after (they must come back to idle).

Phase 2, slow clients: `--slow` connections (1000) send a request head one
byte a second while normal lookups run; prints the lookup rate with and
without them (ratio), and how many slow connections the server cut by
readTimeout (all of them, within readTimeout and a margin).

  bench/soak/soak.py --short              CI size: 60 s after the warm-up, 100 slow clients
  bench/soak/soak.py --duration 300       the 5-minute run
  bench/soak/soak.py --build-dir build-rel
  bench/soak/soak.py --reads-only         lookups, lists and bad requests only

Builds itemgate and mssql-standin in --build-dir. Exit status 1 when an
answer was wrong, the process died, RSS grew by 10 % or more after warm-up,
descriptors or the pool did not come back to idle, or slow clients were not
cut.
"""
import argparse
import asyncio
import json
import os
import random
import re
import resource
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import ROOT, build, drain, rss_kb, start, start_standin, stop, wait_line  # noqa: E402

READ_TIMEOUT_S = 5


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


TCP_STATES = {"01": "established", "02": "syn-sent", "06": "time-wait", "07": "close",
              "08": "close-wait", "09": "last-ack", "0A": "listen", "0B": "closing",
              "04": "fin-wait1", "05": "fin-wait2"}


def fd_census(pid, db_port):
    """Descriptors by kind: database sockets, other sockets by TCP state,
    files and the rest; for telling which ones did not come back."""
    sockets = {}
    kinds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", link)
        if m:
            sockets[m.group(1)] = True
        else:
            kind = "file" if link.startswith("/") else re.sub(r":\[\d+\]$", "", link)
            kinds[kind] = kinds.get(kind, 0) + 1
    for table in ("tcp", "tcp6"):
        try:
            f = open(f"/proc/{pid}/net/{table}")
        except OSError:
            continue
        with f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[9] not in sockets:
                    continue
                sockets[parts[9]] = False
                remote_port = int(parts[2].split(":")[1], 16)
                state = TCP_STATES.get(parts[3], parts[3])
                kind = ("database " if remote_port == db_port else "tcp ") + state
                kinds[kind] = kinds.get(kind, 0) + 1
    other = sum(1 for v in sockets.values() if v)
    if other:
        kinds["other socket"] = other
    return dict(sorted(kinds.items()))


def db_connections(pid, db_port):
    """Established TCP connections of the process to the database port."""
    return fd_census(pid, db_port).get("database established", 0)


# --- a minimal HTTP/1.1 client --------------------------------------------

def request_bytes(method, target, body=b"", ctype=None):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if ctype:
        head += f"Content-Type: {ctype}\r\n"
    if body or method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = None
    chunked = False
    close = False
    for line in lines[1:]:
        k, _, v = line.partition(":")
        k = k.strip().lower()
        v = v.strip()
        if k == "content-length":
            length = int(v)
        elif k == "transfer-encoding" and "chunked" in v.lower():
            chunked = True
        elif k == "connection" and v.lower() == "close":
            close = True
    if chunked:
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            chunk = await reader.readexactly(size + 2)
            if size == 0:
                break
            body += chunk[:-2]
    elif length is not None:
        body = await reader.readexactly(length)
    else:
        body = await reader.read()
        close = True
    return status, body, close


class Conn:
    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def exchange(self, raw):
        for attempt in range(2):
            if self.writer is None:
                self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
            try:
                self.writer.write(raw)
                await self.writer.drain()
                status, body, close = await asyncio.wait_for(read_answer(self.reader), 60)
                if close:
                    self.close()
                return status, body
            except (ConnectionError, asyncio.IncompleteReadError) as e:
                # A kept-alive connection the server closed as idle: retry
                # once on a new one.
                self.close()
                if attempt == 1:
                    raise e

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


# --- the traffic ------------------------------------------------------------

OK = b'{"code":200,"data":null,"message":"OK"}'


def fixed_requests():
    """Requests whose answers never change during the run."""
    reqs = [("hello", request_bytes("GET", "/hello")),
            ("class", request_bytes("GET", "/articulo/getClass")),
            ("supplier", request_bytes("POST", "/articulo/supplier", b"{}", "application/json")),
            ("bad query", request_bytes("GET", "/hello?x=%zz")),
            ("no route", request_bytes("PUT", "/articulo/scan")),
            ("unknown code", request_bytes("POST", "/articulo/scan", b'{"usercode":"no-such"}',
                                           "application/json"))]
    for code in range(1, 21):
        reqs.append((f"scan {code}", request_bytes(
            "GET", f"/articulo/scan?usercode={code}")))
        reqs.append((f"scan form {code}", request_bytes(
            "POST", "/articulo/scan", f"usercode={code}".encode(),
            "application/x-www-form-urlencoded")))
    return reqs


def strip_trace(body):
    return body


async def mixed(port, conns, duration, expected, stats, seq, writes=True):
    fixed = fixed_requests()
    end = time.time() + duration

    async def worker(w):
        c = Conn(port)
        rnd = random.Random(w)
        while time.time() < end:
            kind = rnd.random() if writes else 1.0
            if kind < 0.10:
                n = next(seq)
                body = json.dumps({"barcode": f"SOAK-{n}", "productname": f"soak {n}",
                                   "unitprice": "1.5", "categoryid": "1"}).encode()
                name, raw, want = "add", request_bytes("POST", "/articulo/add", body,
                                                       "application/json"), (200, OK)
            elif kind < 0.20:
                code = 21 + rnd.randrange(20)
                body = json.dumps({"productid": str(code), "barcode": f"SOAK-U{code}",
                                   "productname": f"updated {rnd.randrange(1000)}"}).encode()
                name, raw, want = "update", request_bytes("POST", "/articulo/update", body,
                                                          "application/json"), (200, OK)
            else:
                name, raw = fixed[rnd.randrange(len(fixed))]
                want = expected[name]
            try:
                status, body = await c.exchange(raw)
            except Exception as e:  # noqa: BLE001 - every failure is counted
                stats["errors"] += 1
                stats.setdefault("error_kinds", {}).setdefault(type(e).__name__, 0)
                stats["error_kinds"][type(e).__name__] += 1
                c.close()
                continue
            stats["requests"] += 1
            if (status, body) != want:
                stats["wrong"] += 1
                if len(stats["examples"]) < 5:
                    stats["examples"].append((name, status, body[:200], want[1][:200]))
        c.close()

    await asyncio.gather(*(worker(w) for w in range(conns)))


async def baseline(port):
    c = Conn(port)
    expected = {}
    for name, raw in fixed_requests():
        expected[name] = await c.exchange(raw)
    c.close()
    return expected


async def lookups_rate(port, conns, duration):
    end = time.time() + duration
    count = 0
    raw = request_bytes("GET", "/articulo/scan?usercode=1")

    async def worker():
        nonlocal count
        c = Conn(port)
        while time.time() < end:
            status, _ = await c.exchange(raw)
            if status == 200:
                count += 1
        c.close()

    await asyncio.gather(*(worker() for _ in range(conns)))
    return count / duration


async def slow_clients(port, n, hold):
    """Opens n connections that send a head one byte a second; returns how
    many the server closed and the longest time one stayed open."""
    head = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 200
    closed = 0
    longest = 0.0

    async def one():
        nonlocal closed, longest
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            return
        t0 = time.time()
        try:
            for i in range(int(hold)):
                writer.write(head[i % len(head):i % len(head) + 1])
                await writer.drain()
                try:
                    data = await asyncio.wait_for(reader.read(1024), 1.0)
                    if data == b"" or data:
                        break  # closed, or answered (a refusal)
                except asyncio.TimeoutError:
                    pass
            else:
                return
            closed += 1
            longest = max(longest, time.time() - t0)
        except (ConnectionError, OSError):
            closed += 1
            longest = max(longest, time.time() - t0)
        finally:
            writer.close()

    await asyncio.gather(*(one() for _ in range(n)))
    return closed, longest


async def main_async(args, port, db_port, pid):
    figures = {}
    failures = []
    expected = await baseline(port)
    figures["fixed answers"] = len(expected)

    # Warm-up, then the measured run.
    seq = iter(range(10**9))
    warm = {"requests": 0, "wrong": 0, "errors": 0, "examples": []}
    await mixed(port, args.conns, args.warmup, expected, warm, seq, not args.reads_only)
    await asyncio.sleep(1)
    rss0 = rss_kb(pid)
    fds0 = fd_count(pid)
    pool0 = db_connections(pid, db_port)
    census0 = fd_census(pid, db_port)
    stats = {"requests": 0, "wrong": 0, "errors": 0, "examples": []}
    t0 = time.time()
    samples = []

    async def sample_rss():
        while True:
            await asyncio.sleep(args.sample_every)
            samples.append(rss_kb(pid))

    sampler = asyncio.ensure_future(sample_rss())
    await mixed(port, args.conns, args.duration, expected, stats, seq, not args.reads_only)
    took = time.time() - t0
    sampler.cancel()
    await asyncio.sleep(args.settle)
    rss1 = rss_kb(pid)
    fds1 = fd_count(pid)
    pool1 = db_connections(pid, db_port)
    census1 = fd_census(pid, db_port)
    figures.update({
        "duration_s": round(took, 1), "concurrency": args.conns,
        "requests": stats["requests"], "requests_per_s": round(stats["requests"] / took),
        "wrong_answers": stats["wrong"] + warm["wrong"],
        "transport_errors": stats["errors"] + warm["errors"],
        "rss_after_warmup_kb": rss0, "rss_end_kb": rss1,
        "rss_growth_ratio": round(rss1 / rss0, 3),
        f"rss_every_{args.sample_every:g}s_kb": samples,
        "fds_after_warmup": fds0, "fds_end": fds1,
        "db_connections_after_warmup": pool0, "db_connections_end": pool1,
        "descriptors_after_warmup": census0, "descriptors_end": census1,
    })
    if stats["examples"] or warm["examples"]:
        figures["wrong_examples"] = [str(e) for e in (warm["examples"] + stats["examples"])[:5]]
    if stats.get("error_kinds"):
        figures["error_kinds"] = stats["error_kinds"]
    if figures["wrong_answers"]:
        failures.append("wrong answers")
    if figures["transport_errors"]:
        failures.append("transport errors")
    if rss1 > rss0 * 1.10:
        failures.append("RSS grew by 10 % or more")
    # Database connections come and go with the pool (bounded below), each
    # with two descriptors: its socket and the driver's wake-up eventfd.
    # Every other descriptor must be back to where it was.
    if fds1 - 2 * pool1 > fds0 - 2 * pool0:
        failures.append("descriptors did not come back to idle")
    if pool1 > args.max_idle:
        failures.append("more database connections than maxIdle after the run")

    # Slow clients.
    if args.slow > 0:
        alone = await lookups_rate(port, 8, args.slow_window)
        slow_task = asyncio.ensure_future(slow_clients(port, args.slow, READ_TIMEOUT_S * 4))
        await asyncio.sleep(1.5)
        crowded = await lookups_rate(port, 8, args.slow_window)
        closed, longest = await slow_task
        figures.update({
            "slow_clients": args.slow, "slow_cut": closed,
            "slow_longest_open_s": round(longest, 1), "read_timeout_s": READ_TIMEOUT_S,
            "lookups_per_s_alone": round(alone), "lookups_per_s_with_slow": round(crowded),
            "lookups_ratio_with_slow": round(crowded / alone, 3) if alone else 0,
        })
        if closed < args.slow:
            failures.append("slow clients not cut by readTimeout")
        if crowded == 0:
            failures.append("slow clients stopped other requests")
    return figures, failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=float, default=300)
    ap.add_argument("--warmup", type=float, default=40,
                    help="seconds before the RSS baseline; one connection life time (30 s) and more")
    ap.add_argument("--settle", type=float, default=3)
    ap.add_argument("--sample-every", type=float, default=30, help="RSS sample interval, seconds")
    ap.add_argument("--conns", type=int, default=256)
    ap.add_argument("--slow", type=int, default=1000)
    ap.add_argument("--slow-window", type=float, default=5)
    ap.add_argument("--max-idle", type=int, default=10)
    ap.add_argument("--short", action="store_true", help="CI size")
    ap.add_argument("--reads-only", action="store_true", help="no adds or updates")
    ap.add_argument("--build-dir", default="build-rel")
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    if args.short:
        args.duration, args.slow, args.sample_every = 60, 100, 5

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 8192)), hard))

    build_dir = os.path.join(ROOT, args.build_dir)
    if not args.no_build:
        build(build_dir, ["itemgate", "mssql-standin"],
              ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"], configure=False)
    exe = os.path.join(build_dir, "itemgate")

    tmp = tempfile.mkdtemp(prefix="soak-")
    db = app = None
    try:
        db, db_port = start_standin(build_dir, tmp)
        with open(os.path.join(tmp, "config.toml"), "w") as f:
            f.write(f"""[server]
address = "127.0.0.1:0"
dumpRouterMap = false
readTimeout = "{READ_TIMEOUT_S}s"
logStdout = false
errorLogEnabled = false

[database.default]
link = "mssql:sa:secret@tcp(127.0.0.1:{db_port})/shop"
maxIdle = {args.max_idle}
maxOpen = 32
""")
        env = dict(os.environ, ITEMGATE_CONFIG_PATH=tmp, NO_COLOR="1")
        app = start([exe], env=env, cwd=tmp)
        line = wait_line(app, "started listening on")
        if not line:
            sys.exit("itemgate did not start")
        port = int(re.search(r":(\d+)\]?\s*$", line.strip()).group(1))

        drain(app)
        drain(db)
        figures, failures = asyncio.run(main_async(args, port, db_port, app.pid))
        figures["process_alive"] = app.poll() is None
        if not figures["process_alive"]:
            failures.append("itemgate died")
        for k, v in figures.items():
            print(f"{k}: {v}")
        print("result:", "FAIL: " + "; ".join(failures) if failures else "ok")
        sys.exit(1 if failures else 0)
    finally:
        for p in (app, db):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
