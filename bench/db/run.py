#!/usr/bin/env python3
"""Item lookups through itemgate against the test SQL Server, next to the
same lookups sent directly over ODBC, measured in the same run.

  bench/db/run.py [--duration 10] [--rounds 2] [--pool 16] [--query-timeout 5s]
                  [--build-dir build-bench]

Builds itemgate, mssql-standin and the reference client
bench/db/direct_scan.cpp (CMake target bench-db-direct_scan) in Release (in
--build-dir), starts the stand-in with the demo shop on loopback and
itemgate with a pool of --pool connections, then, at 16 and 64 concurrent
clients, alternates:

  itemgate   wrk on GET /articulo/scan?usercode=... over a mix of item codes,
             barcodes and unknown codes (one in four unknown);
  reference  direct_scan: the same statements per lookup over its own pool
             of --pool ODBC connections at the same concurrency.

Prints lookups/s and p99 of both and the ratios, the CPU time per lookup
of the load client, itemgate and the stand-in (and the stand-in's per
statement, counted in its journal), the task switches per lookup of the
load client and of itemgate, itemgate's RSS after the run, the
catalogue queries in the stand-in's journal (one per table expected), and
add throughput (sequential and at 16 clients). Needs wrk,
sqlite3 (Python module) and unixODBC with the FreeTDS driver; every
step is bounded in time.
"""
import argparse
import http.client
import json
import os
import random
import re
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchlib  # noqa: E402
from benchlib import ROOT  # noqa: E402

USER, PASSWORD, DATABASE = "bench", "bench", "shop"

SCAN_LUA = r"""
local codes = {%s}
local threads = {}
local next_id = 0
function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end
function init(args)
  i = id * 7919
  bad = 0
end
function request()
  i = i + 1
  return wrk.format("GET", "/articulo/scan?usercode=" .. codes[(i %% #codes) + 1])
end
function response(status, headers, body)
  if string.sub(body, 1, 11) ~= '{"code":200' then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write("bad_answers=" .. total .. "\n")
end
"""

ADD_LUA = r"""
local threads = {}
local next_id = 0
function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end
function init(args)
  n = 0
  bad = 0
end
function request()
  n = n + 1
  return wrk.format("POST", "/articulo/add", {["Content-Type"] = "application/json"},
    '{"barcode":"BENCH-%s-' .. id .. '-' .. n ..
    '","productname":"Bench item","unitprice":"1.5","categoryid":"1","supplierid":"1","unitsinstock":"3"}')
end
function response(status, headers, body)
  if body ~= '{"code":200,"data":null,"message":"OK"}' then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write("bad_answers=" .. total .. "\n")
end
"""


