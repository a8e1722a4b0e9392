"""Shared pieces of the desktop's end-to-end tests: the real program under Xvfb with a throwaway
HOME, its log, screenshots, a recording stand-in for BROWSER, a German locale of our own, and the
organization cell fixture on 127.0.0.1.

Each test script is a standalone program: it exits non-zero (through an AssertionError or
check()) when what it shows is wrong. Screenshots go to build/e2e-artifacts/.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
FIXTURES = Path(os.environ.get("LARKMOOR_FIXTURES", ROOT / "tests" / "fixtures"))
sys.path.insert(0, str(FIXTURES))
sys.path.insert(0, str(HERE))

import inspector  # noqa: E402


def binary():
    path = os.environ.get("LARKMOOR_BIN") or str(ROOT / "build" / "bundle" / "bin" / "larkmoor")
    if not Path(path).exists():
        raise SystemExit(f"no program at {path}")
    return path


def artifacts():
    folder = Path(os.environ.get("LARKMOOR_ARTIFACTS") or Path(binary()).resolve().parent.parent.parent / "e2e-artifacts")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(predicate, limit=20.0, step=0.1):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class Display:
    """A private Xvfb display with a D-Bus session of its own, as a desktop session has (without
    one, GTK's and WebKit's calls for the session bus wait for an auto-launch that never comes)."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1440x900x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.name = ":" + f.readline().strip()
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.bus_address = self.bus.stdout.readline().decode().strip()

    def screenshot(self, name, limit=10.0):
        """A picture of the whole screen, once the window's page area shows something: a web view
        paints a moment after its page reports that it finished loading."""
        path = artifacts() / f"{name}.png"

        def take():
            subprocess.run(["import", "-display", self.name, "-window", "root", str(path)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            spread = subprocess.run(["convert", str(path), "-crop", "1200x700+20+60", "+repage",
                                     "-format", "%[fx:standard_deviation]", "info:"],
                                    capture_output=True, text=True).stdout.strip()
            return float(spread or 0) > 0.02

        check(eventually(take, limit, 0.25), f"the screen stayed blank: {path}")
        time.sleep(0.5)  # let a change that is under way finish painting
        take()
        return path

    def close(self):
        for proc in (self.bus, self.proc):
            proc.terminate()
            proc.wait()


def locales(folder, names=("en_US", "de_DE")):
    """UTF-8 locales compiled into a folder of our own (for LOCPATH), so that the tests need no
    locale installed on the machine."""
    for name in names:
        target = Path(folder) / f"{name}.UTF-8"
        if not target.exists():
            subprocess.run(["localedef", "-i", name, "-f", "UTF-8", str(target)], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(target.exists(), f"localedef could not build {name}.UTF-8")
    return str(folder)


class RecordingBrowser:
    """BROWSER pointing at the recording fixture; urls() lists what the app handed over."""

    def __init__(self, folder):
        self.bin = Path(folder) / "bin"
        self.bin.mkdir(parents=True, exist_ok=True)
        self.log = Path(folder) / "browser-calls"
        (self.bin / "lm-browser").symlink_to(FIXTURES / "record_browser.sh")

    def env(self):
        return {"BROWSER": "lm-browser", "RECORD_BROWSER_LOG": str(self.log),
                "PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"}

    def urls(self):
        if not self.log.exists():
            return []
        return [line.split("\t", 1)[1] for line in self.log.read_text().splitlines() if "\t" in line]


class Cell:
    """The organization cell fixture, in this process."""

    def __init__(self):
        import cell
        self.server = cell.serve(0)
        self.port = self.server.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        request = urllib.request.Request(self.origin.rstrip("/") + path, data=data, method="POST")
        with urllib.request.urlopen(request, timeout=5) as answer:
            raw = answer.read()
        return json.loads(raw) if raw else None

    def override(self, **spec):
        self.control("/_fixture/override", spec)

    def requests(self):
        return self.control("/_fixture/requests")

    def close(self):
        self.server.shutdown()


class App:
    """The real program with a throwaway HOME on a display, its standard error kept as its log."""

    def __init__(self, display, home=None, env=None, settings_origin=None, inspect=True):
        self.home = Path(home or tempfile.mkdtemp(prefix="lm-e2e-"))
        self.config = self.home / ".config" / "com.larkmoor.desktop"
        if settings_origin is not None:
            self.config.mkdir(parents=True, exist_ok=True)
            (self.config / "settings.json").write_text(
                "{\n  \"origin\": " + json.dumps(settings_origin) + "\n}")
        self.inspector_port = free_port() if inspect else None
        full_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_RUNTIME_DIR": str(self.home / "run"),
            "DISPLAY": display.name,
            "DBUS_SESSION_BUS_ADDRESS": display.bus_address,
            "LANG": "en_US.UTF-8",
            "NO_COLOR": "1",
            "LARKMOOR_LOG": "lm_desktop=debug",
            "GDK_BACKEND": "x11",
        }
        (self.home / "run").mkdir(mode=0o700, exist_ok=True)
        if inspect:
            # The web engine's own remote inspector, through which the tests read the pages.
            full_env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{self.inspector_port}"
        full_env.update(env or {})
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([binary()], env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.lock:
                self.lines.append(line)

    def log(self):
        with self.lock:
            return list(self.lines)

    def log_lines(self, pattern):
        return [line for line in self.log() if re.search(pattern, line)]

    def wait_log(self, pattern, limit=30.0, count=1):
        found = eventually(lambda: len(self.log_lines(pattern)) >= count, limit)
        check(found, f"no log line matching {pattern!r}; the log:\n" + "\n".join(self.log()))
        return self.log_lines(pattern)

    def wait_loaded(self, url, limit=30.0, count=1):
        """Waits until the main window reports that the page at exactly this url finished loading."""
        # A value holding "=" or blanks is written in quotes.
        return self.wait_log(r'page load url="?' + re.escape(url) + r'"? event=Finished', limit, count)

    def page(self, url_prefix, limit=20.0):
        return inspector.Page(self.inspector_port, url_prefix, limit)

    def terminate(self, times=1, gap=0.0):
        for i in range(times):
            if i:
                time.sleep(gap)
            self.proc.send_signal(signal.SIGTERM)

    def wait(self, limit=30.0):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the app did not end in time; the log:\n" + "\n".join(self.log()))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self.kill()
        shutil.rmtree(self.home, ignore_errors=True)


def dump_on_failure(app):
    sys.stderr.write("---- the app's log ----\n" + "\n".join(app.log()) + "\n")
