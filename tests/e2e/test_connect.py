#!/usr/bin/env python3
"""A person types the organization's address into the connect view and presses Enter: the main
window shows the organization, settings.json keeps the origin, and the next start opens the opening
view and then the organization. An address where nothing answers shows the unreachable text."""
import json
import shutil
import subprocess
import tempfile

from desktop_e2e import App, Cell, Display, check, dump_on_failure, eventually

CONNECT = "larkmoor://localhost/index.html"
OPENING = "larkmoor://localhost/index.html?view=opening"
ERROR = "document.querySelector('[data-testid=desktop-error]')"


def type_into_window(display, text):
    """Types as a person would: into the focused field of the app's window, then Enter."""
    env = {"DISPLAY": display.name, "PATH": "/usr/bin:/bin"}
    window = eventually(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Larkmoor$"], env=env,
                                               capture_output=True, text=True).stdout.split(), 20)
    check(window, "no window titled Larkmoor")
    subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], env=env, check=True)
    subprocess.run(["xdotool", "type", "--delay", "15", text], env=env, check=True)
    subprocess.run(["xdotool", "key", "Return"], env=env, check=True)


def address_field_focused(app):
    page = app.page(CONNECT)
    try:
        return page.evaluate("document.activeElement && document.activeElement.id === 'address'")
    finally:
        page.close()


def main():
    display = Display()
    cell = Cell()
    home = tempfile.mkdtemp(prefix="lm-e2e-connect-")
    app = None
    try:
        # First start: the connect view; the person types the address and presses Enter.
        app = App(display, home=home)
        app.wait_loaded(CONNECT)
        check(eventually(lambda: address_field_focused(app), 15), "the address field did not get the focus")
        typed = cell.origin.rstrip("/")
        type_into_window(display, typed)
        app.wait_loaded(cell.origin)
        display.screenshot("connect-organization-shown")
        settings = app.config / "settings.json"
        check(settings.read_text() == '{\n  "origin": "' + cell.origin + '"\n}',
              f"settings.json holds {settings.read_text()!r}")
        check(any(r["path"] == "/auth/providers" for r in cell.requests()), "the cell was not asked for its providers")
        app.terminate()
        check(app.wait() == 0, "the app did not end with status 0")

        # Next start: the opening view, then the organization.
        app = App(display, home=home)
        starting = app.wait_log(r"INFO lm_desktop: starting ")
        check(cell.origin in starting[0], f"'starting' does not show the origin: {starting[0]}")
        app.wait_loaded(cell.origin)
        loads = [line for line in app.log() if "page load" in line and "index.html" in line]
        check(all("view=opening" in line for line in loads), f"the app showed another page of its own: {loads}")
        display.screenshot("connect-restart-organization")
        app.terminate()
        check(app.wait() == 0, "the app did not end with status 0")

        # An address where nothing answers: the unreachable text with the origin.
        app = App(display)
        app.wait_loaded(CONNECT)
        check(eventually(lambda: address_field_focused(app), 15), "the address field did not get the focus")
        type_into_window(display, "http://127.0.0.1:1")
        page = app.page(CONNECT)
        expected = "Nothing answers at http://127.0.0.1:1/. Check the address and your connection."
        shown = page.settle(f"{ERROR}.hidden ? '' : {ERROR}.textContent", expected)
        check(shown == expected, f"the connect view shows {shown!r}")
        display.screenshot("connect-unreachable")
        page.close()
        check(not (app.config / "settings.json").exists(), "an unreachable address was saved")
        app.terminate()
        check(app.wait() == 0, "the app did not end with status 0")
    except BaseException:
        if app is not None:
            dump_on_failure(app)
        raise
    finally:
        if app is not None:
            app.close()
        cell.close()
        display.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
