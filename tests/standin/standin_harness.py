"""Starts a stand-in on a free 127.0.0.1 port for a test module and stops it
with SIGTERM afterwards. The binary comes from $STANDIN_BINARY."""
import os
import select
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time

PREFIX = "mssql-standin listening on "


class Standin:
    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp(prefix="standin-")
        self.db = os.path.join(self.dir, "db.sqlite")
        binary = os.environ["STANDIN_BINARY"]
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--database", self.db, *extra],
            stdout=subprocess.PIPE, stderr=None)
        deadline = time.monotonic() + 60
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                self.stop()
                raise RuntimeError("stand-in did not start in time")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                ch = os.read(self.proc.stdout.fileno(), 1)
                if not ch:
                    raise RuntimeError("stand-in exited: %r" % line)
                line += ch
        text = line.decode()
        assert text.startswith(PREFIX), text
        self.port = int(text.strip().rsplit(":", 1)[1])

    def sqlite(self, sql, args=()):
        """Runs SQL straight on the SQLite file (control tables)."""
        con = sqlite3.connect(self.db, timeout=10)
        try:
            rows = con.execute(sql, args).fetchall()
            con.commit()
            return rows
        finally:
            con.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                code = self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                code = self.proc.wait(timeout=30)
        else:
            code = self.proc.returncode
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return code
