"""The window as an operator uses it: a real X server, openbox, keys and
clicks through xdotool, and what the screen shows."""

import configparser
import json
import socket
import os
import re
import signal
import subprocess
import threading
import time
import unittest

from desktop import SHOTS, DesktopTest, exit_code, free_port, wait_for

PLC_SIM = os.environ.get("BRANTLE_PLC_SIM", "brantle-plc-sim")


def stored_forms(path):
    """The [Options] group of the settings file as a dict of its keys."""
    parser = configparser.RawConfigParser()
    parser.optionxform = str
    parser.read(path)
    return dict(parser.items("Options")) if parser.has_section("Options") else {}


class ExitEndsTheProgram(DesktopTest):
    """Closing the main window ends the process with 0 and stores placement,
    whatever else is shown."""

    def assert_ends(self, app, how):
        code = exit_code(app, 2.0)
        self.assertEqual(code, 0, "still running 2 s after " + how if code is None else
                         "exit code %s after %s" % (code, how))
        forms = stored_forms(self.desk.settings_file())
        self.assertIn("Forms\\frmMain\\Left", forms, "placement not stored")

    def test_alt_x_with_the_terminal_shown(self):
        app, main = self.start_brantle()
        self.desk.window("Terminal — Brantle", app.pid)
        self.desk.key(main, "alt+x")
        self.assert_ends(app, "Alt+X")

    def test_the_window_managers_close_button(self):
        app, main = self.start_brantle()
        self.desk.window("Terminal — Brantle", app.pid)
        self.desk.close_window(main)
        self.assert_ends(app, "the close button")

    def test_exit_with_the_terminal_hidden_and_the_stations_window_floating(self):
        app, main = self.start_brantle()
        terminal = self.desk.window("Terminal — Brantle", app.pid)
        self.desk.activate(main)
        self.desk.click(main, 68, 8)  # "Terminal" in the menu bar hides it
        self.assertTrue(wait_for(lambda: not self.desk.windows("Terminal — Brantle", app.pid), 3))
        self.desk.choose(main, "alt+m", "s")
        self.desk.window("Stations — Brantle", app.pid)
        self.desk.key(main, "alt+x")
        self.assert_ends(app, "Alt+X with the stations window shown")

    def test_exit_with_the_stations_window_docked(self):
        app, main = self.start_brantle()
        self.desk.choose(main, "alt+m", "s")
        stations = self.desk.window("Stations — Brantle", app.pid)
        # A double click on a floating dock's title docks it into the main window.
        x, y, _, _ = self.desk.geometry(stations)
        self.desk.run(["xdotool", "mousemove", str(x + 40), str(y + 8), "click", "--repeat", "2",
                       "--delay", "80", "1"])
        self.assertTrue(wait_for(lambda: stations not in self.desk.windows(".+", app.pid), 3),
                        "the stations window did not dock")
        self.desk.key(main, "alt+x")
        self.assert_ends(app, "Alt+X with the stations window docked")

    def test_sigterm_closes_the_window_cleanly(self):
        app, _ = self.start_brantle()
        self.desk.window("Terminal — Brantle", app.pid)
        app.send_signal(signal.SIGTERM)
        self.assert_ends(app, "SIGTERM")


