#!/usr/bin/env python3
"""The kept session across three starts of the app, with the real web view and keychain.

1. The organization's page sets a session cookie with a Max-Age, which the web view keeps on disk.
2. With a token in the keychain: the restore ends the cookie left on disk at the organization
   (POST "/auth/logout" with it as bearer) and takes it out, checks the kept token with "/api/me"
   as bearer, and the organization's page is then requested with the kept token as its session
   cookie, which the page's script cannot read (HttpOnly) and which never reaches the cookie file.
3. The organization no longer knows the token: "/api/me" refuses it and the keychain item goes."""
import os

import lib
from desktop_e2e import Desktop, check

TOKEN = "kept-e2e-token"
LEFT = "left-on-disk"
PAGE = "<!doctype html><title>Organization</title><h1 id=home>Organization</h1>"


def at(cell, method, path):
    return [r for r in cell.requests() if r["method"] == method and r["path"] == path]


def header(request, name):
    for key, value in request["headers"].items():
        if key.lower() == name.lower():
            return value
    return None


def test(session):
    cell = session.start_cell()
    session.write_settings(cell.url)

    # 1. A session cookie kept on disk by the web view.
    cell.control("override", {"method": "GET", "path": "/", "status": 200, "body": PAGE, "times": 1,
                              "content_type": "text/html; charset=utf-8",
                              "headers": {"Set-Cookie": f"lm_session={LEFT}; Path=/; Max-Age=86400; HttpOnly"}})
    first = Desktop(session, inspect=False)
    first.wait_loaded(cell.origin)
    check(first.app.stop() == 0, "the first run did not end with status 0")

    # 2. The kept token restored, the cookie left on disk ended and taken out.
    cell.control("reset", {})
    cell.control("session", {"token": TOKEN})
    session.keychain_set(cell.origin, TOKEN)
    second = Desktop(session)
    second.wait_loaded(cell.origin)
    logouts = at(cell, "POST", "/auth/logout")
    check(len(logouts) == 1 and header(logouts[0], "Authorization") == "Bearer " + LEFT,
          f"the cookie left on disk was not ended at the organization: {logouts}")
    checks = at(cell, "GET", "/api/me")
    check(len(checks) == 1 and header(checks[0], "Authorization") == "Bearer " + TOKEN,
          f"the kept token was not checked as bearer: {checks}")
    pages = at(cell, "GET", "/")
    check(pages and header(pages[-1], "Cookie") == f"lm_session={TOKEN}",
          f"the organization's page did not get the kept session alone: {[header(p, 'Cookie') for p in pages]}")
    org = second.page(cell.origin)
    check(TOKEN not in org.evaluate("document.cookie"), "the page's script can read the session cookie")
    org.close()
    check(second.app.stop() == 0, "the second run did not end with status 0")
    cookie_file = os.path.join(session.app_data, "cookies.sqlite")
    if os.path.exists(cookie_file):
        with open(cookie_file, "rb") as f:
            stored = f.read()
        check(TOKEN.encode() not in stored, "the kept token reached the web view's cookie file")
        check(LEFT.encode() not in stored, "the cookie left on disk is still in the cookie file")
    check(session.keychain_get(cell.origin) == TOKEN, "the keychain item changed")

    # 3. The organization refuses the token: it is forgotten.
    cell.control("reset", {})
    third = Desktop(session, inspect=False)
    third.wait_loaded(cell.origin)
    check(len(at(cell, "GET", "/api/me")) == 1, "the kept token was not checked")
    check(session.keychain_get(cell.origin) is None, "the refused token is still in the keychain")
    pages = at(cell, "GET", "/")
    check(pages and header(pages[-1], "Cookie") is None,
          f"the organization's page got a session anyway: {[header(p, 'Cookie') for p in pages]}")
    check(third.app.stop() == 0, "the third run did not end with status 0")


if __name__ == "__main__":
    lib.run(test)
