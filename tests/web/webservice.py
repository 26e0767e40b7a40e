"""The service as an operator runs it, for the web tests: the built brantle
--headless with the web server and metrics on free ports, users added with
--add-user, and the station simulator connected to it."""

import http.client
import json
import os
import re
import socket
import sqlite3
import subprocess
import tempfile
import time

BRANTLE = os.environ["BRANTLE"]
PLC_SIM = os.environ["BRANTLE_PLC_SIM"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Service:
    """Starts the service; users is a list of (name, role, password)."""

    def __init__(self, users, login_delay_ms=30000, extra=(), stations=None):
        """stations: the station list (a dict written as its JSON file)."""
        self.dir = tempfile.TemporaryDirectory()
        self.stations_file = os.path.join(self.dir.name, "stations.json")
        if stations is not None:
            with open(self.stations_file, "w") as f:
                json.dump(stations, f)
        self.users_file = os.path.join(self.dir.name, "web-users")
        self.first_user = (users[0][0], users[0][2])
        self.env = {"PATH": os.environ["PATH"], "HOME": self.dir.name,
                    "BRANTLE_WEB_LOGIN_DELAY_MS": str(login_delay_ms)}
        for name, role, password in users:
            subprocess.run([BRANTLE, "--add-user", name, "--role", role, "--users", self.users_file],
                           input=password + "\n", text=True, check=True, env=self.env,
                           stdout=subprocess.DEVNULL, timeout=30)
        # The port was free a moment ago; on a machine where others open
        # thousands of connections it may not be by the time the service
        # listens, and then another one is tried.
        for attempt in range(6):
            self.port = free_port()
            self.out_path = os.path.join(self.dir.name, "service.out")
            self.out = open(self.out_path, "w")
            self.process = subprocess.Popen(
                [BRANTLE, "--headless", "--port", str(self.port), "--web", "127.0.0.1:0",
                 "--web-users", self.users_file, "--metrics", "127.0.0.1:0", "--log-folder", "none",
                 "--history", os.path.join(self.dir.name, "history.sqlite"),
                 "--stations", self.stations_file, *extra],
                stdout=self.out, stderr=subprocess.STDOUT, env=self.env)
            try:
                self.web_port = int(wait_for(
                    lambda: self._match(r"Web server listening on https?://127\.0\.0\.1:(\d+)/")
                    or (self.process.poll() is not None and "ended"),
                    timeout=30, what="the web server"))
                break
            except (AssertionError, ValueError):
                self.process.kill()
                self.process.wait()
                self.out.close()
                if "Address already in use" not in self.output() or attempt == 5:
                    raise AssertionError("the web server did not start:\n" + self.output())
        self.metrics_port = int(wait_for(lambda: self._match(r"Metrics listening on http://127\.0\.0\.1:(\d+)/metrics"),
                                         what="the metrics listener"))
        self.sim = None

    def _match(self, pattern):
        with open(self.out_path) as f:
            m = re.search(pattern, f.read())
        return m.group(1) if m else None

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def start_sim(self, inputs="1010"):
        self.sim_out_path = os.path.join(self.dir.name, "sim.out")
        self.sim_out = open(self.sim_out_path, "w")
        self.sim = subprocess.Popen([PLC_SIM, "--port", str(self.port), "--inputs", inputs],
                                    stdin=subprocess.DEVNULL, stdout=self.sim_out, stderr=subprocess.STDOUT)
        client = Client(self)
        client.login(self.first_user[0], self.first_user[1])
        wait_for(lambda: any(s["key"] == "1_127.0.0.1" and s["inputs"] == inputs
                             for s in client.get("/api/stations")[1].get("stations", [])),
                 what="the simulator's station")

    def history(self, kind):
        """(station, element, detail) of the history's events of one kind."""
        db = sqlite3.connect(os.path.join(self.dir.name, "history.sqlite"))
        try:
            return db.execute("select station, element, detail from events where kind = ?", (kind,)).fetchall()
        finally:
            db.close()

    def sim_output(self):
        with open(self.sim_out_path) as f:
            return f.read()

    def stop(self):
        """Stops both; the service must stop cleanly (code 0) on SIGTERM,
        which also catches a crash or, under the sanitizers, a leak."""
        for p in (self.sim, self.process):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.out.close()
        code, output = self.process.returncode, self.output()
        self.dir.cleanup()
        if code != 0:
            raise AssertionError("the service ended with code %s:\n%s" % (code, output[-5000:]))


class Client:
    """One browser's worth of HTTP: its cookie and CSRF token."""

    def __init__(self, service):
        self.port = service.web_port
        self.cookie = None
        self.csrf = None

    def request(self, method, path, body=None, headers=None, raw=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = dict(headers or {})
        if self.cookie:
            h["Cookie"] = self.cookie
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        if data is not None:
            h["Content-Type"] = "application/json"
        connection.request(method, path, body=data, headers=h)
        response = connection.getresponse()
        text = response.read()
        headers = dict(response.getheaders())
        connection.close()
        try:
            payload = json.loads(text) if text else {}
        except ValueError:
            payload = {"raw": text}
        return response.status, payload, headers

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, body=None, csrf=True, raw=None):
        headers = {"X-CSRF-Token": self.csrf} if csrf and self.csrf else {}
        return self.request("POST", path, body, headers, raw)

    def put(self, path, body=None, csrf=True, raw=None):
        headers = {"X-CSRF-Token": self.csrf} if csrf and self.csrf else {}
        return self.request("PUT", path, body, headers, raw)

    def login(self, user, password):
        status, payload, headers = self.request("POST", "/api/login", {"user": user, "password": password})
        if status == 200:
            self.cookie = headers["Set-Cookie"].split(";")[0]
            self.csrf = payload["csrf"]
        return status, payload, headers