class WindowsShowTheirContents(DesktopTest):
    """No window of the program is left unpainted (black) under a window
    manager."""

    def assert_painted(self, window, name):
        image = self.desk.painted(window, name)
        self.assertGreaterEqual(len(image.colours()), 8,
                                "%s shows %d colours" % (name, len(image.colours())))
        self.assertLess(image.share_of((0, 0, 0)), 0.5, name + " is mostly black")

    def test_main_window_about_settings_menu_and_file_dialog(self):
        app, main = self.start_brantle()
        terminal = self.desk.window("Terminal — Brantle", app.pid)
        self.assert_painted(main, "main-window")
        self.assert_painted(terminal, "terminal")
        shown = [main, terminal]

        self.desk.key(main, "alt+t")
        about = self.desk.new_window(app.pid, shown)
        self.assert_painted(about, "about")
        self.desk.key(about, "Return")
        self.assertTrue(wait_for(lambda: about not in self.desk.windows(".+", app.pid), 5))

        self.desk.key(main, "alt+s")
        settings = self.desk.window("Settings — Brantle", app.pid)
        self.assert_painted(settings, "settings")
        self.desk.key(settings, "Escape")

        # The terminal pane's context menu, then its export file dialog.
        self.desk.activate(terminal)
        self.desk.click(terminal, 100, 100, button=3)
        menu = self.desk.new_window(app.pid, shown)
        self.assert_painted(menu, "terminal-menu")
        self.desk.key(None, "Escape")

        self.desk.choose(main, "alt+m", "s")
        stations = self.desk.window("Stations — Brantle", app.pid)
        self.assert_painted(stations, "stations-window")

        self.desk.activate(terminal)
        self.desk.click(terminal, 100, 100, button=3)
        self.desk.new_window(app.pid, shown + [stations])
        # Select All, Find, Filter, Pause, then "Export as text...".
        self.desk.key(None, "Down", "Down", "Down", "Down", "Down", "Return")
        dialog = self.desk.new_window(app.pid, shown + [stations])
        self.assert_painted(dialog, "file-dialog")
        self.desk.key(dialog, "Escape")


class StationsWindowComesBack(DesktopTest):
    def test_shown_position_and_size_survive_a_restart(self):
        app, main = self.start_brantle()
        terminal = self.desk.window("Terminal — Brantle", app.pid)
        self.desk.choose(main, "alt+m", "s")
        stations = self.desk.window("Stations — Brantle", app.pid)
        self.desk.run(["xdotool", "windowsize", "--sync", str(stations), "640", "300"])
        self.desk.run(["xdotool", "windowmove", "--sync", str(stations), "500", "600"])
        time.sleep(0.5)
        before = self.desk.geometry(stations)
        self.desk.key(main, "alt+x")
        self.assertEqual(exit_code(app, 2.0), 0)

        app, main = self.start_brantle()
        stations = self.desk.window("Stations — Brantle", app.pid, timeout=15)
        after = wait_for(lambda: self.desk.geometry(stations) == before and before, 3) \
            or self.desk.geometry(stations)
        self.assertEqual(after, before)
        self.desk.key(main, "alt+x")
        self.assertEqual(exit_code(app, 2.0), 0)


class SettingsEnter(DesktopTest):
    """Enter in the settings dialog checks the port as leaving the edit does."""

    def type_port_and_enter(self, app, main, text):
        self.desk.key(main, "alt+s")
        settings = self.desk.window("Settings — Brantle", app.pid)
        self.desk.key(settings, "ctrl+a")
        self.desk.run(["xdotool", "type", "--delay", "30", text])
        self.desk.key(None, "Return")
        return settings

    def test_text_that_is_no_number_is_reported_and_the_dialog_stays(self):
        app, main = self.start_brantle()
        terminal = self.desk.window("Terminal — Brantle", app.pid)
        settings = self.type_port_and_enter(app, main, "abc")
        message = self.desk.new_window(app.pid, [main, terminal, settings])
        self.assert_painted_message(message)
        self.desk.key(message, "Return")
        self.assertTrue(wait_for(lambda: message not in self.desk.windows(".+", app.pid), 3))
        self.assertIn(settings, self.desk.windows(".+", app.pid), "the dialog closed")
        self.desk.key(settings, "Escape")

    def test_a_port_out_of_range_keeps_the_dialog_open(self):
        app, main = self.start_brantle()
        settings = self.type_port_and_enter(app, main, "70000")
        time.sleep(0.5)
        self.assertIn(settings, self.desk.windows(".+", app.pid), "the dialog closed")
        self.desk.key(settings, "Escape")
        self.assertTrue(wait_for(lambda: settings not in self.desk.windows(".+", app.pid), 3))

    def assert_painted_message(self, window):
        image = self.desk.painted(window, "settings-conversion-message")
        self.assertGreaterEqual(len(image.colours()), 8)


