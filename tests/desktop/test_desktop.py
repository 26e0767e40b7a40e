"""The window as an operator uses it: a real X server, openbox, keys and
clicks through xdotool, and what the screen shows."""

import configparser
import os
import re
import signal
import subprocess
import threading
import time
import unittest

from desktop import BRANTLE, DesktopTest, exit_code, free_port, wait_for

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
        self.desk.key(main, "alt+m", "s")
        self.desk.new_window(app.pid, [main, terminal])
        self.desk.key(main, "alt+x")
        self.assert_ends(app, "Alt+X with the stations window shown")

    def test_exit_with_the_stations_window_docked(self):
        app, main = self.start_brantle()
        self.desk.key(main, "alt+m", "s")
        terminal = self.desk.window("Terminal — Brantle", app.pid)
        stations = self.desk.new_window(app.pid, [main, terminal])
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

        self.desk.key(main, "alt+m", "s")
        stations = self.desk.new_window(app.pid, shown)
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
        self.desk.key(main, "alt+m", "s")
        stations = self.desk.new_window(app.pid, [main, terminal])
        self.desk.run(["xdotool", "windowsize", "--sync", str(stations), "640", "300"])
        self.desk.run(["xdotool", "windowmove", "--sync", str(stations), "500", "600"])
        time.sleep(0.5)
        before = self.desk.geometry(stations)
        self.desk.key(main, "alt+x")
        self.assertEqual(exit_code(app, 2.0), 0)

        app, main = self.start_brantle()
        stations = self.desk.window("Stations — Brantle", app.pid, timeout=5)
        after = wait_for(lambda: self.desk.geometry(stations) == before and before, 3) \
            or self.desk.geometry(stations)
        self.assertEqual(after, before)
        self.desk.key(main, "alt+x")
        self.assertEqual(exit_code(app, 2.0), 0)


if __name__ == "__main__":
    unittest.main()
