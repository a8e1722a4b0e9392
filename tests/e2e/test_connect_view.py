#!/usr/bin/env python3
"""The connect view in English and in German (the page's language follows the locale), and the
app's own page reaching the command `connect` through the bridge."""
import shutil
import tempfile

import lib
from desktop_e2e import APP_PAGE, Desktop, bridge_call, check, locales, screenshot

CASES = [
    # locale, page language, connect title, refusal text for a blank address
    ("en_US.UTF-8", "en", "Connect to your organization", "Type your organization\u2019s address."),
    ("de_DE.UTF-8", "de", "Mit Ihrer Organisation verbinden", "Geben Sie die Adresse Ihrer Organisation ein."),
]


def test(session):
    folder = tempfile.mkdtemp(prefix="lm-locale-")
    try:
        for locale, language, title, empty_text in CASES:
            desktop = Desktop(session, env={"LANG": locale, "LOCPATH": locales(folder)})
            desktop.wait_loaded(APP_PAGE)
            page = desktop.page(APP_PAGE)
            check(page.evaluate("document.documentElement.lang") == language, f"the page's language is not {language}")
            check(page.settle("document.querySelector('#connect h1').textContent", title) == title,
                  f"the connect title is not {title!r}")
            check(page.evaluate("!document.getElementById('connect').hidden"), "the connect form is hidden")
            screenshot(session, f"connect-{language}")

            # A person submits a blank address: the page calls connect, which refuses it.
            page.evaluate("(() => { document.getElementById('address').value = '   ';"
                          " document.querySelector('[data-testid=desktop-connect]').click(); return true; })()")
            error = "document.querySelector('[data-testid=desktop-error]').textContent"
            check(page.settle(error, empty_text) == empty_text, f"the refusal shown is not {empty_text!r}")
            screenshot(session, f"connect-{language}-refused")

            # The bridge hands the app's own page the command's refusal, not the ACL text.
            outcome = bridge_call(page, "connect", {"address": ""})
            check(outcome.get("refusal") == {"reason": "empty", "origin": None},
                  f"connect from the app's page did not answer the refusal 'empty': {outcome}")
            page.close()
            check(desktop.app.stop() == 0, "the app did not end with status 0")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    lib.run(test)
