#!/usr/bin/env python3
"""SIGTERM once: the app ends through its normal exit with status 0. A second SIGTERM while it is
still quitting: it stops at once with status 143.

To hold the app in its quitting state long enough for the second signal, its main thread is kept
busy first: a mailto link goes to the system opener, which the app waits for, and the stand-in
opener here takes its time."""
import os
import signal
import tempfile
from pathlib import Path

import lib
from desktop_e2e import APP_PAGE, Desktop, check, eventually


def once(session):
    desktop = Desktop(session, inspect=False)
    desktop.wait_loaded(APP_PAGE)
    check(desktop.app.stop() == 0, "one SIGTERM did not give status 0")
    stops = desktop.app.events(message="asked to stop", target="lm_desktop", level="INFO")
    check(len(stops) == 1, f"'asked to stop' was logged {len(stops)} times")
    check(not desktop.app.events(message="asked to stop again while quitting: stopping now"), "a second stop was logged")


def twice(session):
    folder = Path(tempfile.mkdtemp(prefix="lm-opener-"))
    (folder / "bin").mkdir()
    started = folder / "opener-started"
    opener = folder / "bin" / "xdg-open"
    opener.write_text(f"#!/bin/sh\ntouch '{started}'\nexec sleep 15\n")
    opener.chmod(0o755)
    desktop = Desktop(session, env={"PATH": f"{folder / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                                    "BROWSER": None})
    desktop.wait_loaded(APP_PAGE)
    page = desktop.page(APP_PAGE)
    page.fire("location.href = 'mailto:ada@example.test'")
    check(eventually(started.exists, 15), "the system opener was not started")
    desktop.app.signal(signal.SIGTERM)
    desktop.app.wait_for_log(lambda l: l.message == "asked to stop")
    desktop.app.signal(signal.SIGTERM)
    status = desktop.app.wait()
    check(status == 143, f"two SIGTERMs gave status {status}")
    check(desktop.app.events(message="asked to stop again while quitting: stopping now", target="lm_desktop",
                             level="WARN"), "the second stop was not logged")


def test(session):
    once(session)
    twice(session)


if __name__ == "__main__":
    lib.run(test)
