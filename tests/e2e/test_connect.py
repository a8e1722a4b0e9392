#!/usr/bin/env python3
"""A person types the organization's address into the connect view and presses Enter: the main
window shows the organization, settings.json keeps the origin, and the next start opens the opening
view and then the organization. An address where nothing answers shows the unreachable text."""
import os

import lib
from desktop_e2e import APP_PAGE, Desktop, check, eventually, screenshot

OPENING = APP_PAGE + "?view=opening"
ERROR = "document.querySelector('[data-testid=desktop-error]')"


def focused_address_field(desktop):
    page = desktop.page(APP_PAGE)
    try:
        return page.evaluate("document.activeElement && document.activeElement.id === 'address'")
    finally:
        page.close()


def type_address(session, desktop, text):
    """As a person would: the page has put the focus in the field; type, then Enter."""
    check(eventually(lambda: focused_address_field(desktop), 15), "the address field did not get the focus")
    window = session.wait_for_window("^Larkmoor$")
    session.type_text(window, text)
    session.key(window, "Return")


def test(session):
    cell = session.start_cell()

    # First start: the connect view; the person types the fixture's address.
    desktop = Desktop(session)
    desktop.wait_loaded(APP_PAGE)
    type_address(session, desktop, cell.url)
    desktop.wait_loaded(cell.origin)
    screenshot(session, "connect-organization-shown")
    with open(session.settings_path(), encoding="utf-8") as f:
        saved = f.read()
    check(saved == '{\n  "origin": "' + cell.origin + '"\n}', f"settings.json holds {saved!r}")
    check(any(r["path"] == "/auth/providers" for r in cell.requests()), "the cell was not asked for its providers")
    check(desktop.app.stop() == 0, "the app did not end with status 0")

    # The next start: the opening view first, then the organization.
    desktop = Desktop(session)
    starting = desktop.app.wait_for_log(lambda l: l.message == "starting" and l.target == "lm_desktop")
    check(starting.fields.get("origin") == cell.origin, f"'starting' does not show the origin: {starting.raw}")
    desktop.wait_loaded(cell.origin)
    check(all(url in (cell.origin, OPENING) for url, _ in desktop.loads()),
          f"the main window showed other pages: {desktop.loads()}")
    screenshot(session, "connect-restart-organization")
    check(desktop.app.stop() == 0, "the app did not end with status 0")

    # An address where nothing answers: the unreachable text with the origin, nothing saved.
    os.remove(session.settings_path())
    desktop = Desktop(session)
    desktop.wait_loaded(APP_PAGE)
    type_address(session, desktop, "http://127.0.0.1:1")
    page = desktop.page(APP_PAGE)
    expected = "Nothing answers at http://127.0.0.1:1/. Check the address and your connection."
    shown = page.settle(f"{ERROR}.hidden ? '' : {ERROR}.textContent", expected)
    check(shown == expected, f"the connect view shows {shown!r}")
    screenshot(session, "connect-unreachable")
    page.close()
    check(not os.path.exists(session.settings_path()), "an unreachable address was saved")
    check(desktop.app.stop() == 0, "the app did not end with status 0")


if __name__ == "__main__":
    lib.run(test)