def run_wrk(url, conns, duration, script):
    """One wrk run of `script`; bad answers are those the script counted and
    those with a status other than 2xx or 3xx."""
    _, _, _, out = benchlib.run_wrk(url, conns, duration, ["--timeout", "10s", "-s", script])
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = benchlib.to_ms(re.search(r"\s99%\s+(\S+)", out).group(1))
    bad = int(re.search(r"bad_answers=(\d+)", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p99": p99, "bad": bad + (int(non2xx.group(1)) if non2xx else 0),
            "socket": errors.group(1) if errors else ""}


def run_direct(binary, port, pool, conns, duration, codes_file):
    out = subprocess.run(
        [binary, str(port), USER, PASSWORD, DATABASE, str(pool), str(conns), str(duration), codes_file],
        capture_output=True, text=True, check=True, timeout=duration + 60).stdout
    f = dict(kv.split("=") for kv in out.split())
    return {"rps": float(f["rps"]), "p99": float(f["p99_ms"]), "bad": int(f["errors"]), "socket": ""}


def cpu_seconds(pid):
    return benchlib.cpu_seconds([pid]) if pid else 0.0


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def children_switches():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_nvcsw + r.ru_nivcsw


def switches(pid):
    return benchlib.task_switches(pid) if pid else 0


def journalled(db_file):
    """The number of statements the stand-in has journalled so far."""
    with sqlite3.connect(db_file, timeout=10) as db:
        return db.execute("SELECT coalesce(max(id), 0) FROM standin_journal").fetchone()[0]


def measured(run, duration, standin_pid, db_file, itemgate_pid=None):
    """Runs one measurement and adds the CPU time per lookup, in us, of the
    load client, of itemgate and of the stand-in, and the stand-in's CPU time
    per statement it received, and the task switches per lookup of the load
    client and of itemgate (each one costs tens of us on a virtual machine)."""
    statements = journalled(db_file)
    before = (children_cpu(), cpu_seconds(standin_pid), cpu_seconds(itemgate_pid))
    switched = (children_switches(), switches(itemgate_pid))
    r = run()
    after = (children_cpu(), cpu_seconds(standin_pid), cpu_seconds(itemgate_pid))
    statements = max(journalled(db_file) - statements, 1)
    n = max(r["rps"] * duration, 1)
    r["cpu_client"], r["cpu_standin"], r["cpu_itemgate"] = ((a - b) * 1e6 / n for a, b in zip(after, before))
    r["sw_client"] = (children_switches() - switched[0]) / n
    r["sw_itemgate"] = (switches(itemgate_pid) - switched[1]) / n
    r["cpu_statement"] = (after[1] - before[1]) * 1e6 / statements
    return r


def sequential_adds(port, seconds):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    latencies, bad, n = [], 0, 0
    end = time.time() + seconds
    while time.time() < end and n < 1_000_000:
        n += 1
        body = json.dumps({"barcode": f"BENCH-seq-{n}", "productname": "Bench item", "unitprice": "1.5",
                           "categoryid": "1", "supplierid": "1", "unitsinstock": "3"})
        a = time.perf_counter()
        conn.request("POST", "/articulo/add", body, {"Content-Type": "application/json"})
        answer = conn.getresponse().read()
        latencies.append((time.perf_counter() - a) * 1000)
        if answer != b'{"code":200,"data":null,"message":"OK"}':
            bad += 1
    conn.close()
    latencies.sort()
    return {"rps": len(latencies) / seconds, "p99": latencies[len(latencies) * 99 // 100] if latencies else 0,
            "bad": bad, "socket": ""}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=10, help="seconds per measurement")
    ap.add_argument("--rounds", type=int, default=2, help="alternating rounds per concurrency")
    ap.add_argument("--pool", type=int, default=16, help="connections of itemgate and of the reference")
    ap.add_argument("--query-timeout", default="", help="itemgate's queryTimeout (e.g. 5s); none by default")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--no-build", action="store_true", help="use the binaries already in --build-dir")
    args = ap.parse_args()

    if not shutil.which("wrk"):
        sys.exit("wrk not found (scripts/bootstrap installs it)")
    build = os.path.abspath(args.build_dir)
    direct = os.path.join(build, "bench-db-direct_scan")
    if not args.no_build:
        benchlib.build(build, ["itemgate", "mssql-standin", "bench-db-direct_scan"],
                       ["-DCMAKE_BUILD_TYPE=Release", "-DITEMGATE_TESTS=OFF"])
    elif not os.path.exists(direct):
        benchlib.build(build, ["bench-db-direct_scan"], configure=False)

    work = tempfile.mkdtemp(prefix="itemgate-bench-db-")
    procs = []
    try:
        standin, db_port = benchlib.start_standin(build, work, ["--user", USER, "--password", PASSWORD])
        procs.append(standin)
        benchlib.drain(standin)
        db_file = os.path.join(work, "db.sqlite")

        # The lookup mix: item codes and barcodes of the seed, one in four unknown.
        with sqlite3.connect(db_file, timeout=10) as db:
            items = db.execute('SELECT "sx#", tm FROM t_item_info').fetchall()
        rng = random.Random(7)
        codes = []
        for n, (code, barcode) in enumerate(items):
            codes += [str(code), barcode]
            if n % 3 == 0:
                codes.append(f"NX-{n}")
        rng.shuffle(codes)
        known = sum(not c.startswith("NX-") for c in codes)
        codes_file = os.path.join(work, "codes.txt")
        with open(codes_file, "w") as f:
            f.write("\n".join(codes) + "\n")
        scan_lua = os.path.join(work, "scan.lua")
        with open(scan_lua, "w") as f:
            f.write(SCAN_LUA % ",".join(json.dumps(c) for c in codes))

        itemgate, ig_port = benchlib.start_itemgate(
            build, work,
            f'[server]\naddress = "127.0.0.1:0"\ndumpRouterMap = false\n\n'
            f'[database.default]\nlink = "mssql:{USER}:{PASSWORD}@tcp(127.0.0.1:{db_port})/{DATABASE}"\n'
            f'maxOpen = {args.pool}\nmaxIdle = {args.pool}\n'
            + (f'queryTimeout = "{args.query_timeout}"\n' if args.query_timeout else ''))
        procs.append(itemgate)
        scan_url = f"http://127.0.0.1:{ig_port}/articulo/scan"

        print(f"lookup mix: {len(codes)} codes, {known} known (item codes and barcodes), "
              f"{len(codes) - known} unknown; pool {args.pool}; {args.duration} s per measurement; "
              f"queryTimeout {args.query_timeout or 'none'}")
        run_wrk(scan_url, 16, 2, scan_lua)  # warm-up: connections, column lists
        run_direct(direct, db_port, args.pool, 16, 2, codes_file)

        print(f"load average before: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} CPUs")
        print(f"{'conns':>5} {'round':>5} {'side':>9} {'lookups/s':>10} {'p99 ms':>8} {'bad':>5}   "
              f"CPU us/lookup: {'client':>7} {'itemgate':>8} {'stand-in':>8}   stand-in us/statement")
        summary = []
        for conns in (16, 64):
            results = {"itemgate": [], "reference": []}
            for rnd in range(args.rounds):
                order = ("itemgate", "reference") if rnd % 2 == 0 else ("reference", "itemgate")
                for side in order:
                    if side == "itemgate":
                        r = measured(lambda: run_wrk(scan_url, conns, args.duration, scan_lua),
                                     args.duration, standin.pid, db_file, itemgate.pid)
                    else:
                        r = measured(lambda: run_direct(direct, db_port, args.pool, conns, args.duration,
                                                        codes_file), args.duration, standin.pid, db_file)
                    results[side].append(r)
                    print(f"{conns:>5} {rnd + 1:>5} {side:>9} {r['rps']:>10.0f} {r['p99']:>8.2f} {r['bad']:>5}   "
                          f"{'':>14} {r['cpu_client']:>7.0f} {r['cpu_itemgate']:>8.0f} {r['cpu_standin']:>8.0f}"
                          f"   {r['cpu_statement']:>8.0f}"
                          + (f"  socket errors: {r['socket']}" if r["socket"] else ""), flush=True)
            keys = ("rps", "p99", "cpu_client", "cpu_itemgate", "cpu_standin", "cpu_statement", "sw_client",
                    "sw_itemgate")
            avg = {s: {k: sum(r[k] for r in rs) / len(rs) for k in keys} for s, rs in results.items()}
            summary.append((conns, avg))
        print()
        for conns, avg in summary:
            i, r = avg["itemgate"], avg["reference"]
            print(f"c{conns}: itemgate {i['rps']:.0f} lookups/s p99 {i['p99']:.2f} ms | "
                  f"reference {r['rps']:.0f} lookups/s p99 {r['p99']:.2f} ms | "
                  f"ratio lookups/s {i['rps'] / r['rps']:.2f} (target >= 0.9), "
                  f"p99 {i['p99'] / r['p99']:.2f}x (target <= 1.5x)")
            print(f"     CPU per lookup: itemgate {i['cpu_itemgate']:.0f} us + wrk {i['cpu_client']:.0f} us "
                  f"vs the reference client {r['cpu_client']:.0f} us "
                  f"({i['cpu_itemgate'] / r['cpu_client']:.2f}x, target <= 1.15x); stand-in {i['cpu_standin']:.0f} / "
                  f"{r['cpu_standin']:.0f} us ({i['cpu_statement']:.0f} / {r['cpu_statement']:.0f} us per statement, "
                  f"target <= 150)")
            print(f"     task switches per lookup: itemgate {i['sw_itemgate']:.1f} + wrk {i['sw_client']:.1f} "
                  f"vs the reference client {r['sw_client']:.1f}")
        print(f"itemgate RSS after the lookups: {benchlib.rss_kb(itemgate.pid) / 1024:.1f} MB (target <= 20 MB)")

        with sqlite3.connect(db_file, timeout=10) as db:
            rows = db.execute("SELECT statement FROM standin_journal WHERE statement LIKE '%sys.columns%'").fetchall()
        per_table = {}
        for (statement,) in rows:
            m = re.search(r"'(t_[a-z_]+)'", statement)
            name = m.group(1) if m else "?"
            per_table[name] = per_table.get(name, 0) + 1
        print("catalogue queries in the journal: " +
              (", ".join(f"{t} {n}" for t, n in sorted(per_table.items())) or "none") + " (one per table expected)")

        seconds = max(2, args.duration // 2)
        seq = sequential_adds(ig_port, seconds)
        add_lua = os.path.join(work, "add.lua")
        with open(add_lua, "w") as f:
            f.write(ADD_LUA % "c16")
        par = run_wrk(f"http://127.0.0.1:{ig_port}/articulo/add", 16, seconds, add_lua)
        with sqlite3.connect(db_file, timeout=10) as db:
            total, distinct = db.execute('SELECT count(*), count(DISTINCT "sx#") FROM t_item_info').fetchone()
        print(f"adds: sequential {seq['rps']:.0f}/s p99 {seq['p99']:.2f} ms (bad {seq['bad']}); "
              f"c16 {par['rps']:.0f}/s p99 {par['p99']:.2f} ms (bad {par['bad']}); "
              f"items now {total}, distinct codes {distinct}")
    finally:
        for p in reversed(procs):
            benchlib.stop(p, timeout=15)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
