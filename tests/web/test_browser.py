"""The dashboard in a real, headless Chromium against the real service and
the station simulator. Screenshots of every page go to BRANTLE_SCREENSHOTS."""

import contextlib
import json
import os
import shutil
import sys
import time
import unittest

if not shutil.which("chromium") or not shutil.which("chromedriver"):
    print("chromium or chromedriver is missing: skipped")
    sys.exit(77)

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

from webservice import Client, Service, wait_for

SHOTS = os.environ.get("BRANTLE_SCREENSHOTS", "screenshots")
DELAY_MS = 1500
# The simulator's inputs 1010 raise both alarms.
STATIONS = {"stations": [{"address": "127.0.0.1", "number": 1, "name": "Pump North",
                          "alarms": [{"element": "X0", "value": 1, "priority": 1, "text": "Door open"},
                                     {"element": "X2", "value": 1, "priority": 3, "text": "Tank high"}]}]}


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.service = Service([("olga", "operator", "operator-pass"), ("vera", "viewer", "viewer-pass"),
                               ("adam", "admin", "admin-pass")],
                              login_delay_ms=DELAY_MS, stations=STATIONS)
        try:
            cls.service.start_sim("1010")
            options = webdriver.ChromeOptions()
            options.binary_location = shutil.which("chromium")
            for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                        "--window-size=1280,900", "--user-data-dir=" + os.path.join(cls.service.dir.name, "chromium")):
                options.add_argument(arg)
            cls.browser = webdriver.Chrome(service=DriverService(shutil.which("chromedriver")), options=options)
            cls.base = "http://127.0.0.1:%d/" % cls.service.web_port
        except BaseException:
            # setUpClass failing means no tearDownClass: stop what started.
            with contextlib.suppress(AssertionError):
                cls.service.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.service.stop()

    def wait(self, condition, timeout=10):
        # The live socket redraws what a condition looks at; a look that
        # finds the old element gone looks again.
        return WebDriverWait(self.browser, timeout,
                             ignored_exceptions=(StaleElementReferenceException,)).until(condition)

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def login(self, user, password):
        b = self.browser
        self.wait(EC.visibility_of_element_located((By.ID, "login-user")))
        b.find_element(By.ID, "login-user").clear()
        b.find_element(By.ID, "login-user").send_keys(user)
        b.find_element(By.ID, "login-password").send_keys(password)
        b.find_element(By.ID, "login-submit").click()

    def logout(self):
        self.browser.find_element(By.ID, "logout").click()
        self.wait(EC.visibility_of_element_located((By.ID, "login-user")))

    def click(self, css):
        """Clicks what css finds once it is there; the live socket redraws
        rows and buttons, so a click that finds it gone looks again."""
        def attempt(b):
            try:
                b.find_element(By.CSS_SELECTOR, css).click()
                return True
            except (NoSuchElementException, StaleElementReferenceException):
                return False
        self.wait(attempt)

    def alarm(self, element, what):
        """what ("text", "class") of the alarm's row on the alarm page, or None."""
        css = '#alarms-rows tr[data-id="1_127.0.0.1/%s"]' % element
        try:
            row = self.browser.find_element(By.CSS_SELECTOR, css)
            return row.text if what == "text" else row.get_attribute("class")
        except (NoSuchElementException, StaleElementReferenceException):
            return None

    def station_row(self):
        return self.wait(EC.presence_of_element_located((By.CSS_SELECTOR, '#stations-rows .row[data-key="1_127.0.0.1"]')))

    def test_1_wrong_passwords_are_refused_and_then_delayed(self):
        self.browser.get(self.base)
        self.shot("login")
        error = self.browser.find_element(By.ID, "login-error")
        for attempt in range(5):
            self.login("olga", "wrong-%d" % attempt)
            self.wait(lambda b: "Wrong user name or password" in error.text)
            self.browser.execute_script("document.getElementById('login-error').textContent = ''")
        self.login("olga", "operator-pass")
        self.wait(lambda b: "Too many failed logins" in error.text)
        self.shot("login-delayed")
        self.assertTrue(self.browser.find_element(By.ID, "page-login").is_displayed())
        time.sleep(DELAY_MS / 1000 + 0.2)
        self.login("olga", "operator-pass")
        self.wait(EC.visibility_of_element_located((By.ID, "page-stations")))
        self.logout()

    def test_2_an_operator_sees_the_station_and_switches_an_output(self):
        self.browser.get(self.base)
        self.login("olga", "operator-pass")
        row = self.station_row()
        self.wait(lambda b: "1010" in row.text and "live" == b.find_element(By.ID, "live-state").text)
        self.assertIn("127.0.0.1:", row.text)
        self.shot("stations")
        row.click()
        self.wait(EC.element_to_be_clickable((By.CSS_SELECTOR, "button#Y1")))
        self.wait(lambda b: b.find_element(By.ID, "X0").text == "X0 1" and b.find_element(By.ID, "X1").text == "X1 0")
        self.assertIn("Y1 0", self.browser.find_element(By.ID, "Y1").text)
        self.click("button#Y1")
        self.wait(EC.visibility_of_element_located((By.ID, "confirm")))
        self.shot("station-confirm")
        self.browser.find_element(By.ID, "confirm-ok").click()
        self.wait(lambda b: "Y1 switched on" in b.find_element(By.ID, "io-result").text)
        wait_for(lambda: "set Y1 := 1" in self.service.sim_output() and "|.014501Y0001" in self.service.sim_output(),
                 what="the OutSet frame at the simulator")
        # The live socket brings the new output level to the panel.
        self.wait(lambda b: b.find_element(By.ID, "Y1").text == "Y1 1")
        # The switch's own traffic on the page: its request frame and outcome.
        self.wait(lambda b: "- <#02>014501Y0001" in b.find_element(By.ID, "traffic").text
                  and "OutSet: Finished successfully" in b.find_element(By.ID, "traffic").text)
        self.wait(lambda b: len(b.find_elements(By.CSS_SELECTOR, "#timeline polyline")) == 8)
        self.shot("station")
        self.browser.execute_script("document.getElementById('traffic').scrollIntoView()")
        self.shot("station-traffic")
        self.logout()

    def test_3_a_viewer_has_no_switch_and_the_api_refuses_it(self):
        before = self.service.sim_output().count("|.014501Y")
        self.browser.get(self.base + "#/station/1_127.0.0.1")
        self.login("vera", "viewer-pass")
        self.wait(lambda b: b.find_element(By.ID, "X0").text == "X0 1")
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#io-outputs button"), [])
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "#io-outputs .el")), 4)
        # The station list entry is shown, not editable.
        self.wait(lambda b: b.find_element(By.ID, "entry-name").get_attribute("value") == "Pump North")
        self.assertFalse(self.browser.find_element(By.ID, "entry-name").is_enabled())
        self.assertFalse(self.browser.find_element(By.ID, "entry-save").is_displayed())
        self.shot("station-viewer")
        status = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/api/stations/1_127.0.0.1/outputs/Y3', {method: 'POST', credentials: 'same-origin',
                  headers: {'Content-Type': 'application/json', 'X-CSRF-Token': sessionStorage.getItem('brantle.csrf')},
                  body: JSON.stringify({value: 1})}).then((r) => done(r.status));""")
        self.assertEqual(status, 403)
        time.sleep(0.5)
        self.assertEqual(self.service.sim_output().count("|.014501Y"), before)
        self.logout()

    def test_4_a_viewer_sees_the_alarms_without_acknowledge_buttons(self):
        self.browser.get(self.base + "#/alarms")
        self.login("vera", "viewer-pass")
        for element, text in (("X0", "Door open"), ("X2", "Tank high")):
            self.wait(lambda b: text in (self.alarm(element, "text") or "")
                      and "Pump North" in self.alarm(element, "text"))
            self.assertIn("unack", self.alarm(element, "class"))
        self.assertEqual(self.browser.find_element(By.ID, "alarm-count").text, "2 / 2")
        self.assertIn("waiting", self.browser.find_element(By.ID, "alarm-count").get_attribute("class"))
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#alarms-rows button"), [])
        # The most urgent first, in its colour.
        rows = self.browser.find_elements(By.CSS_SELECTOR, "#alarms-rows tr")
        self.assertEqual([r.get_attribute("data-id") for r in rows], ["1_127.0.0.1/X0", "1_127.0.0.1/X2"])
        self.assertEqual(rows[0].find_element(By.CSS_SELECTOR, "td").value_of_css_property("border-left-color"),
                         "rgba(198, 40, 40, 1)")
        self.shot("alarms-viewer")
        self.logout()

    def test_5_an_operator_acknowledges_and_the_page_follows_another_ones(self):
        self.browser.get(self.base + "#/alarms")
        self.login("olga", "operator-pass")
        x2 = '#alarms-rows tr[data-id="1_127.0.0.1/X2"]'
        self.wait(EC.presence_of_element_located((By.CSS_SELECTOR, x2 + " button.ack")))
        self.shot("alarms")
        self.click(x2 + " button.ack")
        # The row may be redrawn between the two looks: a look that finds it
        # gone counts as not yet.
        self.wait(lambda b: "web (olga)" in (self.alarm("X2", "text") or "")
                  and "unack" not in (self.alarm("X2", "class") or "unack"))
        self.assertIn(" acknowledged ", self.wait(lambda b: self.alarm("X2", "text")))
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, x2 + " button"), [])
        self.wait(lambda b: b.find_element(By.ID, "alarm-count").text == "1 / 2")
        self.shot("alarms-acknowledged")
        # Another operator acknowledges X0 through the API: the open page
        # follows on the live socket, without being loaded again.
        self.browser.execute_script("window.notReloaded = true")
        other = Client(self.service)
        other.login("olga", "operator-pass")
        status, payload, _ = other.post("/api/alarms/1_127.0.0.1/X0/acknowledge")
        self.assertEqual(status, 200, payload)
        self.wait(lambda b: "unack" not in (self.alarm("X0", "class") or "unack"))
        self.wait(lambda b: b.find_element(By.ID, "alarm-count").text == "2")
        self.assertTrue(self.browser.execute_script("return window.notReloaded === true"))
        # The station's page lists its alarms.
        self.click('#alarms-rows tr[data-id="1_127.0.0.1/X0"] a')
        self.wait(lambda b: len(b.find_elements(By.CSS_SELECTOR, "#station-alarms tr")) == 2)
        self.assertIn("Pump North", self.browser.find_element(By.ID, "station-title").text)
        self.browser.execute_script("document.getElementById('station-alarms-table').scrollIntoView({block: 'center'})")
        self.shot("station-alarms")
        rows = wait_for(lambda: len(self.service.history(8)) == 2 and self.service.history(8),
                        what="the acknowledgements in the history")
        self.assertEqual(sorted(rows), [("1_127.0.0.1", "X0", "acknowledged by web (olga)"),
                                        ("1_127.0.0.1", "X2", "acknowledged by web (olga)")])
        self.logout()

    def test_6_an_admin_edits_the_station_list_entry(self):
        b = self.browser
        b.get(self.base + "#/station/1_127.0.0.1")
        self.login("adam", "admin-pass")
        self.wait(EC.visibility_of_element_located((By.ID, "entry-save")))
        self.wait(lambda b: b.find_element(By.ID, "entry-name").is_enabled()
                  and b.find_element(By.ID, "entry-name").get_attribute("value") == "Pump North")
        self.assertEqual(len(b.find_elements(By.CSS_SELECTOR, "#entry-rules tr")), 2)
        b.find_element(By.ID, "entry-name").clear()
        b.find_element(By.ID, "entry-name").send_keys("Pump South")
        b.find_element(By.ID, "entry-label-X0").send_keys("Door")
        b.find_element(By.ID, "entry-add-rule").click()
        rule = b.find_elements(By.CSS_SELECTOR, "#entry-rules tr")[-1]
        Select(rule.find_element(By.CSS_SELECTOR, "select.element")).select_by_value("X1")
        Select(rule.find_element(By.CSS_SELECTOR, "select.priority")).select_by_value("4")
        rule.find_element(By.CSS_SELECTOR, "input.text").send_keys("Smoke")
        b.find_element(By.ID, "entry-save").click()
        self.wait(lambda b: b.find_element(By.ID, "entry-result").text == "Saved to the station list.")
        with open(self.service.stations_file) as f:
            entry = json.load(f)["stations"][0]
        self.assertEqual((entry["name"], entry["labels"]), ("Pump South", {"X0": "Door"}))
        self.assertEqual(entry["alarms"], [{"element": "X0", "value": 1, "priority": 1, "text": "Door open"},
                                           {"element": "X2", "value": 1, "priority": 3, "text": "Tank high"},
                                           {"element": "X1", "value": 1, "priority": 4, "text": "Smoke"}])
        # The new name reaches the page on the live socket.
        self.wait(lambda b: "Pump South" in b.find_element(By.ID, "station-title").text)
        b.execute_script("document.getElementById('entry-form').scrollIntoView({block: 'center'})")
        self.shot("station-entry")
        self.logout()


if __name__ == "__main__":
    unittest.main(verbosity=2)
