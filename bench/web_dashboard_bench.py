#!/usr/bin/python3
"""How long the dashboard takes to show a big stations table in a real
browser: the real service (brantle --headless --web) with N stations played
by brantle-load, and headless Chromium driven by Selenium. Each round
navigates to the stations page of a logged-in session and measures, inside
the page, from the navigation's start (performance.timeOrigin) to the moment
the table holds rows and its count says every station arrived. Run it with
the release build:

    bench/web_dashboard_bench.py [--stations 10000] [--rounds 5] [--build build/release]

It needs chromium, chromedriver and Debian's python3-selenium (so run it
with /usr/bin/python3)."""

import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService

# Records, in the page, when the rows and the full count are first there.
# It runs before the dashboard's own script on every navigation.
WATCH = """
window.__tableShownAt = null;
window.__firstMessageAt = null;
const NativeSocket = window.WebSocket;
window.WebSocket = function (...args) {
  const s = new NativeSocket(...args);
  s.addEventListener('message', () => { if (window.__firstMessageAt === null) window.__firstMessageAt = performance.now(); });
  return s;
};
window.WebSocket.prototype = NativeSocket.prototype;
new MutationObserver(() => {
  if (window.__tableShownAt !== null) return;
  const count = document.getElementById('station-count');
  const rows = document.querySelectorAll('#stations-rows .row').length;
  if (count && rows > 0 && count.textContent.startsWith('%d of %d')) window.__tableShownAt = performance.now();
}).observe(document, {childList: true, subtree: true, characterData: true});
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise SystemExit("timed out waiting for " + what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stations", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build", "release"))
    args = parser.parse_args()
    brantle = os.path.join(args.build, "app", "brantle")
    load = os.path.join(args.build, "tools", "load", "brantle-load")

    with tempfile.TemporaryDirectory() as folder:
        env = {"PATH": os.environ["PATH"], "HOME": folder}
        users = os.path.join(folder, "users")
        subprocess.run([brantle, "--add-user", "bench", "--role", "viewer", "--users", users],
                       input="bench-password\n", text=True, check=True, env=env, stdout=subprocess.DEVNULL)
        # Ports free a moment ago may be taken by the time the service
        # listens on a busy machine: then other ones.
        for _ in range(6):
            port, web_port = free_port(), free_port()
            service = subprocess.Popen([brantle, "--headless", "--port", str(port), "--web",
                                        "127.0.0.1:%d" % web_port, "--web-users", users, "--no-history",
                                        "--log-folder", "none"],
                                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            if service.poll() is None:
                break
        else:
            raise SystemExit("the service does not start")
        stations = subprocess.Popen([load, "--port", str(port), "--stations", str(args.stations)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        browser = None
        try:
            def request(method, path, body=None, cookie=None):
                c = http.client.HTTPConnection("127.0.0.1", web_port, timeout=60)
                headers = {"Content-Type": "application/json"}
                if cookie:
                    headers["Cookie"] = cookie
                c.request(method, path, body=json.dumps(body) if body else None, headers=headers)
                r = c.getresponse()
                data = r.read()
                c.close()
                return r, data

            response, _ = request("POST", "/api/login", {"user": "bench", "password": "bench-password"})
            cookie = response.getheader("Set-Cookie").split(";")[0]

            def connected():
                stations = json.loads(request("GET", "/api/stations", cookie=cookie)[1])["stations"]
                return sum(1 for s in stations if s["key"]) >= args.stations

            wait_for(connected, 300, "every station")
            options = webdriver.ChromeOptions()
            options.binary_location = shutil.which("chromium")
            for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                        "--window-size=1280,900", "--user-data-dir=" + os.path.join(folder, "chromium")):
                options.add_argument(arg)
            browser = webdriver.Chrome(service=DriverService(shutil.which("chromedriver")), options=options)
            base = "http://127.0.0.1:%d/" % web_port
            browser.get(base)
            browser.add_cookie({"name": cookie.split("=")[0], "value": cookie.split("=", 1)[1], "path": "/"})
            browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                    {"source": WATCH % (args.stations, args.stations)})
            shown, first = [], []
            for _ in range(args.rounds):
                browser.get("about:blank")
                browser.get(base + "#/stations")
                at = wait_for(lambda: browser.execute_script("return window.__tableShownAt"), 120, "the table")
                shown.append(at)
                first.append(browser.execute_script("return window.__firstMessageAt"))
                rows = browser.execute_script("return document.querySelectorAll('#stations-rows .row').length")
            print("stations: %d, rows drawn: %d, rounds: %d" % (args.stations, rows, args.rounds))
            print("navigation to the table with every station, ms: median %.0f, min %.0f, max %.0f"
                  % (statistics.median(shown), min(shown), max(shown)))
            print("navigation to the live socket's first (full) message, ms: median %.0f, min %.0f, max %.0f"
                  % (statistics.median(first), min(first), max(first)))
        finally:
            if browser:
                browser.quit()
            stations.terminate()
            stations.wait(10)
            service.terminate()
            service.wait(10)


if __name__ == "__main__":
    main()
