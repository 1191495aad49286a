#!/usr/bin/env python3
"""Pressure scenarios of itemgate against the stand-in on loopback; each
prints its figures as JSON, with a reference measured in the same run.

  slow-readers   `swaggerPath` set; N connections (400) each ask for the
                 1.7 MB script with a 4 kB receive buffer and never read.
                 RSS before, at the peak and after they close; /hello
                 latency (p50, p99) alone and meanwhile (ratio).
  debug-errors   `debug` on the database, a fault on every lookup: the time
                 of a failing lookup with debug on against debug off
                 (ratio), and RSS growth over 200 of them.

  bench/soak/pressure.py slow-readers [--readers 400] [--build-dir build]
  bench/soak/pressure.py debug-errors [--build-dir build]

Exit status 1 when a target is missed (slow readers: RSS at most 60 MB,
p99 at most 50 ms; debug errors: growth at most 5 MB).
"""
import argparse
import json
import os
import socket
import sqlite3
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchlib  # noqa: E402
from benchlib import ROOT  # noqa: E402


def start_db(build, tmp):
    db, port = benchlib.start_standin(build, tmp)
    benchlib.drain(db)
    return db, port


def start_app(build, tmp, server_extra, db_port, db_extra=""):
    d = tempfile.mkdtemp(dir=tmp)
    with open(os.path.join(d, "config.toml"), "w") as f:
        f.write(f'[server]\naddress = "127.0.0.1:0"\ndumpRouterMap = false\n{server_extra}\n'
                f'[database.default]\nlink = "mssql:sa:secret@tcp(127.0.0.1:{db_port})/shop"\n'
                f'{db_extra}\n')
    app = benchlib.start([os.path.join(build, "itemgate")],
                     env=dict(os.environ, ITEMGATE_CONFIG_PATH=d, NO_COLOR="1"), cwd=d)
    line = benchlib.wait_line(app, "started listening on")
    if not line:
        sys.exit("itemgate did not start")
    benchlib.drain(app)
    return app, int(line.strip().rsplit(":", 1)[1].rstrip("]"))


def get(port, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body,
                                 headers={"Content-Type": "application/json"})
    t0 = time.perf_counter()
    with urllib.request.urlopen(req, timeout=30) as r:
        r.read()
    return time.perf_counter() - t0


def hello_latencies(port, seconds):
    out = []
    end = time.time() + seconds
    while time.time() < end and len(out) < 100000:
        out.append(get(port, "/hello") * 1000)
    out.sort()
    return out


def pct(xs, p):
    return round(xs[min(len(xs) - 1, int(len(xs) * p))], 2) if xs else None


def slow_readers(args, build, tmp):
    db, db_port = start_db(build, tmp)
    app, port = start_app(build, tmp, 'swaggerPath = "/swagger"\nlogStdout = false\n', db_port)
    try:
        get(port, "/swagger/swagger-ui-bundle.js")
        time.sleep(1)
        rss0 = benchlib.rss_kb(app.pid)
        alone = hello_latencies(port, args.window)
        socks = []
        for _ in range(args.readers):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /swagger/swagger-ui-bundle.js HTTP/1.1\r\nHost: x\r\n\r\n")
            socks.append(s)
        time.sleep(2)
        peak = benchlib.rss_kb(app.pid)
        crowded = hello_latencies(port, args.window)
        peak = max(peak, benchlib.rss_kb(app.pid))
        for s in socks:
            s.close()
        time.sleep(3)
        rss1 = benchlib.rss_kb(app.pid)
    finally:
        app.terminate()
        db.terminate()
    fig = {"readers": args.readers, "rss_before_kb": rss0, "rss_with_readers_kb": peak,
           "rss_after_kb": rss1,
           "hello_p50_ms_alone": pct(alone, 0.5), "hello_p99_ms_alone": pct(alone, 0.99),
           "hello_p50_ms_with_readers": pct(crowded, 0.5),
           "hello_p99_ms_with_readers": pct(crowded, 0.99),
           "p99_ratio": round(pct(crowded, 0.99) / pct(alone, 0.99), 2)}
    ok = peak <= 60 * 1024 and pct(crowded, 0.99) <= 50
    return fig, ok


def debug_errors(args, build, tmp):
    db, db_port = start_db(build, tmp)
    figs = {}
    ok = True
    try:
        # Every lookup of the items table fails with a server error.
        con = sqlite3.connect(os.path.join(tmp, "db.sqlite"))
        tables = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        fault = [t for t in tables if "fault" in t.lower()]
        if not fault:
            sys.exit("stand-in has no fault table")
        cols = [r[1] for r in con.execute(f"PRAGMA table_info({fault[0]})")]
        row = {"match": "t_item_info", "error_number": 50000, "number": 50000,
               "message": "injected", "error_message": "injected", "remaining": -1}
        use = [c for c in cols if c in row]
        con.execute(f"INSERT INTO {fault[0]} ({','.join(use)}) VALUES ({','.join('?' * len(use))})",
                    [row[c] for c in use])
        con.commit()
        con.close()
        body = b'{"usercode":"1"}'
        for debug in ("false", "true"):
            app, port = start_app(build, tmp, "", db_port, f"debug = {debug}\n")
            try:
                for _ in range(16):
                    get(port, "/articulo/scan", body)
                rss0 = benchlib.rss_kb(app.pid)
                times = []
                threads = []
                lock = threading.Lock()

                def worker():
                    for _ in range(25):
                        t = get(port, "/articulo/scan", body) * 1000
                        with lock:
                            times.append(t)
                for _ in range(8):
                    threads.append(threading.Thread(target=worker))
                    threads[-1].start()
                for t in threads:
                    t.join()
                rss1 = benchlib.rss_kb(app.pid)
            finally:
                app.terminate()
            times.sort()
            figs[f"debug_{debug}"] = {"requests": len(times), "p50_ms": pct(times, 0.5),
                                      "p99_ms": pct(times, 0.99),
                                      "rss_growth_kb": rss1 - rss0}
        on, off = figs["debug_true"], figs["debug_false"]
        figs["p50_ratio_on_off"] = round(on["p50_ms"] / off["p50_ms"], 2)
        ok = on["rss_growth_kb"] <= 5 * 1024
    finally:
        db.terminate()
    return figs, ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=["slow-readers", "debug-errors"])
    ap.add_argument("--readers", type=int, default=400)
    ap.add_argument("--window", type=float, default=5)
    ap.add_argument("--build-dir", default="build")
    args = ap.parse_args()
    build = os.path.join(ROOT, args.build_dir)
    tmp = tempfile.mkdtemp(prefix="pressure-")
    run = {"slow-readers": slow_readers, "debug-errors": debug_errors}[args.scenario]
    figs, ok = run(args, build, tmp)
    print(json.dumps(figs, indent=1))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
