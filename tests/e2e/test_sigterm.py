#!/usr/bin/env python3
"""SIGTERM once: the app ends through its normal exit with status 0. Twice in quick succession:
it stops at once with status 143."""
from desktop_e2e import App, Display, check, dump_on_failure

CONNECT = "larkmoor://localhost/index.html"


def run(display, times):
    app = App(display, inspect=False)
    try:
        app.wait_loaded(CONNECT)
        app.terminate(times)
        status = app.wait()
        return status, app.log()
    except BaseException:
        dump_on_failure(app)
        raise
    finally:
        app.close()


def main():
    display = Display()
    try:
        status, log = run(display, 1)
        check(status == 0, f"one SIGTERM gave status {status}")
        check(sum(" INFO lm_desktop: asked to stop" in line and line.endswith("asked to stop") for line in log) == 1,
              "'asked to stop' was not logged once")
        check(not any("asked to stop again" in line for line in log), "a second stop was logged")

        status, log = run(display, 2)
        check(status == 143, f"two SIGTERMs gave status {status}")
        check(any(line.endswith("INFO lm_desktop: asked to stop") for line in log), "'asked to stop' missing")
        check(any(line.endswith("WARN lm_desktop: asked to stop again while quitting: stopping now") for line in log),
              "the second stop was not logged")
    finally:
        display.close()


if __name__ == "__main__":
    main()