class TerminalPlacement(DesktopTest):
    """The terminal is placed where it can be seen, whatever the main
    window's stored place."""

    def store_main_window_at(self, left, top):
        path = self.desk.settings_file()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("[Options]\n")
            for key, value in (("Left", left), ("Top", top), ("Width", 275), ("Height", 365),
                               ("WindowState", 1), ("Visible", -1)):
                f.write("Forms\\frmMain\\%s=%d\n" % (key, value))

    def test_main_window_at_the_right_edge(self):
        self.store_main_window_at(1005, 200)
        app, main = self.start_brantle()
        terminal = self.desk.window("Terminal — Brantle", app.pid)

        def on_screen():
            x, y, w, h = self.desk.geometry(terminal)
            return (w >= 200 and h >= 150 and 0 <= x and x + w <= 1280 and 0 <= y
                    and y + h <= 1024)

        # Placed once the main window is framed, a moment after it shows.
        self.assertTrue(wait_for(on_screen, 5), "terminal at %s is not on the screen"
                        % (self.desk.geometry(terminal),))
        self.desk.painted(terminal, "terminal-main-at-right-edge")
        self.desk.key(main, "alt+x")
        self.assertEqual(exit_code(app, 2.0), 0)


class PollingGoesOnWhileTheBrokerChanges(DesktopTest):
    """Changing the MQTT settings to a broker that does not answer holds up
    nothing: a station polled every second misses no poll."""

    def test_no_missed_poll(self):
        port = free_port()
        app, main = self.start_brantle("--port", str(port), "--no-history")
        terminal = self.desk.window("Terminal — Brantle", app.pid)
        station = subprocess.Popen([PLC_SIM, "--port", str(port), "--inputs", "1010"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        self.addCleanup(station.kill)
        requests = []

        def read():
            for line in station.stdout:
                if re.search(r"\brx\b", line):
                    requests.append(time.monotonic())

        threading.Thread(target=read, daemon=True).start()
        self.assertTrue(wait_for(lambda: requests, 10), "the station was never polled")
        # The actualization delay to its shortest, one second.
        self.desk.activate(main)
        self.desk.click(main, 140, 226)
        self.desk.key(None, "Home")
        time.sleep(3)

        # A broker that accepts no connection: a listening socket whose
        # queue is full, so that connecting hangs.
        hold = socket.socket()
        hold.bind(("127.0.0.1", 0))
        hold.listen(0)
        fillers = []
        for _ in range(8):
            f = socket.socket()
            f.setblocking(False)
            f.connect_ex(hold.getsockname())
            fillers.append(f)
        self.addCleanup(lambda: [s.close() for s in fillers + [hold]])

        start = time.monotonic()
        self.desk.choose(main, "alt+m", "m")
        page = self.desk.new_window(app.pid, [main, terminal])
        self.desk.key(page, "ctrl+a")
        self.desk.run(["xdotool", "type", "--delay", "20",
                       "mqtt://127.0.0.1:%d" % hold.getsockname()[1]])
        self.desk.key(None, "Return")
        time.sleep(1)
        # And away from it again.
        self.desk.choose(main, "alt+m", "m")
        page = self.desk.new_window(app.pid, [main, terminal])
        self.desk.key(page, "ctrl+a")
        self.desk.run(["xdotool", "type", "--delay", "20", "mqtt://127.0.0.1:1"])
        self.desk.key(None, "Return")
        time.sleep(8)
        during = [t for t in requests if t >= start]
        gaps = [b - a for a, b in zip(during, during[1:])]
        self.assertGreater(len(during), 5, "polling stopped")
        self.assertLess(max(gaps), 2.5, "a gap of %.1f s between polls" % max(gaps))
        self.desk.key(main, "alt+x")
        self.assertEqual(exit_code(app, 5.0), 0)


class AlarmIsShownAndAcknowledged(DesktopTest):
    """A station whose input meets an alarm rule: the alarm list shows it
    blinking, the main window's title counts it, and the operator
    acknowledges it from the list."""

    def test_raise_show_acknowledge(self):
        port = free_port()
        stations = os.path.join(self.desk.home, "stations.json")
        with open(stations, "w") as f:
            json.dump({"stations": [{
                "address": "127.0.0.1", "name": "Pump station North",
                "labels": {"X0": "Flood sensor"},
                "alarms": [{"element": "X0", "value": 1, "priority": 1, "text": "Flood"}]}]}, f)
        app, main = self.start_brantle("--port", str(port), "--fleet", "--no-history",
                                       "--stations", stations)
        station = subprocess.Popen([PLC_SIM, "--port", str(port), "--inputs", "1000", "--quiet"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(station.kill)

        self.assertTrue(wait_for(lambda: self.desk.name_of(main) == "1 alarm — Brantle", 20),
                        "the title reads %r" % self.desk.name_of(main))
        # The first alarm brings the list up, floating beside the main window.
        alarms = self.desk.window("Alarms — Brantle", app.pid)
        image = self.desk.painted(alarms, "alarm-dock-raised")
        # The priority cell is red whatever the blink shows.
        self.assertGreater(image.share_of((255, 105, 105)), 0.001, "no priority-1 red in the list")

        # A click on the alarm's row (found by its red priority cell), then Ctrl+K.
        red = [(x, y) for y, row in enumerate(image.rows) for x, p in enumerate(row)
               if p == (255, 105, 105)]
        y = red[len(red) // 2][1]
        x = min(px for px, py in red if py == y)
        self.desk.activate(alarms)
        self.desk.click(alarms, x + 20, y)
        self.desk.key(alarms, "ctrl+k")
        self.assertTrue(wait_for(lambda: self.desk.name_of(main) == "Brantle", 5),
                        "still %r after acknowledging" % self.desk.name_of(main))
        self.desk.painted(alarms, "alarm-dock-acknowledged")
        self.desk.screen().save_png(os.path.join(SHOTS, "alarm-desktop.png"))
        self.desk.key(main, "alt+x")
        self.assertEqual(exit_code(app, 5.0), 0)


if __name__ == "__main__":
    unittest.main()


class OneLanguagePerRun(DesktopTest):
    """The locale chooses the language of every screen: the main window, the
    stations window, the terminal with its find and filter bars, and the
    timeline, each saved as a screenshot per language."""

    LANGUAGES = {
        # locale: key of the mode menu, title of the stations window, of the timeline
        "cs_CZ.UTF-8": ("alt+r", "Stanice — Brantle", "Časová osa - "),
        "en_US.UTF-8": ("alt+m", "Stations — Brantle", "Timeline - "),
    }

    def show_every_screen(self, locale):
        mode_menu, stations_title, timeline_title = self.LANGUAGES[locale]
        other = [v for k, v in self.LANGUAGES.items() if k != locale][0]
        tag = locale.split("_")[0]
        self.desk.env["LANG"] = locale
        port = free_port()
        app, main = self.start_brantle("--port", str(port), "--fleet")
        station = subprocess.Popen([PLC_SIM, "--port", str(port), "--inputs", "1010"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(station.kill)
        terminal = self.desk.window("Terminal — Brantle", app.pid)
        time.sleep(2)
        self.desk.painted(main, "language-%s-main" % tag)

        self.desk.choose(main, mode_menu, "s")
        stations = self.desk.window(stations_title, app.pid)
        self.desk.run(["xdotool", "windowsize", "--sync", str(stations), "900", "260"])
        time.sleep(1)
        self.desk.painted(stations, "language-%s-stations" % tag)

        self.desk.key(terminal, "ctrl+f")
        self.desk.run(["xdotool", "type", "--delay", "50", "InGet"])
        self.desk.key(None, "Return")
        self.desk.key(terminal, "ctrl+shift+f")
        time.sleep(1)
        self.desk.painted(terminal, "language-%s-terminal" % tag)

        # A double click on the station's row opens its timeline.
        x, y, _, _ = self.desk.geometry(stations)
        self.desk.activate(stations)
        self.desk.run(["xdotool", "mousemove", str(x + 60), str(y + 75), "click", "--repeat", "2",
                       "--delay", "80", "1"])
        timeline = self.desk.window(timeline_title + ".+", app.pid)
        time.sleep(1)
        self.desk.painted(timeline, "language-%s-timeline" % tag)
        for title in other[1:]:
            self.assertFalse(self.desk.windows(title + ".*", app.pid), "a window titled " + title)
        self.desk.key(main, "alt+x")
        self.assertEqual(exit_code(app, 3.0), 0)

    def test_czech(self):
        self.show_every_screen("cs_CZ.UTF-8")

    def test_english(self):
        self.show_every_screen("en_US.UTF-8")
