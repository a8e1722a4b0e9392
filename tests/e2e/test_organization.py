#!/usr/bin/env python3
"""With an organization in settings.json: the main window opens with the opening view and the
organization's page follows once the kept session is restored. That page is of another origin, so
its call of `connect` through the bridge is refused with the ACL text; it runs with the page
global; and its mailto link goes to BROWSER while the window stays.

The opening view stays only as long as the restore takes. While the restore finds nothing to do
(no kept session), the organization's page can replace the opening view before the latter has even
committed; what is checked then is that no other page of the app was opened first."""
import lib
from desktop_e2e import Desktop, RecordingBrowser, bridge_call, check, eventually, screenshot

ORG_PAGE = ("<!doctype html><title>Organization</title><h1 id=home>Organization</h1>"
            "<p><a id=mail href='mailto:ada@example.test?subject=Hello'>Mail Ada</a></p>")


def test(session):
    cell = session.start_cell()
    cell.control("override", {"method": "GET", "path": "/", "status": 200, "body": ORG_PAGE,
                              "content_type": "text/html; charset=utf-8"})
    browser = RecordingBrowser()
    session.write_settings(cell.url)
    desktop = Desktop(session, env=browser.env())

    starting = desktop.app.wait_for_log(lambda l: l.message == "starting" and l.target == "lm_desktop")
    check(starting.level == "INFO" and starting.fields.get("origin") == cell.origin,
          f"'starting' does not show the origin: {starting.raw}")
    desktop.wait_loaded(cell.origin)
    check(all(url in (cell.origin, "larkmoor://localhost/index.html?view=opening") for url, _ in desktop.loads()),
          f"the main window showed other pages: {desktop.loads()}")

    org = desktop.page(cell.origin)
    check(org.settle("document.getElementById('home') && document.getElementById('home').textContent",
                     "Organization") == "Organization", "the organization's page is not shown")
    check(org.evaluate("window.__LARKMOOR_DESKTOP__ === true"), "the page global is missing on the organization's page")
    screenshot(session, "organization")

    outcome = bridge_call(org, "connect", {"address": "elsewhere.example"})
    check(outcome == {"refusal": "Command connect not allowed by ACL"},
          f"connect from the organization's page was not refused by the ACL: {outcome}")

    org.evaluate("(() => { document.getElementById('mail').click(); return true; })()")
    check(eventually(browser.urls, 15), "the mailto link did not reach BROWSER")
    check(browser.urls() == ["mailto:ada@example.test?subject=Hello"], f"BROWSER got {browser.urls()}")
    check(org.evaluate("location.href") == cell.origin, "the main window left the organization's page")
    org.close()
    check(desktop.app.stop() == 0, "the app did not end with status 0")


if __name__ == "__main__":
    lib.run(test)
