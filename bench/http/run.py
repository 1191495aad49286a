#!/usr/bin/env python3
"""Loads itemgate and nginx alternately with wrk on loopback and prints
requests/s, p99 latency, CPU time per request, their ratios and RSS.

  bench/http/run.py [--duration 10] [--rounds 3] [--build-dir build-bench] [--no-build]
                    [--admin-only]

Then compares /hello CPU per request of itemgate without and with the admin
listener configured (which switches counting on), rounds alternating, with
the spread between rounds of the same process as the run's noise.
--admin-only runs that comparison alone.

Builds itemgate in Release first (in --build-dir; --no-build takes the
itemgate already there). Needs wrk and nginx (scripts/bootstrap).
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import (ROOT, build, children, cpu_ticks, free_port,  # noqa: E402
                      rss_kb, run_wrk, stop, wait_port)


def measure(name, pids, url, conns, duration):
    before = cpu_ticks(pids)
    rps, p99, reqs, _ = run_wrk(url, conns, duration)
    ticks = cpu_ticks(pids) - before
    us_per_req = ticks * 1e6 / os.sysconf("SC_CLK_TCK") / max(reqs, 1)
    return {"rps": rps, "p99": p99, "cpu": us_per_req}


def start_itemgate(binary, work, name, extra=""):
    """Starts itemgate in its own folder under `work`; (process, port, log)."""
    folder = os.path.join(work, name)
    os.makedirs(folder)
    port = free_port()
    with open(os.path.join(folder, "config.toml"), "w") as f:
        f.write(f'[server]\naddress = "127.0.0.1:{port}"\ndumpRouterMap = false\n{extra}')
    log = open(os.path.join(folder, "itemgate.out"), "w")
    proc = subprocess.Popen([binary], cwd=folder,
                            env=dict(os.environ, ITEMGATE_CONFIG_PATH=folder, NO_COLOR="1"),
                            stdout=log, stderr=subprocess.STDOUT)
    return proc, port, log


def admin_overhead(binary, work, rounds, duration, conns=64):
    """/hello CPU per request without and with the admin listener."""
    admin_port = free_port()
    plain = start_itemgate(binary, work, "plain")
    admin = start_itemgate(binary, work, "admin",
                           f'\n[admin]\naddress = "127.0.0.1:{admin_port}"\n')
    procs = {"without admin": plain, "with admin": admin}
    try:
        for proc, port, _ in procs.values():
            if not wait_port(port):
                sys.exit("itemgate did not start; see " + work)
        if not wait_port(admin_port):
            sys.exit("the admin listener did not start; see " + work)
        for _, port, _ in procs.values():
            run_wrk(f"http://127.0.0.1:{port}/hello", 16, 1)
        results = {n: [] for n in procs}
        print(f"\n{'round':>5} {'itemgate':>14} {'req/s':>10} {'CPU us/req':>10}")
        for rnd in range(rounds):
            order = list(procs) if rnd % 2 == 0 else list(reversed(procs))
            for name in order:
                proc, port, _ = procs[name]
                r = measure(name, [proc.pid], f"http://127.0.0.1:{port}/hello", conns, duration)
                results[name].append(r["cpu"])
                print(f"{rnd + 1:>5} {name:>14} {r['rps']:>10.0f} {r['cpu']:>10.2f}")
        page = subprocess.run(["curl", "-s", f"http://127.0.0.1:{admin_port}/metrics"],
                              capture_output=True, text=True).stdout
        counted = re.search(r'itemgate_http_requests_total\{route="/hello",method="GET",'
                            r'status="200"\} (\d+)', page)
        mean = {n: sum(v) / len(v) for n, v in results.items()}
        # Noise: the spread of one process's rounds around its mean, in %.
        noise = max((max(v) - min(v)) / 2 / mean[n] * 100 for n, v in results.items())
        diff = (mean["with admin"] / mean["without admin"] - 1) * 100
        print(f"/hello c{conns}: CPU without admin {mean['without admin']:.2f} us/req, "
              f"with admin {mean['with admin']:.2f} us/req, difference {diff:+.1f} % "
              f"(noise +-{noise:.1f} %; {counted.group(1) if counted else '?'} requests counted)")
    finally:
        for proc, _, log in procs.values():
            stop(proc, timeout=15)
            log.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--no-build", action="store_true",
                    help="use the itemgate already built in --build-dir")
    ap.add_argument("--admin-only", action="store_true",
                    help="only compare /hello without and with the admin listener")
    args = ap.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)

    if not shutil.which("wrk"):
        sys.exit("wrk not found (scripts/bootstrap installs it)")
    if not shutil.which("nginx") and not os.path.exists("/usr/sbin/nginx"):
        sys.exit("nginx not found (scripts/bootstrap installs nginx-light)")
    if not args.no_build:
        build(args.build_dir, ["itemgate"],
              ["-DCMAKE_BUILD_TYPE=Release", "-DITEMGATE_TESTS=OFF"])

    work = tempfile.mkdtemp(prefix="itemgate-bench-")
    binary = os.path.join(args.build_dir, "itemgate")
    if args.admin_only:
        try:
            admin_overhead(binary, work, args.rounds, args.duration)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    ig_port, ng_port = free_port(), free_port()
    with open(os.path.join(work, "config.toml"), "w") as f:
        f.write(f'[server]\naddress = "127.0.0.1:{ig_port}"\ndumpRouterMap = false\n')
    ig_log = open(os.path.join(work, "itemgate.out"), "w")
    ig = subprocess.Popen([os.path.join(args.build_dir, "itemgate")], cwd=work,
                          env=dict(os.environ, ITEMGATE_CONFIG_PATH=work, NO_COLOR="1"),
                          stdout=ig_log, stderr=subprocess.STDOUT)
    nginx_conf = os.path.join(work, "nginx.conf")
    with open(nginx_conf, "w") as f:
        f.write(f"""worker_processes 2;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  default_type text/plain;
  server {{
    listen 127.0.0.1:{ng_port};
    location / {{ return 200 "Hello World!\\n"; }}
  }}
}}
""")
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    ng = subprocess.Popen([nginx_bin, "-c", nginx_conf, "-p", work],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The port itemgate actually listens on, from its listening line.
        end = time.time() + 30
        while time.time() < end:
            m = re.search(r"listening on \[[^\]]*:(\d+)\]", open(ig_log.name).read())
            if m:
                ig_port = int(m.group(1))
                break
            time.sleep(0.05)
        if not wait_port(ig_port) or not wait_port(ng_port):
            sys.exit("a server did not start; see " + work)
        ng_pids = [ng.pid] + children(ng.pid)
        targets = {
            "itemgate": ([ig.pid], f"http://127.0.0.1:{ig_port}/hello"),
            "nginx": (ng_pids, f"http://127.0.0.1:{ng_port}/"),
        }
        # Warm-up.
        for pids, url in targets.values():
            run_wrk(url, 16, 1)
        print(f"{'conns':>5} {'round':>5} {'server':>9} {'req/s':>10} {'p99 ms':>8} {'CPU us/req':>10}")
        summary = []
        for conns in (64, 256):
            results = {"itemgate": [], "nginx": []}
            for rnd in range(args.rounds):
                order = ("itemgate", "nginx") if rnd % 2 == 0 else ("nginx", "itemgate")
                for name in order:
                    pids, url = targets[name]
                    r = measure(name, pids, url, conns, args.duration)
                    results[name].append(r)
                    print(f"{conns:>5} {rnd + 1:>5} {name:>9} {r['rps']:>10.0f} {r['p99']:>8.2f} {r['cpu']:>10.1f}")
            avg = {n: {k: sum(r[k] for r in rs) / len(rs) for k in ("rps", "p99", "cpu")}
                   for n, rs in results.items()}
            summary.append((conns, avg))
        print()
        for conns, avg in summary:
            i, n = avg["itemgate"], avg["nginx"]
            print(f"c{conns}: itemgate {i['rps']:.0f} req/s p99 {i['p99']:.2f} ms CPU {i['cpu']:.1f} us/req | "
                  f"nginx {n['rps']:.0f} req/s p99 {n['p99']:.2f} ms CPU {n['cpu']:.1f} us/req | "
                  f"ratio req/s {i['rps'] / n['rps']:.2f}, CPU/req {i['cpu'] / n['cpu']:.2f}x")
        # The envelope route: answers without the database (productid 0).
        env_url = f"http://127.0.0.1:{ig_port}/articulo/update?productid=0"
        r = measure("itemgate", [ig.pid], env_url, 64, args.duration)
        print(f"envelope /articulo/update productid=0, c64: {r['rps']:.0f} req/s, "
              f"p99 {r['p99']:.2f} ms, CPU {r['cpu']:.1f} us/req (writes one error line each)")
        print(f"RSS after: itemgate {rss_kb([ig.pid]) / 1024:.1f} MB, "
              f"nginx {rss_kb(ng_pids) / 1024:.1f} MB (master + workers)")
        admin_overhead(binary, work, args.rounds, args.duration)
    finally:
        stop(ig, timeout=15)
        stop(ng, signal.SIGQUIT, timeout=15)
        ig_log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
