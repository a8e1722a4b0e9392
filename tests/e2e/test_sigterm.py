#!/usr/bin/env python3
"""SIGTERM once: the app ends through its normal exit with status 0. A second SIGTERM while it is
still quitting: it stops at once with status 143.

To hold the app in its quitting state long enough for the second signal, its main thread is kept
busy first: a mailto link goes to the system opener, which the app waits for, and the stand-in
opener here takes its time."""
import tempfile
from pathlib import Path

from desktop_e2e import App, Display, check, dump_on_failure, eventually

CONNECT = "larkmoor://localhost/index.html"


def once(display):
    app = App(display, inspect=False)
    try:
        app.wait_loaded(CONNECT)
        app.terminate()
        status = app.wait()
        log = app.log()
        check(status == 0, f"one SIGTERM gave status {status}")
        check(sum(line.endswith(" INFO lm_desktop: asked to stop") for line in log) == 1,
              "'asked to stop' was not logged once")
        check(not any("asked to stop again" in line for line in log), "a second stop was logged")
    except BaseException:
        dump_on_failure(app)
        raise
    finally:
        app.close()


def twice(display):
    folder = Path(tempfile.mkdtemp(prefix="lm-opener-"))
    (folder / "bin").mkdir()
    started = folder / "opener-started"
    opener = folder / "bin" / "xdg-open"
    opener.write_text(f"#!/bin/sh\ntouch '{started}'\nsleep 20\n")
    opener.chmod(0o755)
    app = App(display, env={"PATH": f"{folder / 'bin'}:/usr/bin:/bin"})
    try:
        app.wait_loaded(CONNECT)
        page = app.page(CONNECT)
        page.fire("location.href = 'mailto:ada@example.test'")
        check(eventually(started.exists, 15), "the system opener was not started")
        app.terminate()
        app.wait_log(r" INFO lm_desktop: asked to stop$")
        app.terminate()
        status = app.wait()
        log = app.log()
        check(status == 143, f"two SIGTERMs gave status {status}")
        check(any(line.endswith(" WARN lm_desktop: asked to stop again while quitting: stopping now") for line in log),
              "the second stop was not logged")
    except BaseException:
        dump_on_failure(app)
        raise
    finally:
        app.close()


def main():
    display = Display()
    try:
        once(display)
        twice(display)
    finally:
        display.close()


if __name__ == "__main__":
    main()
