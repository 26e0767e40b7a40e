"""The web API reads a station's history from a PostgreSQL database as it
reads a file: the real service with --history postgresql://..., its password
from a file, against a server started here from initdb."""

import contextlib
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from webservice import Client, Service, free_port, wait_for

STATION = "/api/stations/1_127.0.0.1"
PASSWORD = "history pass"


class Postgres:
    """A cluster in a temporary folder on a free local port. The server
    refuses root; as root it runs as nobody."""

    def __init__(self):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                      key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
        if not bins:
            raise RuntimeError("no PostgreSQL server (Debian package postgresql; scripts/install-deps.sh)")
        self.bin = os.path.dirname(bins[-1])
        self.dir = tempfile.mkdtemp()
        self.port = free_port()
        pwfile = os.path.join(self.dir, "pwfile")
        with open(pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        if os.geteuid() == 0:
            shutil.chown(self.dir, "nobody")
            shutil.chown(pwfile, "nobody")
        self.run("initdb", "-D", os.path.join(self.dir, "data"), "-U", "brantle",
                 "--auth=scram-sha-256", "--pwfile=" + pwfile, "-E", "UTF8", "--locale=C", "--no-sync")
        self.run("pg_ctl", "-D", os.path.join(self.dir, "data"), "-l", os.path.join(self.dir, "log"),
                 "-o", "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off" % (self.port, self.dir),
                 "-w", "start")
        self.run("psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", "brantle", "-d", "postgres",
                 "-c", "CREATE DATABASE history")
        self.url = "postgresql://brantle@127.0.0.1:%d/history" % self.port

    def run(self, program, *args):
        command = [os.path.join(self.bin, program), *args]
        if os.geteuid() == 0:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + command
        subprocess.run(command, check=True, cwd=self.dir, timeout=120, stdout=subprocess.DEVNULL,
                       env={"PATH": os.environ["PATH"], "PGPASSWORD": PASSWORD})

    def stop(self):
        with contextlib.suppress(subprocess.SubprocessError):
            self.run("pg_ctl", "-D", os.path.join(self.dir, "data"), "-m", "fast", "-w", "stop")
        shutil.rmtree(self.dir, ignore_errors=True)


class HistoryInPostgresql(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.database = Postgres()
        cls.password_file = tempfile.NamedTemporaryFile("w", suffix=".password")
        cls.password_file.write(PASSWORD + "\n")
        cls.password_file.flush()
        try:
            cls.service = Service([("vera", "viewer", "viewer-pass")],
                                  extra=("--history", cls.database.url,
                                         "--history-password-file", cls.password_file.name))
        except BaseException:
            cls.database.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.service.stop()
        finally:
            cls.database.stop()
            cls.password_file.close()

    def test_the_api_reads_a_visit_from_the_database(self):
        self.service.start_sim("1010")
        viewer = Client(self.service)
        status, payload, _ = viewer.login("vera", "viewer-pass")
        self.assertEqual(status, 200, payload)

        def inputs():
            status, payload, _ = viewer.get(STATION + "/history")
            self.assertEqual(status, 200, payload)
            return {e["element"]: e["value"] for e in payload["events"] if e["kind"] == "input"}

        self.assertEqual(wait_for(lambda: len(inputs()) == 4 and inputs(), timeout=30,
                                  what="the first reading in the database's history"),
                         {"X0": 1, "X1": 0, "X2": 1, "X3": 0})
        rows = subprocess.run(
            [os.path.join(self.database.bin, "psql"), "-h", "127.0.0.1", "-p", str(self.database.port),
             "-U", "brantle", "-d", "history", "-At", "-c",
             "SELECT kind FROM events_named WHERE station = '1_127.0.0.1' ORDER BY time_ms, id LIMIT 1"],
            check=True, capture_output=True, text=True, env={"PATH": os.environ["PATH"], "PGPASSWORD": PASSWORD},
            timeout=60).stdout.split()
        self.assertEqual(rows, ["connected"], "the same rows for one's own queries")
        self.assertNotIn("not reachable", self.service.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
