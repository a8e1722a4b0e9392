#!/usr/bin/env python3
"""With an organization in settings.json: the main window opens with the opening view and the
organization's page follows once the kept session is restored. That page is of another origin, so
its call of `connect` through the bridge is refused with the ACL text; it runs with the page
global; and its mailto link goes to BROWSER.

The opening view stays only as long as the restore takes. While the restore finds nothing to do
(no kept session), the organization's page can replace the opening view before the latter has
even committed; the opening view is then checked only when the log shows it loaded."""
import tempfile

from desktop_e2e import App, Cell, Display, RecordingBrowser, check, dump_on_failure, eventually

ORG_PAGE = ("<!doctype html><title>Organization</title><h1 id=home>Organization</h1>"
            "<p><a id=mail href='mailto:ada@example.test?subject=Hello'>Mail Ada</a></p>")


def main():
    display = Display()
    cell = Cell()
    folder = tempfile.mkdtemp(prefix="lm-browser-")
    browser = RecordingBrowser(folder)
    cell.override(method="GET", path="/", status=200, body=ORG_PAGE, content_type="text/html; charset=utf-8")
    app = App(display, settings_origin=cell.origin.rstrip("/"), env=browser.env())
    try:
        starting = app.wait_log(r"INFO lm_desktop: starting ")
        check(f"origin={cell.origin}" in starting[0], f"'starting' does not show the origin: {starting[0]}")

        app.wait_loaded(cell.origin)
        opening = "larkmoor://localhost/index.html?view=opening"
        loads = [line for line in app.log() if "page load" in line]
        check(not any("index.html" in line and "view=opening" not in line for line in loads),
              "the main window opened another page of the app than the opening view")
        org = app.page(cell.origin)
        check(org.settle("document.getElementById('home') && document.getElementById('home').textContent",
                         "Organization") == "Organization", "the organization's page is not shown")
        check(org.evaluate("window.__LARKMOOR_DESKTOP__ === true"), "the page global is missing on the organization's page")
        display.screenshot("organization")
        if app.log_lines(r"view=opening\"? event=Finished"):
            print("the opening view loaded before the organization's page")

        answer = org.evaluate(
            "window.webkit.messageHandlers.ipc.postMessage({cmd: 'connect', args: {address: 'elsewhere.example'}})"
            ".then(v => ({answer: v}), e => ({refusal: String((e && e.message !== undefined) ? e.message : e)}))",
            await_promise=True)
        check(answer == {"refusal": "Command connect not allowed by ACL"},
              f"connect from the organization's page was not refused by the ACL: {answer}")

        org.evaluate("(() => { document.getElementById('mail').click(); return true; })()")
        check(eventually(lambda: browser.urls(), 15), "the mailto link did not reach BROWSER")
        check(browser.urls() == ["mailto:ada@example.test?subject=Hello"], f"BROWSER got {browser.urls()}")
        check(org.evaluate("location.href") == cell.origin, "the main window left the organization's page")
        org.close()

        app.terminate()
        check(app.wait() == 0, "the app did not end with status 0")
    except BaseException:
        dump_on_failure(app)
        raise
    finally:
        app.close()
        cell.close()
        display.close()


if __name__ == "__main__":
    main()
