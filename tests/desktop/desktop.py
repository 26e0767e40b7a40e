"""A real X desktop for tests: Xvfb, the openbox window manager, the brantle
executable with a private HOME, xdotool to drive it and xwd to see it.

Every scenario starts its own display, so scenarios never share windows or
settings. Screenshots of what a scenario judged go to BRANTLE_SHOTS (a folder
under the build tree by default) as PNG files, to be looked at.
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

BRANTLE = os.environ.get("BRANTLE_EXE", "brantle")
SHOTS = os.environ.get("BRANTLE_SHOTS", os.path.join(tempfile.gettempdir(), "brantle-shots"))


def wait_for(predicate, timeout=10.0, step=0.05):
    """The predicate's first true value, or None when timeout seconds pass."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(step)


class Image:
    """Pixels of an xwd dump as rows of (r, g, b) tuples."""

    def __init__(self, width, height, rows):
        self.width, self.height, self.rows = width, height, rows

    @staticmethod
    def from_xwd(data):
        header = struct.unpack(">25I", data[:100])
        (header_size, _version, _format, _depth, width, height, _xoff, byte_order, _unit,
         _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask,
         blue_mask, _bits_rgb, _entries, ncolors) = header[:20]
        if bits_per_pixel not in (24, 32):
            raise ValueError("xwd with %d bits per pixel" % bits_per_pixel)
        offset = header_size + ncolors * 12
        order = "little" if byte_order == 0 else "big"
        size = bits_per_pixel // 8

        def shift(mask):
            return (mask & -mask).bit_length() - 1

        rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
        rows = []
        for y in range(height):
            start = offset + y * bytes_per_line
            pixels = [int.from_bytes(data[i:i + size], order)
                      for i in range(start, start + width * size, size)]
            rows.append([((p & red_mask) >> rs, (p & green_mask) >> gs, (p & blue_mask) >> bs)
                         for p in pixels])
        return Image(width, height, rows)

    def crop(self, x, y, w, h):
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + w), min(self.height, y + h)
        return Image(max(0, x1 - x0), max(0, y1 - y0),
                     [row[x0:x1] for row in self.rows[y0:y1]])

    def colours(self):
        return {p for row in self.rows for p in row}

    def share_of(self, colour):
        total = self.width * self.height
        if total == 0:
            return 0.0
        return sum(row.count(colour) for row in self.rows) / total

    def save_png(self, path):
        raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in self.rows)

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
            f.write(chunk(b"IEND", b""))


