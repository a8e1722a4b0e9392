#!/usr/bin/env python3
"""Every view of the app's own page as the real program shows it, in English and German, light and
dark, at the main window's default and minimum sizes: the page's own measurements (tests/ui/
measure.js: no control's text wraps, no text overflows or breaks before a closing mark, headings
even, room beside framed boxes, contrast at least 4.5:1) find nothing, and a screenshot of each
goes to <build>/ui-artifacts/app/ for a person to look at. The refusals shown are the program's own
(an http address, the folders of no organization)."""
import json
import os
import shutil
import tempfile
import time
from pathlib import Path

import inspector
import lib
from desktop_e2e import APP_PAGE, Desktop, check, eventually, locales, screenshot

MEASURE = (Path(__file__).resolve().parent.parent / "ui" / "measure.js").read_text(encoding="utf-8")
ARTIFACTS = Path(os.environ.get("LARKMOOR_UI_ARTIFACTS") or Path(lib.binary()).resolve().parents[2] / "ui-artifacts") / "app"

LANGUAGES = {"en": "en_US.UTF-8", "de": "de_DE.UTF-8"}
# GTK's dark variant of its default theme is what the web view reads as a preference for dark.
SCHEMES = {"light": {}, "dark": {"GTK_THEME": "Adwaita:dark"}}
# The window opens at its default size; asked for its minimum, it stays at least that large.
SIZES = {"default": None, "minimum": (900, 600)}

FOLDERS_ERROR = "[data-testid=desktop-folders-error]"
# name, view query, script that brings the state up (or None), what must then be shown
VIEWS = [
    ("connect", "", None, "#connect"),
    ("connect-insecure", "",
     "document.getElementById('address').value = 'http://acme.example';"
     " document.querySelector('[data-testid=desktop-connect]').click();",
     "[data-testid=desktop-error]"),
    ("opening", "?view=opening", None, "#opening"),
    ("signing-in", "?view=signing-in&attempt=1", None, "#signing-in"),
    ("failed", "?view=failed&attempt=1", None, "#failed"),
    ("stopped", "?view=stopped", None, "#stopped"),
    ("folders", "?view=folders", None, FOLDERS_ERROR),
]


def shown(page, selector):
    return page.evaluate(f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
                         " return !!e && !e.hidden && e.getClientRects().length > 0; })()")


def attach(desktop, url, limit=20.0):
    """The inspector's page at `url`; a connection the inspector drops while the page it held is
    replaced is opened again."""
    deadline = time.monotonic() + limit
    while True:
        try:
            return desktop.page(url)
        except inspector.InspectorError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def open_view(desktop, query):
    """Sends the main window to the page address and answers the page, once loaded."""
    url = APP_PAGE + query
    mark = desktop.app.mark()
    page = attach(desktop, APP_PAGE)
    try:
        page.fire(f"location.replace({json.dumps(url)})")
    finally:
        page.close()
    desktop.app.wait_for_log(lambda line: line.message == "page load" and line.fields.get("url") == url
                             and line.fields.get("event") == "Finished", after=mark)
    return attach(desktop, url)


def test(session):
    folder = tempfile.mkdtemp(prefix="lm-locale-")
    found = []
    try:
        for language, locale in LANGUAGES.items():
            for scheme, theme in SCHEMES.items():
                desktop = Desktop(session, env={"LANG": locale, "LC_ALL": locale, "LOCPATH": locales(folder), **theme})
                desktop.wait_loaded(APP_PAGE)
                window = session.wait_for_window("^Larkmoor$")
                for size, wanted in SIZES.items():
                    if wanted:
                        session.resize(window, *wanted)
                    width = wanted[0] if wanted else 1280
                    for name, query, act, expect in VIEWS:
                        page = open_view(desktop, query)
                        try:
                            check(page.evaluate("document.documentElement.lang") == language,
                                  f"{name}: the page's language is not {language}")
                            dark = page.evaluate("matchMedia('(prefers-color-scheme: dark)').matches")
                            check(dark == (scheme == "dark"), f"{name}: the page does not prefer {scheme}")
                            inner = page.evaluate("window.innerWidth")
                            check(inner == width, f"{name}: the page is {inner} wide, not {width}")
                            if act:
                                page.evaluate(f"(() => {{ {act} return true; }})()")
                            check(eventually(lambda: shown(page, expect), 15), f"{name}: {expect} is not shown")
                            shot = f"{name}-{language}-{scheme}-{size}"
                            screenshot(session, shot)  # once the view has painted
                            ARTIFACTS.mkdir(parents=True, exist_ok=True)
                            session.screenshot(str(ARTIFACTS / f"{shot}.png"), window=window)
                            problems = page.evaluate(f"(() => {{ {MEASURE}\nreturn measure(); }})()")
                            found += [f"{language} {scheme} {size} {name}: {p}" for p in problems]
                        finally:
                            page.close()
                check(desktop.app.stop() == 0, "the app did not end with status 0")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    check(not found, "what a person would see wrong:\n" + "\n".join(found))


if __name__ == "__main__":
    lib.run(test)
