"""The metrics endpoint: promtool accepts its text, and a real Prometheus,
started here, scrapes it and answers a query for a Brantle metric."""

import json
import os
import shutil
import subprocess
import sys
import unittest
import urllib.error
import urllib.parse
import urllib.request

from webservice import Service, free_port, wait_for

if not shutil.which("promtool") or not shutil.which("prometheus"):
    print("promtool or prometheus is missing: skipped")
    sys.exit(77)


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.status, response.headers.get("Content-Type"), response.read().decode()


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Inputs 1010: X0 and X2 raised, X1 normal.
        cls.service = Service([("olga", "operator", "operator-pass")], stations={"stations": [
            {"address": "127.0.0.1", "number": 1,
             "alarms": [{"element": "X0", "value": 1, "priority": 1}, {"element": "X1", "value": 1, "priority": 2},
                        {"element": "X2", "value": 1, "priority": 1}]}]})
        cls.service.start_sim("1010")
        cls.url = "http://127.0.0.1:%d/metrics" % cls.service.metrics_port

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def test_the_text_passes_promtool_and_counts_the_station(self):
        status, content_type, text = fetch(self.url)
        self.assertEqual(status, 200)
        self.assertTrue(content_type.startswith("text/plain; version=0.0.4"))
        check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                               capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("brantle_stations_connected 1\n", text)
        polls = [l for l in text.splitlines() if l.startswith('brantle_commands_total{origin="schedule",result="ok"}')]
        self.assertEqual(len(polls), 1)
        self.assertGreaterEqual(int(polls[0].split()[-1]), 2)
        self.assertNotIn("1_127.0.0.1", text, "no per-station labels")

    def test_alarms_are_counted_by_state_and_priority(self):
        wait_for(lambda: 'brantle_alarms{state="unacknowledged"} 2\n' in fetch(self.url)[2], what="two raised alarms")
        text = fetch(self.url)[2]
        check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                               capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        expected = {'brantle_alarms{state="normal"}': 1, 'brantle_alarms{state="unacknowledged"}': 2,
                    'brantle_alarms{state="acknowledged"}': 0, 'brantle_alarms{state="returned-unacknowledged"}': 0,
                    'brantle_alarms{state="shelved"}': 0, 'brantle_alarms{state="suppressed"}': 0,
                    'brantle_alarms_standing{priority="1"}': 2, 'brantle_alarms_standing{priority="2"}': 0,
                    'brantle_alarms_standing{priority="3"}': 0, 'brantle_alarms_standing{priority="4"}': 0}
        got = {l.rsplit(" ", 1)[0]: int(l.rsplit(" ", 1)[1]) for l in text.splitlines()
               if l.startswith("brantle_alarms")}
        self.assertEqual(got, expected)
        # Read-only, and nothing else is served there.
        for method, path in (("POST", "/metrics"), ("GET", "/api/stations")):
            request = urllib.request.Request(self.url.replace("/metrics", path), method=method)
            with self.assertRaises(urllib.error.HTTPError):
                urllib.request.urlopen(request, timeout=10)

    def test_a_real_prometheus_scrapes_it(self):
        folder = self.service.dir.name
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: brantle\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % self.service.metrics_port)
        port = free_port()
        with open(os.path.join(folder, "prometheus.out"), "w") as out:
            prometheus = subprocess.Popen(
                ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(folder, "tsdb"),
                 "--web.listen-address=127.0.0.1:%d" % port], stdout=out, stderr=subprocess.STDOUT)
        try:
            api = "http://127.0.0.1:%d/api/v1/" % port

            def query(expression):
                try:
                    _, _, text = fetch(api + "query?query=" + urllib.parse.quote(expression))
                except OSError:
                    return None
                result = json.loads(text)["data"]["result"]
                return result[0]["value"][1] if result else None

            self.assertEqual(wait_for(lambda: query('up{job="brantle"}'), timeout=60, what="the scrape"), "1")
            self.assertEqual(wait_for(lambda: query("brantle_stations_connected"), timeout=30,
                                      what="brantle_stations_connected"), "1")
        finally:
            prometheus.terminate()
            prometheus.wait(20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
