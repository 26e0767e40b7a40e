"""The HTTP API against the real service and the station simulator: who may
do what, what bad input gets, and that nothing switches on any refusal."""

import base64
import http.client
import os
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import time
import unittest

from webservice import Client, Service, wait_for

STATION = "/api/stations/1_127.0.0.1"


class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service([("olga", "operator", "operator-pass"),
                               ("vera", "viewer", "viewer-pass"),
                               ("adam", "admin", "admin-pass")], login_delay_ms=1500)
        cls.service.start_sim("1010")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def client(self, user=None, password=None):
        c = Client(self.service)
        if user:
            status, payload, _ = c.login(user, password)
            self.assertEqual(status, 200, payload)
        return c

    def switches(self):
        """Switch rows in the history and OutSet requests the simulator got."""
        db = sqlite3.connect(os.path.join(self.service.dir.name, "history.sqlite"))
        try:
            rows = db.execute("select element, value, detail from events where kind = 5").fetchall()
        finally:
            db.close()
        return rows, self.service.sim_output().count("|.014501Y")

    def test_refusals_switch_nothing(self):
        operator = self.client("olga", "operator-pass")
        viewer = self.client("vera", "viewer-pass")
        anonymous = self.client()
        forged = self.client("olga", "operator-pass")
        forged.csrf = "x" * 43
        nocsrf = self.client("olga", "operator-pass")
        nocsrf.csrf = None
        other_session_csrf = self.client("adam", "admin-pass")
        other_session_csrf.csrf = operator.csrf
        cases = [
            # who, method, path, body, raw body, status
            ("anonymous", anonymous, "GET", "/api/stations", None, None, 401),
            ("anonymous", anonymous, "GET", STATION, None, None, 401),
            ("anonymous", anonymous, "GET", STATION + "/history", None, None, 401),
            ("anonymous", anonymous, "POST", STATION + "/outputs/Y1", {"value": 1}, None, 401),
            ("viewer switches", viewer, "POST", STATION + "/outputs/Y1", {"value": 1}, None, 403),
            ("no CSRF token", nocsrf, "POST", STATION + "/outputs/Y1", {"value": 1}, None, 403),
            ("wrong CSRF token", forged, "POST", STATION + "/outputs/Y1", {"value": 1}, None, 403),
            ("another session's token", other_session_csrf, "POST", STATION + "/outputs/Y1", {"value": 1}, None, 403),
            ("value 2", operator, "POST", STATION + "/outputs/Y1", {"value": 2}, None, 400),
            ("value true", operator, "POST", STATION + "/outputs/Y1", {"value": True}, None, 400),
            ("value '1'", operator, "POST", STATION + "/outputs/Y1", {"value": "1"}, None, 400),
            ("value 0.5", operator, "POST", STATION + "/outputs/Y1", {"value": 0.5}, None, 400),
            ("no value", operator, "POST", STATION + "/outputs/Y1", {}, None, 400),
            ("not JSON", operator, "POST", STATION + "/outputs/Y1", None, "value=1", 400),
            ("10 KB of junk", operator, "POST", STATION + "/outputs/Y1", None, "\x01" * 10240, 400),
            ("an input", operator, "POST", STATION + "/outputs/X1", {"value": 1}, None, 400),
            ("Y4", operator, "POST", STATION + "/outputs/Y4", {"value": 1}, None, 400),
            ("unknown station", operator, "POST", "/api/stations/9_10.0.0.9/outputs/Y1", {"value": 1}, None, 404),
            ("GET on a switch", operator, "GET", STATION + "/outputs/Y1", None, None, 405),
            ("bad history range", viewer, "GET", STATION + "/history?from=abc", None, None, 400),
            ("reversed history range", viewer, "GET", STATION + "/history?from=2000&to=1000", None, None, 400),
            ("no station key", viewer, "GET", "/api/stations//history", None, None, 404),
        ]
        before = self.switches()
        outputs = operator.get(STATION)[1]["outputs"]
        for what, client, method, path, body, raw, status in cases:
            with self.subTest(what):
                if method == "GET":
                    got, payload, _ = client.get(path)
                else:
                    got, payload, _ = client.post(path, body, raw=raw)
                self.assertEqual(got, status, payload)
                self.assertTrue(payload.get("error"), payload)
        time.sleep(0.5)  # a command queued by mistake would have reached the station by now
        self.assertEqual(self.switches(), before)
        self.assertEqual(operator.get(STATION)[1]["outputs"], outputs)

    def test_an_operator_switches_with_the_outcome_and_the_user_in_the_history(self):
        operator = self.client("olga", "operator-pass")
        status, payload, _ = operator.post(STATION + "/outputs/Y2", {"value": 1})
        self.assertEqual(status, 200, payload)
        self.assertEqual(payload["ok"], True)
        self.assertEqual(payload["output"], "Y2")
        # The OutSet request for Y2 (element 0002) on, as the simulator received it.
        wait_for(lambda: "|.014501Y0002" in self.service.sim_output() and "set Y2 := 1" in self.service.sim_output(),
                 what="the OutSet frame at the simulator")
        self.assertEqual(operator.get(STATION)[1]["outputs"][2], "1")
        rows = wait_for(lambda: [r for r in self.switches()[0] if r[0] == "Y2"], what="the history row")
        self.assertIn(("Y2", 1, "on by web (olga)"), rows)
        status, payload, _ = operator.post(STATION + "/outputs/Y2", {"value": 0})
        self.assertEqual((status, payload["ok"]), (200, True))
        # The viewer sees it, the API documentation is served.
        viewer = self.client("vera", "viewer-pass")
        status, payload, _ = viewer.get(STATION + "/history")
        self.assertEqual(status, 200)
        self.assertTrue(any(e["kind"] == "switched" and e["detail"] == "on by web (olga)" for e in payload["events"]))
        status, payload, _ = viewer.get("/api/openapi.yaml")
        self.assertEqual(status, 200)
        self.assertTrue(payload["raw"].startswith(b"openapi: 3"))

    def test_logout_ends_the_session(self):
        c = self.client("vera", "viewer-pass")
        self.assertEqual(c.get("/api/stations")[0], 200)
        self.assertEqual(c.post("/api/logout")[0], 200)
        self.assertEqual(c.get("/api/stations")[0], 401)

    def test_failed_logins_are_refused_and_the_sixth_is_delayed(self):
        c = Client(self.service)
        for attempt in range(5):
            status, payload, _ = c.login("adam", "wrong-%d" % attempt)
            self.assertEqual(status, 401, payload)
        status, payload, headers = c.login("adam", "admin-pass")
        self.assertEqual(status, 429, "even the right password waits")
        self.assertIn("Retry-After", headers)
        # Other users from this address are not held up.
        self.assertEqual(Client(self.service).login("vera", "viewer-pass")[0], 200)
        time.sleep(1.6)
        self.assertEqual(c.login("adam", "admin-pass")[0], 200)
        for bad in ({"user": "adam"}, {"user": "a b", "password": "x"}, {"password": "x"},
                    {"user": "adam", "password": "x" * 2000}, {"user": "adam", "password": 12345678}):
            self.assertEqual(Client(self.service).request("POST", "/api/login", bad)[0], 400)

    def test_the_live_socket_needs_a_session(self):
        def handshake(cookie):
            with socket.create_connection(("127.0.0.1", self.service.web_port), timeout=10) as s:
                key = base64.b64encode(os.urandom(16)).decode()
                s.sendall(("GET /api/live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n%s\r\n"
                           % (key, "Cookie: %s\r\n" % cookie if cookie else "")).encode())
                data = b""
                deadline = time.monotonic() + 5
                while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 6:
                    chunk = s.recv(65536)
                    if not chunk or time.monotonic() > deadline:
                        break
                    data += chunk
                head, _, frame = data.partition(b"\r\n\r\n")
                return head.split(b"\r\n")[0], frame

        status, frame = handshake(None)
        self.assertIn(b"101", status)
        self.assertEqual(frame[0], 0x88, "a close frame")
        self.assertEqual(int.from_bytes(frame[2:4], "big"), 1008)
        status, frame = handshake(self.client("vera", "viewer-pass").cookie)
        self.assertIn(b"101", status)
        self.assertEqual(frame[0], 0x81, "a text frame: every station")
        self.assertIn(b'"type":"full"', frame)
        self.assertIn(b'"inputs":"1010"', frame)

    def test_passwords_and_tokens_never_reach_the_log_or_the_users_file(self):
        c = self.client("olga", "operator-pass")
        c.login("olga", "not-the-password")
        log = self.service.output()
        with open(self.service.users_file) as f:
            users = f.read()
        for secret in ("operator-pass", "not-the-password", c.csrf, c.cookie.split("=", 1)[1]):
            self.assertNotIn(secret, log)
            self.assertNotIn(secret, users)


class Https(unittest.TestCase):
    def test_https_serves_the_api_and_marks_the_cookie_secure(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                            "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"],
                           check=True, capture_output=True, timeout=60)
            service = Service([("olga", "operator", "operator-pass")],
                              extra=("--web-cert", cert, "--web-key", key))
            try:
                context = ssl.create_default_context(cafile=cert)
                context.check_hostname = False
                c = http.client.HTTPSConnection("127.0.0.1", service.web_port, timeout=30, context=context)
                c.request("POST", "/api/login", body='{"user":"olga","password":"operator-pass"}',
                          headers={"Content-Type": "application/json"})
                r = c.getresponse()
                r.read()
                self.assertEqual(r.status, 200)
                cookie = r.getheader("Set-Cookie")
                c.close()
                for part in ("HttpOnly", "SameSite=Strict", "Secure"):
                    self.assertIn(part, cookie)
                # Plain HTTP on the same port gets nothing.
                plain = http.client.HTTPConnection("127.0.0.1", service.web_port, timeout=10)
                with self.assertRaises((http.client.HTTPException, OSError)):
                    plain.request("GET", "/api/stations")
                    plain.getresponse().read()
            finally:
                service.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