class Desktop:
    """One X display with a window manager and a private home folder."""

    def __init__(self, width=1280, height=1024):
        self.home = tempfile.mkdtemp(prefix="brantle-desktop-")
        # The server keeps its frame buffer in this folder as an xwd file:
        # exactly what the screen shows.
        self.frame_buffer = os.path.join(self.home, "fb")
        os.mkdir(self.frame_buffer)
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp", "-noreset", "-fbdir", self.frame_buffer],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ)
        for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                     "STATE_DIRECTORY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(name, None)
        self.env.update({
            "DISPLAY": self.display, "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "LANG": "C.UTF-8",
        })
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(self._wm_running, 10):
            self.close()
            raise RuntimeError("openbox did not start on " + self.display)
        self.apps = []

    def _wm_running(self):
        out = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return "window id" in out

    def run(self, args, check=True):
        done = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=20)
        if check and done.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(args), done.stderr.strip()))
        return done.stdout

    def close(self):
        for app in self.apps:
            if app.poll() is None:
                app.kill()
                app.wait()
        for p in (getattr(self, "wm", None), self.xvfb):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    # --- the program -------------------------------------------------------------

    def start(self, *args, exe=None):
        app = subprocess.Popen([exe or BRANTLE] + list(args), env=self.env, cwd=self.home,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.apps.append(app)
        return app

    def settings_file(self):
        return os.path.join(self.home, ".config", "Lum", "Brantle.conf")

    # --- windows -----------------------------------------------------------------

    def name_of(self, window):
        return self.run(["xdotool", "getwindowname", str(window)], check=False).rstrip("\n")

    def windows(self, name, pid=None, only_visible=True):
        """Windows whose whole title matches the regex name, oldest first."""
        args = ["xdotool", "search"]
        if only_visible:
            args.append("--onlyvisible")
        if pid is not None:
            args += ["--pid", str(pid)]
        args += ["--name", name]
        out = self.run(args, check=False)
        pattern = re.compile(name)
        return sorted(int(w) for w in out.split() if pattern.fullmatch(self.name_of(int(w))))

    def new_window(self, pid, before, timeout=10.0):
        """A window of the process with a title that was not among before."""
        found = wait_for(lambda: [w for w in self.windows(".+", pid) if w not in before], timeout)
        if not found:
            raise AssertionError("no new window appeared")
        return found[-1]

    def window(self, name, pid=None, timeout=10.0):
        """The first visible window whose title matches name (a regex)."""
        found = wait_for(lambda: self.windows(name, pid), timeout)
        if not found:
            raise AssertionError("no window %r appeared" % name)
        return found[0]

    def geometry(self, window):
        """Absolute x, y, width, height of the window's client area."""
        out = self.run(["xwininfo", "-id", str(window)])
        values = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(key + ":"):
                    values[key] = int(line.split(":")[1])
        return (values["Absolute upper-left X"], values["Absolute upper-left Y"],
                values["Width"], values["Height"])

    def screen(self):
        """What the screen shows: the X server's frame buffer.

        Not xwd -root: with Qt's windows on the screen it shows dialogs and
        pop-up menus black that the frame buffer shows painted."""
        with open(os.path.join(self.frame_buffer, "Xvfb_screen0"), "rb") as f:
            return Image.from_xwd(f.read())

    def shot(self, window, name=None):
        """What the screen shows where the window is; saved as name.png when named."""
        x, y, w, h = self.geometry(window)
        image = self.screen().crop(x, y, w, h)
        if name:
            os.makedirs(SHOTS, exist_ok=True)
            image.save_png(os.path.join(SHOTS, name + ".png"))
        return image

    def painted(self, window, name=None, timeout=5.0, least=8):
        """Waits until the window shows more than a handful of colours; the image."""
        last = [None]

        def enough():
            last[0] = self.shot(window)
            return len(last[0].colours()) >= least

        wait_for(enough, timeout, 0.2)
        if name:
            self.shot(window, name)
        return last[0]

    def key(self, window, *keys):
        """Types keys into the window as the keyboard would: it is activated
        first, then the keys go to whatever has the focus."""
        if window is not None:
            self.activate(window)
        for k in keys:
            self.run(["xdotool", "key", "--clearmodifiers", k])
            time.sleep(0.1)

    def choose(self, window, menu_key, entry_key):
        """Opens a menu with its key and picks an entry once the menu shows:
        a key typed before the menu is up would go to the window."""
        pid = self.run(["xdotool", "getwindowpid", str(window)]).strip()
        before = self.windows(".*", pid)
        self.key(window, menu_key)
        wait_for(lambda: [w for w in self.windows(".*", pid) if w not in before], 5)
        self.key(None, entry_key)

    def activate(self, window):
        self.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)
        wait_for(lambda: self.run(["xdotool", "getactivewindow"], check=False).strip()
                 == str(window), 2)

    def click(self, window, x, y, button=1):
        """Clicks at x, y in the window's client area."""
        self.run(["xdotool", "mousemove", "--window", str(window), str(x), str(y),
                  "click", str(button)])

    def frame_extents(self, window):
        """Left, right, top and bottom of the frame the window manager drew."""
        out = self.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"], check=False)
        if "=" not in out:
            return (0, 0, 0, 0)
        return tuple(int(v) for v in out.split("=")[1].split(","))

    def close_window(self, window):
        """Clicks the close button on the window's title bar (openbox puts it
        at the right end)."""
        x, y, w, _ = self.geometry(window)
        _, right, top, _ = self.frame_extents(window)
        self.run(["xdotool", "mousemove", str(x + w + right - 12), str(y - top // 2),
                  "click", "1"])


def free_port():
    """A TCP port nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exit_code(app, timeout):
    try:
        return app.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


class DesktopTest(unittest.TestCase):
    """A fresh desktop per test."""

    def setUp(self):
        if not shutil.which("Xvfb") or not shutil.which("openbox"):
            self.fail("Xvfb and openbox are needed (scripts/install-deps.sh installs them)")
        self.desk = Desktop()
        self.addCleanup(self.desk.close)
        self.addCleanup(self._keep_last_screen)

    def _keep_last_screen(self):
        """The screen as the test left it, to look at when it failed."""
        try:
            os.makedirs(SHOTS, exist_ok=True)
            self.desk.screen().save_png(os.path.join(SHOTS, "last-" + self.id().split(".")[-1] + ".png"))
        except (OSError, ValueError):
            pass

    def start_brantle(self, *args):
        """Starts the program on a free port; its process and its main window."""
        app = self.desk.start("--port", str(free_port()), *args) if "--port" not in args \
            else self.desk.start(*args)
        main = self.desk.window("Brantle", app.pid, timeout=20)
        return app, main

    def stop(self, app, timeout=2.0):
        if app.poll() is None:
            app.send_signal(signal.SIGTERM)
        return exit_code(app, timeout)
