#!/usr/bin/env python3
"""SIGTERM once: the app ends through its normal exit with status 0, also while the system opener
it started for a link is still running (the window never waits for it). The second SIGTERM while
quitting (status 143) is covered by the stop tests of the program's own suite: nothing in a real
start keeps the app quitting long enough to signal it twice here."""
import os
import signal
import time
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


def while_the_opener_runs(session):
    # In the session's own folder, which goes with the session.
    folder = Path(session.root) / "opener"
    (folder / "bin").mkdir(parents=True)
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
    started_at = time.monotonic()
    status = desktop.app.wait()
    # Far below the opener's 15 s: the app did not wait for it.
    check(time.monotonic() - started_at < 10, "the app waited for the system opener before it stopped")
    check(status == 0, f"one SIGTERM while the opener runs gave status {status}")


def test(session):
    once(session)
    while_the_opener_runs(session)


if __name__ == "__main__":
    lib.run(test)
