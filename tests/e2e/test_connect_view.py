#!/usr/bin/env python3
"""The connect view in English and in German (the page's language follows the locale), and the
app's own page reaching the command `connect` through the bridge."""
import shutil
import tempfile

from desktop_e2e import App, Display, check, dump_on_failure, locales

CONNECT = "larkmoor://localhost/index.html"

CASES = [
    # locale environment, language, connect title, refusal text for a blank address
    ({"LANG": "en_US.UTF-8"}, "en", "Connect to your organization", "Type your organization\u2019s address."),
    ({"LANG": "de_DE.UTF-8"}, "de", "Mit Ihrer Organisation verbinden", "Geben Sie die Adresse Ihrer Organisation ein."),
]


def main():
    display = Display()
    folder = tempfile.mkdtemp(prefix="lm-locale-")
    try:
        for env, language, title, empty_text in CASES:
            env = dict(env, LOCPATH=locales(folder))
            app = App(display, env=env)
            try:
                app.wait_loaded(CONNECT)
                page = app.page(CONNECT)
                check(page.evaluate("document.documentElement.lang") == language, f"page language is not {language}")
                check(page.settle("document.querySelector('#connect h1').textContent", title) == title,
                      f"the connect title is not {title!r}")
                check(page.evaluate("!document.getElementById('connect').hidden"), "the connect form is hidden")
                display.screenshot(f"connect-{language}")

                # A person submits a blank address: the page calls connect, which refuses it.
                page.evaluate("(() => { document.getElementById('address').value = '   ';"
                              " document.querySelector('[data-testid=desktop-connect]').click(); return true; })()")
                error = "document.querySelector('[data-testid=desktop-error]').textContent"
                check(page.settle(error, empty_text) == empty_text, f"the refusal shown is not {empty_text!r}")
                display.screenshot(f"connect-{language}-refused")

                # The bridge answers the app's own page with the command's refusal, not the ACL text.
                answer = page.evaluate(
                    "window.webkit.messageHandlers.ipc.postMessage({cmd: 'connect', args: {address: ''}})"
                    ".then(v => ({answer: v}), e => ({refusal: (e && e.message !== undefined) ? e.message : e}))",
                    await_promise=True)
                refusal = answer.get("refusal")
                if isinstance(refusal, str):
                    import json
                    refusal = json.loads(refusal)
                check(isinstance(refusal, dict) and refusal.get("reason") == "empty" and refusal.get("origin") is None,
                      f"connect from the app's page did not answer the refusal 'empty': {answer}")
                page.close()
                app.terminate()
                check(app.wait() == 0, "the app did not end with status 0")
            except BaseException:
                dump_on_failure(app)
                raise
            finally:
                app.close()
    finally:
        display.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
