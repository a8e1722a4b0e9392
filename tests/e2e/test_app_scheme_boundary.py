#!/usr/bin/env python3
"""Addresses of the app's scheme that are no page, and calls from documents that are not the
app's, in the real program: the main window sent to an unknown larkmoor://localhost address shows
a plain 404 answer (no error page of the web engine), and frames inside it, one of the
organization's cell and one sandboxed (an opaque origin), have their calls refused by the ACL,
while the document itself, at the app's origin, is answered."""
import json

import lib
from desktop_e2e import APP_PAGE, Desktop, bridge_call, check

NOWHERE = "larkmoor://localhost/no/such/page?x=1"

# Adds a frame (src or srcdoc) whose document calls current_address through the bridge and tells
# this page what came back.
FRAMED = """new Promise((done) => {
  const frame = document.createElement("iframe");
  %s
  window.addEventListener("message", function heard(event) {
    if (event.source !== frame.contentWindow) return;
    window.removeEventListener("message", heard);
    done(event.data);
  });
  document.documentElement.appendChild(frame);
  setTimeout(() => done("no answer"), 15000);
})"""

CALLER = ("<script>try { window.webkit.messageHandlers.ipc.postMessage({cmd: 'current_address', args: {}})"
          ".then(v => parent.postMessage('answer ' + v, '*'), e => parent.postMessage('refused ' + e.message, '*')); }"
          " catch (e) { parent.postMessage('no bridge ' + e, '*'); }</script>")


def test(session):
    cell = session.start_cell()
    cell.control("override", {"method": "GET", "path": "/caller", "status": 200, "body": CALLER,
                              "content_type": "text/html; charset=utf-8"})
    desktop = Desktop(session)
    desktop.wait_loaded(APP_PAGE)
    page = desktop.page(APP_PAGE)
    page.fire(f"location.href = {json.dumps(NOWHERE)}")
    page.close()
    desktop.wait_loaded(NOWHERE)

    nowhere = desktop.page(NOWHERE)
    check(nowhere.evaluate("document.documentElement.textContent") == "Not Found\n",
          "the window shows something else than the fixed 404 answer")
    answer = nowhere.evaluate("fetch(location.href).then(r => r.text().then(t => [r.status, t]))", await_promise=True)
    check(answer == [404, "Not Found\n"], f"an unknown address of the app's scheme answered {answer}")
    check(nowhere.evaluate("self.origin") == "larkmoor://localhost", "the 404 answer is not at the app's origin")

    refusal = "refused Command current_address not allowed by ACL"
    framed = nowhere.evaluate(FRAMED % f"frame.src = {json.dumps(cell.origin + 'caller')};", await_promise=True)
    check(framed == refusal, f"the cell's frame inside an address of the app's scheme was not refused: {framed}")
    sandboxed = nowhere.evaluate(FRAMED % f"frame.sandbox = 'allow-scripts'; frame.srcdoc = {json.dumps(CALLER)};",
                                 await_promise=True)
    check(sandboxed == refusal, f"a sandboxed frame (an opaque origin) was not refused: {sandboxed}")
    # The document itself is at the app's origin, so its own call is answered.
    outcome = bridge_call(nowhere, "current_address", {})
    check(outcome == {"answer": "null"}, f"current_address from the 404 answer's document: {outcome}")
    nowhere.close()
    check(desktop.app.stop() == 0, "the app did not end with status 0")


if __name__ == "__main__":
    lib.run(test)
