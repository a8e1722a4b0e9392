"""What the desktop's end-to-end tests add to lib.py: a look into the app's pages through the web
engine's own remote inspector, a recording stand-in for BROWSER, locales compiled for the test,
and screenshots taken once the web view has painted.

Screenshots go to build/e2e-artifacts/ unless LARKMOOR_E2E_ARTIFACTS says otherwise.
"""
import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import inspector  # noqa: E402
import lib  # noqa: E402

if "LARKMOOR_E2E_ARTIFACTS" not in os.environ:
    # The program lives in <build>/bundle/bin; the pictures go beside it in <build>/e2e-artifacts.
    os.environ["LARKMOOR_E2E_ARTIFACTS"] = str(Path(lib.binary()).resolve().parents[2] / "e2e-artifacts")

FIXTURES = Path(lib.FIXTURES)
APP_PAGE = "larkmoor://localhost/index.html"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def eventually(predicate, limit=20.0, step=0.1):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    """The app launched in a session, with its page loads in the log and its pages inspectable."""

    def __init__(self, session, env=None, inspect=True):
        self.session = session
        self.inspector_port = free_port() if inspect else None
        environment = {"LARKMOOR_LOG": "lm_desktop=debug"}
        if inspect:
            # The web engine's own remote inspector (a setting of WebKitGTK, not of the app).
            environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{self.inspector_port}"
        environment.update(env or {})
        self.app = session.launch(env=environment)

    def wait_loaded(self, url, timeout=None):
        """Waits until the main window reports that the page at exactly `url` finished loading."""
        return self.app.wait_for_log(lambda line: line.message == "page load" and line.fields.get("url") == url
                                     and line.fields.get("event") == "Finished", timeout)

    def loads(self):
        return [(l.fields.get("url"), l.fields.get("event")) for l in self.app.events(message="page load")]

    def page(self, url_prefix, timeout=20.0):
        return inspector.Page(self.inspector_port, url_prefix, timeout)


def screenshot(session, name, timeout=10.0):
    """A picture of the screen once the window's page area shows something: a web view paints a
    moment after its page reports that it finished loading."""
    path = None

    def painted():
        nonlocal path
        path = session.screenshot(f"{name}.png")
        spread = subprocess.run(["convert", path, "-crop", "1200x700+20+60", "+repage",
                                 "-format", "%[fx:standard_deviation]", "info:"],
                                capture_output=True, text=True).stdout.strip()
        return float(spread or 0) > 0.02

    check(eventually(painted, timeout, 0.25), f"the screen stayed blank: {path}")
    time.sleep(0.5)  # let a change that is under way finish painting
    painted()
    return path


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


class _BrowserStandIn:
    """BROWSER naming a fixture program on a PATH of our own, which writes what it saw to a log."""

    def __init__(self, folder, prefix, command, fixture, log_variable):
        if folder is None:
            folder = tempfile.mkdtemp(prefix=prefix)
            # Gone when the test ends, whatever happened: nothing is left in the temporary folder.
            atexit.register(shutil.rmtree, folder, True)
        folder = Path(folder)
        self.bin = folder / "bin"
        self.bin.mkdir(parents=True, exist_ok=True)
        self.log = folder / "browser-calls"
        self.command = command
        self.log_variable = log_variable
        (self.bin / command).symlink_to(FIXTURES / fixture)

    def env(self):
        return {"BROWSER": self.command, self.log_variable: str(self.log),
                "PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"}

    def lines(self):
        return self.log.read_text().splitlines() if self.log.exists() else []


class RecordingBrowser(_BrowserStandIn):
    """BROWSER naming the recording fixture; urls() lists what the app handed over."""

    def __init__(self, folder=None):
        super().__init__(folder, "lm-browser-", "lm-browser", "record_browser.sh", "RECORD_BROWSER_LOG")

    def urls(self):
        return [line.split("\t", 1)[1] for line in self.lines() if "\t" in line]


class SignInBrowser(_BrowserStandIn):
    """BROWSER naming tests/fixtures/sign_in_browser.py, which follows the sign-in to the app's
    loopback as a person's browser would; calls() lists what each call saw (JSON records)."""

    def __init__(self, folder=None):
        super().__init__(folder, "lm-sign-in-browser-", "lm-sign-in-browser", "sign_in_browser.py",
                         "SIGN_IN_BROWSER_LOG")

    def calls(self):
        import json
        return [json.loads(line) for line in self.lines() if line.strip()]


def bridge_call(page, command, args):
    """Calls a command through the bridge from the page; answers {"answer": value} or
    {"refusal": value} (a refusal object, or the shell's text)."""
    outcome = page.evaluate(
        f"window.webkit.messageHandlers.ipc.postMessage({{cmd: {command!r}, args: {args!r}}})"
        ".then(v => ({answer: v}), e => ({refusal: (e instanceof Error) ? e.message : e}))",
        await_promise=True)
    refusal = outcome.get("refusal")
    if isinstance(refusal, str) and refusal.startswith("{"):
        import json
        outcome["refusal"] = json.loads(refusal)
    return outcome
