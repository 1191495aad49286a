"""What the benchmark and soak scripts share: building the programs,
starting and stopping processes on loopback, wrk runs, and CPU and RSS
readings from /proc.

  sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
  import benchlib
  db, db_port = benchlib.start_standin(build, tmp)
  app, port = benchlib.start_itemgate(build, tmp, '[server]\naddress = "127.0.0.1:0"\n')
  rps, p99_ms, requests, text = benchlib.run_wrk(url, 64, 10)
  benchlib.stop(app)
  benchlib.stop(db)
"""
import os
import re
import signal
import socket
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(build_dir, targets, cmake_args=(), configure=True):
    """Configures `build_dir` (unless it is configured and `configure` is
    false) and builds `targets` in it, two jobs at a time."""
    if configure or not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", *cmake_args],
                       check=True, stdout=subprocess.DEVNULL, timeout=600)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", *targets],
                   check=True, stdout=subprocess.DEVNULL, timeout=3600)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, deadline=30.0):
    """True once 127.0.0.1:`port` accepts a connection, False after
    `deadline` seconds."""
    end = time.time() + deadline
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start(argv, env=None, cwd=None):
    """Starts a process whose output (stderr included) is read line by line
    through its stdout pipe."""
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, cwd=cwd, text=True, bufsize=1)


def wait_line(proc, needle, deadline=30.0):
    """The first output line of `proc` holding `needle`; None when the output
    ends or `deadline` seconds pass first."""
    end = time.time() + deadline
    while time.time() < end:
        line = proc.stdout.readline()
        if not line:
            break
        if needle in line:
            return line
    return None


def drain(proc):
    """Keeps reading the process output so its pipe never fills."""
    def loop():
        for _ in proc.stdout:
            pass
    threading.Thread(target=loop, daemon=True).start()


def stop(proc, sig=signal.SIGINT, timeout=20):
    """Asks a running process to stop with `sig`; kills it after `timeout`
    seconds."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)


def start_standin(build_dir, tmp, extra=()):
    """The stand-in database with the demo catalogue in `tmp`/db.sqlite, on a
    free loopback port, with the `extra` arguments; (process, port). Exits
    the script when it does not start."""
    db = start([os.path.join(build_dir, "mssql-standin"), "--listen", "127.0.0.1:0",
                "--database", os.path.join(tmp, "db.sqlite"), "--schema", "catalogue",
                "--seed", "demo", *extra])
    line = wait_line(db, "listening on")
    if not line:
        stop(db)
        raise SystemExit("stand-in did not start")
    return db, int(line.strip().rsplit(":", 1)[1])


def start_itemgate(build_dir, folder, config):
    """itemgate run in `folder` with `config` as its config.toml there, its
    output drained; (process, port). Exits the script when it does not
    start."""
    with open(os.path.join(folder, "config.toml"), "w") as f:
        f.write(config)
    app = start([os.path.join(build_dir, "itemgate")],
                env=dict(os.environ, ITEMGATE_CONFIG_PATH=folder, NO_COLOR="1"), cwd=folder)
    line = wait_line(app, "started listening on")
    if not line:
        stop(app)
        raise SystemExit("itemgate did not start")
    drain(app)
    return app, int(line.strip().rsplit(":", 1)[1].rstrip("]"))


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return [int(x) for x in out.split()]


def cpu_ticks(pids):
    """User and system clock ticks the processes have used so far."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime + stime
        except OSError:
            pass
    return total


def cpu_seconds(pids):
    """CPU seconds (user and system) the processes have used so far."""
    return cpu_ticks(pids) / os.sysconf("SC_CLK_TCK")


def task_switches(pid):
    """Task switches (voluntary and not) of the threads a process has now."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def rss_kb(pids):
    """Resident memory in KiB of one process id or the sum over a list."""
    if isinstance(pids, int):
        pids = [pids]
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def to_ms(text):
    """wrk's "1.23ms" / "850.00us" / "2.01s" in milliseconds."""
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    v = float(m.group(1))
    return {"us": v / 1000, "ms": v, "s": v * 1000}[m.group(2)]


def run_wrk(url, conns, duration, extra=()):
    """One wrk run with two threads and the `extra` options; (requests/s, p99
    in ms, requests, the full output)."""
    out = subprocess.run(
        ["wrk", "-t2", f"-c{conns}", f"-d{duration}s", "--latency", *extra, url],
        capture_output=True, text=True, check=True, timeout=duration + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = to_ms(re.search(r"\s99%\s+(\S+)", out).group(1))
    reqs = int(re.search(r"(\d+) requests in", out).group(1))
    return rps, p99, reqs, out
