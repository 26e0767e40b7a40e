"""The HTTP API against the real service and the station simulator: who may
do what, what bad input gets, and that nothing switches on any refusal."""

import base64
import contextlib
import http.client
import json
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
ALARMS = "/api/alarms/1_127.0.0.1/"
# The simulator's inputs 1010 raise X0 and X2; X1 stays normal.
STATIONS = {"stations": [{"address": "127.0.0.1", "number": 1, "name": "Pump North", "location": "Hill 3",
                          "alarms": [{"element": "X0", "value": 1, "priority": 1, "text": "Door open"},
                                     {"element": "X1", "value": 1, "priority": 2, "text": "Smoke"},
                                     {"element": "X2", "value": 1, "priority": 3, "text": "Tank high"}]}]}


class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service([("olga", "operator", "operator-pass"),
                               ("vera", "viewer", "viewer-pass"),
                               ("adam", "admin", "admin-pass")], login_delay_ms=1500, stations=STATIONS)
        try:
            cls.service.start_sim("1010")
            viewer = Client(cls.service)
            viewer.login("vera", "viewer-pass")
            wait_for(lambda: {a["element"] for a in viewer.get("/api/alarms")[1]["alarms"]} == {"X0", "X2"},
                     what="the alarms of X0 and X2")
        except BaseException:
            # setUpClass failing means no tearDownClass: stop what started.
            with contextlib.suppress(AssertionError):
                cls.service.stop()
            raise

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

    def history_rows(self, kind):
        return self.service.history(kind)

    def alarm(self, client, element):
        return next((a for a in client.get("/api/alarms")[1]["alarms"] if a["element"] == element), None)

    def stations_file(self):
        with open(self.service.stations_file, "rb") as f:
            return f.read()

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
        admin = self.client("adam", "admin-pass")
        admin_nocsrf = self.client("adam", "admin-pass")
        admin_nocsrf.csrf = None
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
            # Alarms: only an operator with the session's token acknowledges one that is there.
            ("anonymous alarm list", anonymous, "GET", "/api/alarms", None, None, 401),
            ("anonymous acknowledges", anonymous, "POST", ALARMS + "X0/acknowledge", None, None, 401),
            ("viewer acknowledges", viewer, "POST", ALARMS + "X0/acknowledge", None, None, 403),
            ("acknowledge without CSRF token", nocsrf, "POST", ALARMS + "X0/acknowledge", None, None, 403),
            ("acknowledge with a wrong CSRF token", forged, "POST", ALARMS + "X0/acknowledge", None, None, 403),
            ("acknowledge with another session's token", other_session_csrf, "POST", ALARMS + "X0/acknowledge", None, None, 403),
            ("an element without a rule", operator, "POST", ALARMS + "X3/acknowledge", None, None, 404),
            ("an unknown station's alarm", operator, "POST", "/api/alarms/9_10.0.0.9/X0/acknowledge", None, None, 404),
            ("not an element", operator, "POST", ALARMS + "Z9/acknowledge", None, None, 400),
            ("no element", operator, "POST", "/api/alarms/1_127.0.0.1/acknowledge", None, None, 400),
            ("nothing to acknowledge", operator, "POST", ALARMS + "X1/acknowledge", None, None, 409),
            ("GET on an acknowledgement", operator, "GET", ALARMS + "X0/acknowledge", None, None, 405),
            ("an unknown alarm action", operator, "POST", ALARMS + "X0/silence", None, None, 404),
            # The station list: the admin's alone, and only in its shape.
            ("anonymous edits the list", anonymous, "PUT", STATION + "/registry", {"name": "x"}, None, 401),
            ("viewer edits the list", viewer, "PUT", STATION + "/registry", {"name": "x"}, None, 403),
            ("operator edits the list", operator, "PUT", STATION + "/registry", {"name": "x"}, None, 403),
            ("admin without CSRF token", admin_nocsrf, "PUT", STATION + "/registry", {"name": "x"}, None, 403),
            ("list entry not JSON", admin, "PUT", STATION + "/registry", None, "name=x", 400),
            ("list entry a list", admin, "PUT", STATION + "/registry", ["name"], None, 400),
            ("unknown list field", admin, "PUT", STATION + "/registry", {"number": 4}, None, 400),
            ("name not text", admin, "PUT", STATION + "/registry", {"name": 7}, None, 400),
            ("labels not an object", admin, "PUT", STATION + "/registry", {"labels": ["X0"]}, None, 400),
            ("label of no element", admin, "PUT", STATION + "/registry", {"labels": {"X9": "Door"}}, None, 400),
            ("rule without element", admin, "PUT", STATION + "/registry", {"alarms": [{"value": 1}]}, None, 400),
            ("rule on no element", admin, "PUT", STATION + "/registry", {"alarms": [{"element": "Z1"}]}, None, 400),
            ("rule priority 7", admin, "PUT", STATION + "/registry", {"alarms": [{"element": "X0", "priority": 7}]}, None, 400),
            ("rule value 2", admin, "PUT", STATION + "/registry", {"alarms": [{"element": "X0", "value": 2}]}, None, 400),
            ("POST to the list", admin, "POST", STATION + "/registry", {"name": "x"}, None, 405),
        ]
        before = self.switches()
        outputs = operator.get(STATION)[1]["outputs"]
        alarms = viewer.get("/api/alarms")[1]
        stations_file = self.stations_file()
        acknowledged = self.history_rows(8)
        for what, client, method, path, body, raw, status in cases:
            with self.subTest(what):
                if method == "GET":
                    got, payload, _ = client.get(path)
                elif method == "PUT":
                    got, payload, _ = client.put(path, body, raw=raw)
                else:
                    got, payload, _ = client.post(path, body, raw=raw)
                self.assertEqual(got, status, payload)
                self.assertTrue(payload.get("error"), payload)
        time.sleep(0.5)  # a command queued by mistake would have reached the station by now
        self.assertEqual(self.switches(), before)
        self.assertEqual(operator.get(STATION)[1]["outputs"], outputs)
        self.assertEqual(viewer.get("/api/alarms")[1], alarms)
        self.assertEqual(self.stations_file(), stations_file)
        self.assertEqual(self.history_rows(8), acknowledged)
        self.assertEqual(self.alarm(viewer, "X0")["state"], "unacknowledged")

    def test_a_refusal_says_why(self):
        admin = self.client("adam", "admin-pass")
        operator = self.client("olga", "operator-pass")
        cases = [
            (admin.put, STATION + "/registry", {"alarms": [{"element": "Z1"}]}, "alarms[0].element must be X0..X3 or Y0..Y3"),
            (admin.put, STATION + "/registry", {"number": 4}, "unknown field 'number'"),
            (admin.put, STATION + "/registry", {"name": 7}, "name must be text"),
            (operator.post, ALARMS + "X1/acknowledge", None, "nothing to acknowledge: the alarm is normal"),
            (operator.post, ALARMS + "X3/acknowledge", None, "no alarm X3 on station '1_127.0.0.1'"),
        ]
        for call, path, body, reason in cases:
            with self.subTest(path=path, body=body):
                status, payload, _ = call(path, body)
                self.assertIn(status, (400, 404, 409))
                self.assertTrue(payload["error"].startswith(reason), payload)

    def test_alarms_are_listed_with_their_station_and_counted(self):
        viewer = self.client("vera", "viewer-pass")
        status, payload, _ = viewer.get("/api/alarms")
        self.assertEqual(status, 200, payload)
        name = viewer.get(STATION)[1]["name"]
        by_element = {a["element"]: a for a in payload["alarms"]}
        for element, priority, text in (("X0", 1, "Door open"), ("X2", 3, "Tank high")):
            with self.subTest(element):
                a = by_element[element]
                self.assertEqual((a["id"], a["key"], a["station"], a["priority"], a["text"]),
                                 ("1_127.0.0.1/" + element, "1_127.0.0.1", name, priority, text))
                self.assertIn(a["state"], ("unacknowledged", "acknowledged"))
                self.assertTrue(a["raised"].endswith("Z"), a)
        self.assertNotIn("X1", by_element, "a normal alarm is not listed")
        summary = payload["summary"]
        self.assertEqual(summary["standing"], len(payload["alarms"]))
        self.assertEqual(summary["standingByPriority"][0] + summary["standingByPriority"][2], 2)
        self.assertEqual(summary["byState"]["normal"], 1)
        self.assertEqual(summary["unacknowledged"],
                         sum(a["state"] == "unacknowledged" for a in payload["alarms"]))
        # The station carries its own raised alarms, in the list and alone.
        for station in (viewer.get(STATION)[1],
                        next(s for s in viewer.get("/api/stations")[1]["stations"] if s["key"] == "1_127.0.0.1")):
            self.assertEqual(sorted(a["element"] for a in station["alarms"]), ["X0", "X2"])

    def test_an_operator_acknowledges_and_the_history_names_them(self):
        operator = self.client("olga", "operator-pass")
        self.assertEqual(self.alarm(operator, "X2")["state"], "unacknowledged")
        status, payload, _ = operator.post(ALARMS + "X2/acknowledge")
        self.assertEqual(status, 200, payload)
        self.assertEqual((payload["id"], payload["state"], payload["by"]), ("1_127.0.0.1/X2", "acknowledged", "web (olga)"))
        self.assertTrue(payload["acknowledged"])
        listed = self.alarm(self.client("vera", "viewer-pass"), "X2")
        self.assertEqual((listed["state"], listed["by"]), ("acknowledged", "web (olga)"))
        # Once is enough: the second finds nothing to acknowledge and changes nothing.
        status, payload, _ = operator.post(ALARMS + "X2/acknowledge")
        self.assertEqual(status, 409, payload)
        rows = wait_for(lambda: self.history_rows(8), what="the acknowledgement in the history")
        self.assertEqual(rows, [("1_127.0.0.1", "X2", "acknowledged by web (olga)")])
        events = operator.get(STATION + "/history")[1]["events"]
        self.assertIn(("acknowledged", "X2", "acknowledged by web (olga)"),
                      [(e["kind"], e["element"], e["detail"]) for e in events])

    def test_an_admin_edits_the_station_list_and_the_file(self):
        admin = self.client("adam", "admin-pass")
        viewer = self.client("vera", "viewer-pass")
        status, entry, _ = viewer.get(STATION + "/registry")
        self.assertEqual(status, 200, entry)
        self.assertEqual((entry["listed"], entry["location"], len(entry["alarms"])), (True, "Hill 3", 3))
        status, entry, _ = admin.put(STATION + "/registry",
                                     {"name": "Pump South", "notes": "Key at the gate", "labels": {"Y1": "Pump 1"}})
        self.assertEqual(status, 200, entry)
        self.assertEqual((entry["name"], entry["notes"], entry["labels"], entry["location"]),
                         ("Pump South", "Key at the gate", {"Y1": "Pump 1"}, "Hill 3"))
        written = json.loads(self.stations_file())["stations"]
        self.assertEqual(len(written), 1)
        self.assertEqual((written[0]["name"], written[0]["notes"], written[0]["labels"], written[0]["number"]),
                         ("Pump South", "Key at the gate", {"Y1": "Pump 1"}, 1))
        self.assertEqual([a["element"] for a in written[0]["alarms"]], ["X0", "X1", "X2"], "rules not given stay")
        self.assertEqual(viewer.get(STATION)[1]["name"], "Pump South")
        wait_for(lambda: self.alarm(viewer, "X0")["station"] == "Pump South", what="the alarm's new station name")
        # A station the list does not know yet gets an entry of its own.
        status, entry, _ = admin.put("/api/stations/2_10.9.8.7/registry",
                                     {"name": "Tank 7", "alarms": [{"element": "Y0", "priority": 2, "text": "Valve open"}]})
        self.assertEqual(status, 200, entry)
        written = json.loads(self.stations_file())["stations"]
        self.assertEqual([(e.get("address"), e["number"], e["name"]) for e in written],
                         [("127.0.0.1", 1, "Pump South"), ("10.9.8.7", 2, "Tank 7")])
        self.assertEqual(written[1]["alarms"], [{"element": "Y0", "value": 1, "priority": 2, "text": "Valve open"}])
        self.assertEqual(viewer.get("/api/stations/2_10.9.8.7/registry")[1]["name"], "Tank 7")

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
        self.assertIn(b'"alarms":[', frame)
        self.assertIn(b'"summary":{', frame)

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
