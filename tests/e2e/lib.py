"""End-to-end test helpers: run the real program on a throwaway desktop and observe it.

Python standard library only. A test script (tests/e2e/test_*.py, one CTest test each) looks like:

    import lib

    with lib.Session() as session:                  # Xvfb, D-Bus, keyring, throwaway HOME
        cell = session.start_cell()                  # tests/fixtures/cell.py on 127.0.0.1
        app = session.launch(env={"LARKMOOR_LOG": "lm_desktop=debug"})
        app.wait_for_log("starting")                 # substring or compiled regex
        win = session.wait_for_window("Larkmoor")
        session.type_text(win, cell.url)
        session.key(win, "Return")
        app.wait_for_log(lambda line: line.message == "page load" and line.fields.get("event") == "Finished")
        session.screenshot("after-connect.png")      # into session.artifacts
        assert app.stop() == 0                       # SIGTERM, then the exit status

What a Session provides:
  - a private X server (Xvfb, found through -displayfd), 1600x1000x24;
  - a private D-Bus session bus with gnome-keyring's Secret Service, unlocked, so the app's
    keychain calls work; keychain_get/keychain_set/keychain_items read and seed items the way the
    app stores them (schema "com.larkmoor.desktop", attributes service and account);
  - a throwaway HOME with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and a
    Downloads folder (session.home, session.config_dir, session.data_dir, session.app_config,
    session.app_data, session.downloads);
  - NO_COLOR=1, so log lines are plain text;
  - every process it started is stopped when the with-block ends, the app first.

Time limits are parameters (default_timeout and each wait's timeout); nothing sleeps for long.
The binary comes from $LARKMOOR_BIN (CTest sets it), the fixtures folder from $LARKMOOR_FIXTURES.
Screenshots and the app's full log of a failed test are kept in $LARKMOOR_E2E_ARTIFACTS (default:
a folder "e2e-artifacts" in the current directory).
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.environ.get("LARKMOOR_FIXTURES", os.path.join(HERE, "..", "fixtures"))
APP_ID = "com.larkmoor.desktop"
KEYCHAIN_SCHEMA = APP_ID


class Timeout(AssertionError):
    """A wait ran out of time; the message carries what was seen meanwhile."""


def binary():
    """The program under test: $LARKMOOR_BIN, else build/bundle/bin/larkmoor of the source tree."""
    path = os.environ.get("LARKMOOR_BIN") or os.path.join(HERE, "..", "..", "build", "bundle", "bin", "larkmoor")
    if not os.access(path, os.X_OK):
        raise FileNotFoundError(f"no program at {path}; set LARKMOOR_BIN")
    return path


def wait_until(check, timeout, what="a condition", interval=0.05):
    """Calls check() until it answers something true, and answers that; Timeout after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Timeout(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Log lines

LEVELS = ("ERROR", "WARN", "INFO", "DEBUG", "TRACE")
_LINE = re.compile(r"^(?P<time>\S+)\s+(?P<level>ERROR|WARN|INFO|DEBUG|TRACE) (?P<target>\S+?): (?P<rest>.*)$")
_FIELD = re.compile(r' (?P<name>[A-Za-z_][A-Za-z0-9_.]*)=(?P<value>"(?:[^"\\]|\\.)*"|\S*)$')


def _unquote(value):
    if not (value.startswith('"') and value.endswith('"') and len(value) >= 2):
        return value
    out, i, body = [], 0, value[1:-1]
    escapes = {'"': '"', "\\": "\\", "n": "\n", "r": "\r", "t": "\t"}
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            nxt = body[i + 1]
            if nxt == "u" and i + 5 < len(body):
                out.append(chr(int(body[i + 2:i + 6], 16)))
                i += 6
                continue
            out.append(escapes.get(nxt, nxt))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


@dataclass
class LogLine:
    """One line of the app's standard error. For a log event, level/target/message/fields are
    filled ("INFO", "lm_desktop", "starting", {"origin": "None", "loopback": "41234"}); for any
    other line (GLib's own, a crash message) level is None and message is the raw text."""

    raw: str
    time: str = ""
    level: str = None
    target: str = ""
    message: str = ""
    fields: dict = field(default_factory=dict)

    @staticmethod
    def parse(raw):
        m = _LINE.match(raw)
        if not m:
            return LogLine(raw=raw, message=raw)
        rest, fields = m.group("rest"), {}
        while True:
            f = _FIELD.search(rest)
            if not f:
                break
            fields[f.group("name")] = _unquote(f.group("value"))
            rest = rest[: f.start()]
        return LogLine(raw=raw, time=m.group("time"), level=m.group("level"), target=m.group("target"),
                       message=rest, fields=dict(reversed(list(fields.items()))))

    def __str__(self):
        return self.raw


def _matcher(pattern):
    if callable(pattern):
        return pattern
    if isinstance(pattern, re.Pattern):
        return lambda line: pattern.search(line.raw) is not None
    return lambda line: pattern in line.raw


# ---------------------------------------------------------------------------------------------
# Child processes


class _Lines:
    """Collects the lines of one output stream on a thread."""

    def __init__(self, stream, echo=None):
        self.lines = []
        self.changed = threading.Condition()
        self.closed = False
        self._echo = echo
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip("\n")
            if self._echo:
                print(text, file=self._echo, flush=True)
            with self.changed:
                self.lines.append(text)
                self.changed.notify_all()
        with self.changed:
            self.closed = True
            self.changed.notify_all()

    def snapshot(self):
        with self.changed:
            return list(self.lines)


class App:
    """The running program. Made by Session.launch."""

    def __init__(self, session, process, name):
        self.session = session
        self.process = process
        self.name = name
        self._stderr = _Lines(process.stderr, sys.stderr if os.environ.get("LARKMOOR_E2E_ECHO") else None)
        self._stdout = _Lines(process.stdout)

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def log(self):
        """Every line of standard error so far, parsed (LogLine)."""
        return [LogLine.parse(text) for text in self._stderr.snapshot()]

    def events(self, message=None, target=None, level=None):
        """The log events so far, optionally only those with this exact message, target, level."""
        return [l for l in self.log() if l.level is not None and (message is None or l.message == message)
                and (target is None or l.target == target) and (level is None or l.level == level)]

    def stdout(self):
        return self._stdout.snapshot()

    def wait_for_log(self, pattern, timeout=None, after=0):
        """Waits for a line of standard error that matches `pattern` (a substring, a compiled regex,
        or a function of LogLine) among the lines from index `after` on; answers the LogLine. Fails
        at once when the program ends without writing it."""
        timeout = self.session.default_timeout if timeout is None else timeout
        match = _matcher(pattern)
        deadline = time.monotonic() + timeout
        seen = after
        with self._stderr.changed:
            while True:
                lines = self._stderr.lines
                for i in range(seen, len(lines)):
                    line = LogLine.parse(lines[i])
                    if match(line):
                        return line
                seen = len(lines)
                if self._stderr.closed:
                    raise Timeout(f"the program ended (status {self.process.poll()}) without logging {pattern!r}\n"
                                  + self._tail())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout(f"no log line matching {pattern!r} within {timeout}s\n" + self._tail())
                self._stderr.changed.wait(min(left, 0.2))

    def act_until_log(self, action, pattern, every=1.0, timeout=None):
        """Calls action() and waits `every` seconds for a new line matching `pattern`; repeats until
        one comes (answered) or `timeout` runs out. For input that a page may not be ready for yet
        (keys sent before a field has the focus)."""
        timeout = self.session.default_timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while True:
            mark = self.mark()
            action()
            try:
                return self.wait_for_log(pattern, timeout=min(every, max(0.0, deadline - time.monotonic())), after=mark)
            except Timeout:
                if time.monotonic() >= deadline or not self.running():
                    raise

    def mark(self):
        """The number of log lines so far: pass it as `after` to wait only for newer lines."""
        return len(self._stderr.snapshot())

    def signal(self, number=signal.SIGTERM):
        if self.running():
            self.process.send_signal(number)

    def wait(self, timeout=None):
        """Waits for the program to end and answers its exit status (negative: killed by a signal)."""
        timeout = self.session.default_timeout if timeout is None else timeout
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Timeout(f"the program did not end within {timeout}s\n" + self._tail()) from None

    def stop(self, timeout=None):
        """SIGTERM, then the exit status once it ends (0 for an orderly stop)."""
        self.signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()

    def _tail(self, n=40):
        lines = self._stderr.snapshot()[-n:]
        return "--- last lines of the program's standard error ---\n" + "\n".join(lines)

    def save_log(self, name=None):
        """Writes the whole standard error into the artifacts folder; answers the path."""
        path = os.path.join(self.session.artifacts, (name or self.name) + ".log")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(self._stderr.snapshot()) + "\n")
        return path


