#!/usr/bin/env python3
"""The main window's policy is its main frame's, in the real program.

The organization's page frames a page of another site (a second cell fixture, another origin).
That frame adds five mailto: frames and a frame of the app's own folders page, asks for new windows
(window.open of its own site's page, links with target _blank to the organization's "/auth/login"
and to a mailto: address), then sends itself to the organization's "/auth/login": the frame loads
the organization's page (as any embedded page would), the system gets nothing, no sign-in starts,
and the framed app page neither loads nor lists the projects (the cell never sees
"/api/workspaces", although the window holds a session).

Then the main frame: a redirect of another site to a data: address is refused by the engine and
the organization comes back; the web process killed as a crash would end it, the window loads
the organization again; and sent to the organization's "/auth/login", the main frame starts the
sign-in (which finds the window signed in) without the web view ever requesting that page."""
import json
import os
import signal
import time

import lib
from desktop_e2e import Desktop, RecordingBrowser, check, eventually

TOKEN = "frames-e2e-token"


def framer(org_origin):
    return ("<!doctype html><title>Ad</title><p>ad</p><script>"
            "for (let i = 0; i < 5; i++) { const f = document.createElement('iframe');"
            " f.src = 'mailto:ad' + i + '@example.test'; document.body.append(f); }"
            "const app = document.createElement('iframe'); app.src = 'larkmoor://localhost/index.html?view=folders';"
            " document.body.append(app);"
            "window.open(location.origin + '/popup');"
            f"for (const to of [{json.dumps(org_origin + 'auth/login?from=adwindow')}, 'mailto:window@example.test']) {{"
            " const a = document.createElement('a'); a.href = to; a.target = '_blank'; document.body.append(a); a.click(); }"
            f"setTimeout(() => {{ location.href = {json.dumps(org_origin + 'auth/login?from=ad')}; }}, 500);"
            "</script>")


def at(cell, path, query=None):
    return [r for r in cell.requests() if r["path"] == path and (query is None or query in r["query"])]


def header(request, name):
    for key, value in request["headers"].items():
        if key.lower() == name.lower():
            return value
    return None


def web_processes(pid):
    """The app's web processes: its descendants named WebKitWebProcess (the engine may start them
    through a sandbox of its own)."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        names[int(entry)] = text[text.find("(") + 1:text.rfind(")")]
        parents[int(entry)] = int(text[text.rfind(")") + 2:].split()[1])

    def descends(p):
        while p > 1:
            p = parents.get(p, 0)
            if p == pid:
                return True
        return False
    return [p for p, name in names.items() if name.startswith("WebKitWebProces") and descends(p)]


def finished_after(desktop, mark, url):
    return desktop.app.wait_for_log(lambda l: l.message == "page load" and l.fields.get("url") == url
                                    and l.fields.get("event") == "Finished", after=mark)


def test(session):
    org = session.start_cell()
    other = session.start_cell()
    org.control("session", {"token": TOKEN})
    session.keychain_set(org.origin, TOKEN)
    page = f"<!doctype html><title>Organization</title><h1>Organization</h1><iframe src='{other.origin}framer'></iframe>"
    org.control("override", {"method": "GET", "path": "/", "status": 200, "body": page,
                             "content_type": "text/html; charset=utf-8"})
    other.control("override", {"method": "GET", "path": "/framer", "status": 200, "body": framer(org.origin),
                               "content_type": "text/html; charset=utf-8"})
    other.control("override", {"method": "GET", "path": "/redirect", "status": 302, "body": "",
                               "headers": {"Location": "data:text/html,redirected"}})
    browser = RecordingBrowser()
    session.write_settings(org.url)
    desktop = Desktop(session, env=browser.env())
    desktop.wait_loaded(org.origin)

    # The frame of another site.
    check(eventually(lambda: at(org, "/auth/login", "from=ad"), 20), "the frame did not load the organization's page")
    framed = at(org, "/auth/login", "from=ad")[0]
    check(header(framed, "Sec-Fetch-Dest") == "iframe", f"the organization's page was not loaded in the frame: {framed}")
    time.sleep(1.5)  # what the frames would set off has had time to happen
    check(browser.urls() == [], f"a frame handed addresses to the system: {browser.urls()}")
    check(not desktop.app.events(target="lm_desktop::sign_in"), "a frame started a sign-in")
    check(all(url == org.origin for url, _ in desktop.loads() if url != "larkmoor://localhost/index.html?view=opening"),
          f"the main window went elsewhere: {desktop.loads()}")
    check(not at(org, "/api/workspaces"), "the app's page framed by another site listed the projects")

    # A redirect the engine refuses to show: the organization comes back.
    mark = desktop.app.mark()
    main = desktop.page(org.origin)
    main.fire(f"location.href = {json.dumps(other.origin + 'redirect')}")
    main.close()
    desktop.app.wait_for_log(lambda l: l.message == "page load" and l.fields.get("event") == "Failed", after=mark)
    finished_after(desktop, mark, org.origin)

    # The web process ends as a crash would end it: the organization is loaded again.
    processes = web_processes(desktop.app.pid)
    check(processes, "the app has no web process")
    mark = desktop.app.mark()
    for pid in processes:
        os.kill(pid, signal.SIGKILL)
    finished_after(desktop, mark, org.origin)

    # The main frame sent to the organization's "/auth/login" starts the sign-in (which finds the
    # window signed in already); the web view never requests that page itself.
    mark = desktop.app.mark()
    main = desktop.page(org.origin)
    main.fire(f"location.href = {json.dumps(org.origin + 'auth/login?from=main')}")
    main.close()
    desktop.app.wait_for_log("the window is signed in; a request for a sign-in is ignored", after=mark)
    check(not at(org, "/auth/login", "from=main"), f"the window requested the login page: {at(org, '/auth/login', 'from=main')}")
    # Only the other site's page, which started loading in the main window before its redirect
    # was refused, went to the system browser (as any other site's page does).
    check(all(url.startswith(other.origin) for url in browser.urls()), f"the system got addresses: {browser.urls()}")
    check(desktop.app.stop() == 0, "the app did not end with status 0")


if __name__ == "__main__":
    lib.run(test)
