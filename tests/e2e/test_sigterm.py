#!/usr/bin/env python3
"""SIGTERM once: the app ends through its normal exit with status 0, also while the system opener
it started for a link is still running (the window never waits for it), and while the agent
harness is still starting, which ends with the app together with the tool it started. The second
SIGTERM while quitting (status 143) is covered by the stop tests of the program's own suite:
nothing in a real start keeps the app quitting long enough to signal it twice here."""
import json
import os
import signal
import time
from pathlib import Path

import lib
from desktop_e2e import APP_PAGE, FIXTURES, Desktop, check, eventually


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


def running(pid):
    """Whether the process runs: it exists and has not ended (a zombie has)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def while_the_harness_starts(session):
    # A harness that never announces its page and ignores the end of its input, with a tool of its
    # own that holds its output; the organization is known, so the agent starts with the app.
    # In the session's own folder, which goes with the session.
    harness = Path(session.root) / "harness"
    (harness / "dist").mkdir(parents=True)
    (harness / "dist" / "desktop-main.js").symlink_to(FIXTURES / "harness.js")
    (harness / "behaviour.json").write_text(json.dumps(
        {"ready": None, "ignore_input_end": True, "grandchild": {"keeps_output": True}}))
    cell = session.start_cell()
    session.write_settings(cell.url)
    desktop = Desktop(session, inspect=False, env={"LARKMOOR_HARNESS_DIR": str(harness)})
    report = harness / "report.json"
    check(eventually(report.exists, 60), "the harness was not started")
    started = json.loads(report.read_text())
    processes = [started["pid"], started["grandchild"]]
    check(all(running(pid) for pid in processes), "the harness or its tool is not running")

    def left():
        return [pid for pid in processes if running(pid)]

    try:
        desktop.app.signal(signal.SIGTERM)
        status = desktop.app.wait()
        check(status == 0, f"one SIGTERM while the harness starts gave status {status}")
        check(eventually(lambda: not left(), 10), f"the harness or its tool ran on after the app: {left()}")
    finally:
        for pid in left():
            os.kill(pid, signal.SIGKILL)


def test(session):
    once(session)
    while_the_opener_runs(session)
    while_the_harness_starts(session)


if __name__ == "__main__":
    lib.run(test)
