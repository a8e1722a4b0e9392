#!/usr/bin/env python3
"""The app's own page runs under its content-security policy: a script of another origin added to
it is blocked before it is even requested, while the page's own script ran."""
import lib
from desktop_e2e import APP_PAGE, Desktop, check, screenshot


def test(session):
    cell = session.start_cell()
    cell.control("override", {"method": "GET", "path": "/evil.js", "status": 200, "body": "window.__evil = true;",
                              "content_type": "text/javascript"})
    desktop = Desktop(session)
    desktop.wait_loaded(APP_PAGE)
    page = desktop.page(APP_PAGE)
    check(page.settle("document.querySelector('#connect h1').textContent.length > 0", True),
          "the page's own script did not run")
    outcome = page.evaluate(
        "new Promise(done => { const s = document.createElement('script');"
        f" s.src = '{cell.origin}evil.js';"
        " s.onload = () => done('loaded'); s.onerror = () => done('blocked');"
        " document.head.appendChild(s); setTimeout(() => done('no answer'), 5000); })",
        await_promise=True)
    check(outcome == "blocked", f"the foreign script was not blocked: {outcome}")
    check(page.evaluate("window.__evil === undefined"), "the foreign script ran")
    check(not [r for r in cell.requests() if r["path"] == "/evil.js"], "the foreign script was requested")
    screenshot(session, "policy")
    page.close()


if __name__ == "__main__":
    lib.run(test)