class Cell:
    """tests/fixtures/cell.py running on 127.0.0.1 (or `host`, such as "::1"); see its docstring for
    the control routes."""

    def __init__(self, process, port, host="127.0.0.1"):
        self.process = process
        self.port = port
        self.host = host
        self.url = f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"
        self.origin = self.url + "/"

    def control(self, path, body=None):
        """GET (no body) or POST (a JSON body) one of the fixture's /_fixture/ routes; answers the
        decoded JSON answer, or None when the answer is empty."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + "/_fixture/" + path, data=data, method="GET" if data is None else "POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            text = answer.read()
        return json.loads(text) if text.strip() else None

    def requests(self):
        return self.control("requests")


# ---------------------------------------------------------------------------------------------
# The desktop session


class Session:
    def __init__(self, default_timeout=30, screen="1600x1000x24", name=None):
        self.default_timeout = default_timeout
        self.screen = screen
        self.name = name or os.path.splitext(os.path.basename(sys.argv[0] or "e2e"))[0]
        self._children = []  # (name, Popen), stopped in reverse order
        self.apps = []
        self.root = None
        self.env = None
        self.display = None

    # ---- set-up and tear-down

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, kind, value, traceback):
        if kind is not None:
            self._keep_evidence()
        self.close()
        return False

    def _start(self):
        self.root = tempfile.mkdtemp(prefix="larkmoor-e2e-")
        self.home = os.path.join(self.root, "home")
        self.config_dir = os.path.join(self.home, ".config")
        self.data_dir = os.path.join(self.home, ".local", "share")
        self.cache_dir = os.path.join(self.home, ".cache")
        self.runtime_dir = os.path.join(self.root, "run")
        self.downloads = os.path.join(self.home, "Downloads")
        for folder in (self.config_dir, self.data_dir, self.cache_dir, self.downloads):
            os.makedirs(folder)
        os.makedirs(self.runtime_dir, mode=0o700)
        self.app_config = os.path.join(self.config_dir, APP_ID)  # settings.json, folders.json, chrome.sock
        self.app_data = os.path.join(self.data_dir, APP_ID)      # the web view's own data, agent
        self.artifacts = os.path.abspath(os.environ.get("LARKMOOR_E2E_ARTIFACTS", "e2e-artifacts"))
        os.makedirs(self.artifacts, exist_ok=True)

        keep = ("PATH", "LANG", "LC_ALL", "TZ", "LARKMOOR_FIXTURES", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")
        self.env = {k: v for k, v in os.environ.items() if k in keep}
        self.env.setdefault("LANG", "C.UTF-8")
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config_dir,
            "XDG_DATA_HOME": self.data_dir,
            "XDG_CACHE_HOME": self.cache_dir,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "NO_COLOR": "1",
            "GDK_BACKEND": "x11",
        })
        self._start_x()
        self._start_dbus()
        self._start_keyring()

    def _spawn(self, name, argv, **kwargs):
        kwargs.setdefault("env", self.env)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(argv, **kwargs)
        self._children.append((name, process))
        return process

    def _start_x(self):
        read_end, write_end = os.pipe()
        try:
            self._spawn("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen, "-nolisten", "tcp",
                                 "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.env["DISPLAY"] = self.display

    def _start_dbus(self):
        bus = self._spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("the D-Bus session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _start_keyring(self):
        keyring = self._spawn("gnome-keyring-daemon", ["gnome-keyring-daemon", "--foreground", "--unlock",
                                                       "--components=secrets"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keyring.stdin.write(b"e2e")  # the login keyring's password: the keyring is created unlocked
        keyring.stdin.close()

        def owned():
            r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"], env=self.env, capture_output=True, timeout=10)
            return b"boolean true" in r.stdout
        wait_until(owned, self.default_timeout, "the keyring on the session bus")

    def close(self):
        """Stops the apps (SIGKILL if they do not end on SIGTERM within a few seconds), then the
        session's own processes, and removes the throwaway folders."""
        for app in self.apps:
            if app.running():
                app.signal(signal.SIGTERM)
                try:
                    app.process.wait(5)
                except subprocess.TimeoutExpired:
                    app.kill()
        for name, process in reversed(self._children):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self._children.clear()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def _keep_evidence(self):
        try:
            self.screenshot("failure.png")
        except Exception:  # the display may be gone already
            pass
        for app in self.apps:
            app.save_log()

    # ---- the program

    def launch(self, args=(), env=None, program=None, name="app"):
        """Starts the program (or `program`) with these arguments; `env` adds to or, with a value of
        None, removes from the session's environment. Answers an App."""
        environment = dict(self.env)
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        process = self._spawn(name, [program or binary(), *args], env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        app = App(self, process, name)
        self.apps.append(app)
        return app

    def start_cell(self, https_names=False, port=0, host="127.0.0.1"):
        """Starts tests/fixtures/cell.py on 127.0.0.1 (or another loopback address) and answers a Cell."""
        argv = [sys.executable, os.path.join(FIXTURES, "cell.py"), "--host", host, "--port", str(port)]
        if https_names:
            argv.append("--https-names")
        process = self._spawn("cell", argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = process.stdout.readline().decode().strip()
        m = re.search(r"listening on (\d+)", line)
        if not m:
            raise RuntimeError(f"the cell fixture did not start: {line!r}")
        return Cell(process, int(m.group(1)), host)

    def spawn(self, name, argv, **kwargs):
        """Starts another helper process in the session's environment; it is stopped at the end."""
        return self._spawn(name, argv, **kwargs)

    # ---- files

    def settings_path(self):
        return os.path.join(self.app_config, "settings.json")

    def write_settings(self, origin):
        """Writes settings.json as the app itself writes it."""
        os.makedirs(self.app_config, exist_ok=True)
        with open(self.settings_path(), "w", encoding="utf-8") as f:
            f.write("{\n  \"origin\": " + json.dumps(origin) + "\n}")

    # ---- the keychain (Secret Service items as the app stores them)

    def _secret_tool(self, *argv, secret=None):
        return subprocess.run(["secret-tool", *argv], env=self.env, capture_output=True,
                              input=None if secret is None else secret.encode(), timeout=self.default_timeout)

    def keychain_get(self, origin, service=APP_ID):
        """The secret kept for `origin`, or None when there is no such item."""
        r = self._secret_tool("lookup", "xdg:schema", KEYCHAIN_SCHEMA, "service", service, "account", origin)
        return r.stdout.decode() if r.returncode == 0 else None

    def keychain_set(self, origin, secret, service=APP_ID):
        r = self._secret_tool("store", "--label", f"{service} {origin}", "xdg:schema", KEYCHAIN_SCHEMA, "service", service,
                              "account", origin, secret=secret)
        if r.returncode != 0:
            raise RuntimeError("secret-tool store failed: " + r.stderr.decode())

    def keychain_delete(self, origin, service=APP_ID):
        self._secret_tool("clear", "xdg:schema", KEYCHAIN_SCHEMA, "service", service, "account", origin)

    # ---- the screen, keys and the mouse

    def _x(self, argv, check=True):
        r = subprocess.run(argv, env=self.env, capture_output=True, timeout=self.default_timeout)
        if check and r.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed: {r.stderr.decode().strip()}")
        return r.stdout.decode()

    def windows(self, title):
        """The X window ids of visible windows whose title matches the regex `title`."""
        out = self._x(["xdotool", "search", "--onlyvisible", "--name", title], check=False)
        return [int(w) for w in out.split()]

    def wait_for_window(self, title="Larkmoor", timeout=None):
        """Waits for a visible window whose title matches the regex; answers its X window id."""
        timeout = self.default_timeout if timeout is None else timeout
        found = wait_until(lambda: self.windows(title), timeout, f"a window titled {title!r}")
        return found[0]

    def focus(self, window):
        self._x(["xdotool", "windowfocus", "--sync", str(window)])

    def key(self, window, *keys):
        """Presses keys in the window, for example key(win, "ctrl+a", "BackSpace", "Return")."""
        self.focus(window)
        self._x(["xdotool", "key", "--clearmodifiers", "--delay", "30", *keys])

    def type_text(self, window, text):
        self.focus(window)
        self._x(["xdotool", "type", "--clearmodifiers", "--delay", "20", "--", text])

    def click(self, window, x, y, button=1):
        """Clicks at (x, y) relative to the window's top-left corner."""
        self.focus(window)
        self._x(["xdotool", "mousemove", "--window", str(window), "--sync", str(x), str(y), "click", str(button)])

    def geometry(self, window):
        """The window's (x, y, width, height) on the screen."""
        out = self._x(["xdotool", "getwindowgeometry", "--shell", str(window)])
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def resize(self, window, width, height):
        """Asks for a new size of the window (its own minimum size still holds)."""
        self._x(["xdotool", "windowsize", "--sync", str(window), str(width), str(height)])

    def screenshot(self, name, window=None):
        """Saves a PNG of the screen (or one window) into the artifacts folder; answers the path."""
        path = name if os.path.isabs(name) else os.path.join(self.artifacts, f"{self.name}-{name}")
        self._x(["import", "-display", self.display, "-window", "root" if window is None else str(window), path])
        return path


def run(test):
    """Runs test(session) inside a Session and exits with 0 on success, 1 on failure (for scripts
    that CTest runs directly)."""
    try:
        with Session() as session:
            test(session)
    except Exception as error:  # report and fail the CTest test
        print(f"FAILED: {error}", file=sys.stderr)
        raise
    sys.exit(0)
