#!/usr/bin/env python3
"""A whole sign-in in the real web view, with the organization's cell on 127.0.0.1 and then on
[::1], and the system browser played by tests/fixtures/sign_in_browser.py.

The organization's page, signed out, sends the main window to its "/auth/login"; the app cancels
that, begins the attempt and hands the cell's sign-in address to BROWSER, which follows it back to
the app's loopback. Then the main window shows the organization's page with the session cookie
(the cell sees it on the page and on "/api/me" fetched by the page), the token is in the Secret
Service, and a restart restores it without the browser. Nothing secret reaches the log: every line
of both runs, at the most verbose level, is searched for the token, the sign-in cookie's value and
the browser's code."""
from urllib.parse import parse_qs

import lib
from desktop_e2e import Desktop, SignInBrowser, check, eventually

TRACE = {"LARKMOOR_LOG": "trace"}


def at(cell, method, path, since=0):
    return [r for r in cell.requests()[since:] if r["method"] == method and r["path"] == path]


def header(request, name):
    for key, value in request["headers"].items():
        if key.lower() == name.lower():
            return value
    return None


def leaks(app, secrets):
    """The lines of standard error and output that hold one of the secrets."""
    lines = [line.raw for line in app.log()] + app.stdout()
    return [line for line in lines if any(secret in line for secret in secrets)]


def sign_in(session, host):
    cell = session.start_cell(host=host)
    session.write_settings(cell.origin)
    browser = SignInBrowser()
    desktop = Desktop(session, env={**TRACE, **browser.env()})

    check(eventually(browser.calls, 60), f"[{host}] BROWSER was never called: no sign-in began")
    call = browser.calls()[0]
    check(call.get("status") == 200, f"[{host}] the loopback did not complete the sign-in: {call}")
    check(call["start"].startswith(cell.url + "/auth/authorize?"), f"[{host}] BROWSER got {call['start']}")

    token = lib.wait_until(lambda: session.keychain_get(cell.origin), 30, f"[{host}] the token in the keychain")
    session_cookie = f"lm_session={token}"
    signed_in = lambda: [p for p in at(cell, "GET", "/") if header(p, "Cookie") == session_cookie]  # noqa: E731
    check(eventually(signed_in, 30), f"[{host}] the organization's page never got the session cookie")
    completions = at(cell, "GET", "/auth/complete")
    check(len(completions) == 1, f"[{host}] the sign-in was forwarded {len(completions)} times")
    code = parse_qs(completions[0]["query"])["code"][0]
    sign_in_cookies = cell.control("sign-ins")
    check(len(sign_in_cookies) == 1 and header(completions[0], "Cookie") == f"lm_sign_in={sign_in_cookies[0]}",
          f"[{host}] the forward did not carry the sign-in cookie: {header(completions[0], 'Cookie')}")

    page = desktop.page(cell.origin)
    check(page.settle("document.getElementById('home') && document.getElementById('home').textContent",
                      "Signed in") == "Signed in", f"[{host}] the main window does not show the signed-in page")
    before = len(cell.requests())
    status = page.evaluate("fetch('/api/me').then(r => r.status)", await_promise=True)
    check(status == 200, f"[{host}] the page's own /api/me answered {status}")
    fetched = at(cell, "GET", "/api/me", since=before)
    check(len(fetched) == 1 and header(fetched[0], "Cookie") == session_cookie,
          f"[{host}] the page's /api/me did not carry the session alone: {[header(r, 'Cookie') for r in fetched]}")
    check(token not in page.evaluate("document.cookie"), f"[{host}] the page's script can read the session cookie")
    page.close()
    check(desktop.app.stop() == 0, f"[{host}] the first run did not end with status 0")
    secrets = [token, sign_in_cookies[0], code]
    found = leaks(desktop.app, secrets)
    check(not found, f"[{host}] a secret reached the log: {found}")

    # A restart restores the kept token: checked as bearer, then given to the page, no browser.
    before = len(cell.requests())
    again = Desktop(session, env={**TRACE, **browser.env()}, inspect=False)
    restored = lambda: [p for p in at(cell, "GET", "/", since=before) if header(p, "Cookie") == session_cookie]  # noqa: E731
    check(eventually(restored, 30), f"[{host}] after a restart the page did not get the kept session")
    checks = at(cell, "GET", "/api/me", since=before)
    check(checks and header(checks[0], "Authorization") == "Bearer " + token,
          f"[{host}] the kept token was not checked as bearer")
    check(len(browser.calls()) == 1, f"[{host}] the restart went to the browser again")
    check(not at(cell, "GET", "/auth/login", since=before), f"[{host}] the restart began a sign-in")
    check(again.app.stop() == 0, f"[{host}] the second run did not end with status 0")
    found = leaks(again.app, secrets)
    check(not found, f"[{host}] a secret reached the log after the restart: {found}")


def test(session):
    sign_in(session, "127.0.0.1")
    sign_in(session, "::1")


if __name__ == "__main__":
    lib.run(test)
