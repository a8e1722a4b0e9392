#!/usr/bin/env python3
"""A sign-in the organization refuses, in the real web view: the cell answers the browser with a
signed refusal for the app's loopback, which verifies it, sends the browser on (303) to the
organization's sign-in page with the reason, and shows that page in the main window. No token is
kept, and neither the sign-in cookie's value nor the refusal's proof reaches the log at any level."""
from urllib.parse import parse_qs, urlsplit

import lib
from desktop_e2e import Desktop, SignInBrowser, check, eventually


def test(session):
    cell = session.start_cell()
    cell.control("refuse", {"code": "not_a_member"})
    session.write_settings(cell.origin)
    browser = SignInBrowser()
    desktop = Desktop(session, env={"LARKMOOR_LOG": "trace", **browser.env()})

    refused_page = cell.origin + "sign-in?refused=not_a_member"
    desktop.wait_loaded(refused_page, timeout=60)
    check(eventually(browser.calls, 30), "BROWSER was never called")
    call = browser.calls()[0]
    check(call.get("status") == 200 and call["visited"][-1] == refused_page and "refused: not_a_member" in call["body"],
          f"the browser did not end on the organization's sign-in page: {call}")
    loopback = [urlsplit(u) for u in call["visited"] if urlsplit(u).path == "/auth/refused"]
    check(len(loopback) == 1, f"the browser did not pass the loopback's /auth/refused: {call['visited']}")
    proof = parse_qs(loopback[0].query)["proof"][0]

    refused = desktop.app.wait_for_log(lambda l: l.message == "the cell refused the sign-in")
    check(refused.level == "INFO" and refused.target == "lm_desktop::sign_in"
          and refused.fields.get("code") == "not_a_member", f"the refusal was not logged as such: {refused.raw}")
    page = desktop.page(refused_page)
    check(page.settle("document.getElementById('refused').textContent", "refused: not_a_member")
          == "refused: not_a_member", "the main window does not show the refusal")
    page.close()
    check(session.keychain_get(cell.origin) is None, "a refused sign-in left a token in the keychain")
    check(desktop.app.stop() == 0, "the app did not end with status 0")

    secrets = cell.control("sign-ins") + [proof]
    check(len(secrets) == 2, f"expected one sign-in cookie, the cell handed out {secrets[:-1]}")
    lines = [line.raw for line in desktop.app.log()] + desktop.app.stdout()
    found = [line for line in lines if any(secret in line for secret in secrets)]
    check(not found, f"a secret reached the log: {found}")


if __name__ == "__main__":
    lib.run(test)
