#!/usr/bin/env python3
"""The GTK shell driven as a person would: the app's connect page in a real window, typed into
with the keyboard, its commands reaching the command table, menu accelerators, the message box
and the folder picker, Quit, and SIGTERM.
Runs the demo program (tests/shell-gtk/demo.cpp) through the end-to-end helpers."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import lib  # noqa: E402


def command(name):
    return lambda line: line.message == "command" and line.fields.get("name") == name


def test(session):
    program = os.environ["SHELL_DEMO"]
    app = session.launch(program=program, env={"LARKMOOR_LOG": "shell_demo=info"})
    app.wait_for_log("ready")
    window = session.wait_for_window("^Larkmoor$")
    _, _, width, height = session.geometry(window)
    assert width == 1280 and height >= 800, f"window {width}x{height}"  # 1280x800 inside, under the menu bar

    # The connect view loads under its policy and asks for the current address.
    first = app.wait_for_log(command("current_address"))
    assert first.fields["page"] == "larkmoor://localhost/index.html", first

    # An empty address is refused by the command and the page stays. (The page focuses its field
    # once current_address has answered, so the key is repeated until the page takes it.)
    refused = app.act_until_log(lambda: session.key(window, "Return"), command("connect"))
    assert refused.fields["args"] == '{"address":""}', refused

    # A typed address reaches the command; the window then shows the opening view.
    session.type_text(window, "acme.example.com")
    mark = app.mark()
    session.key(window, "Return")
    connected = app.wait_for_log(command("connect"), after=mark)
    assert connected.fields["args"] == '{"address":"acme.example.com"}', connected
    opening = app.wait_for_log(lambda l: l.message == "page load" and l.fields.get("event") == "Finished"
                               and l.fields.get("url") == "larkmoor://localhost/index.html?view=opening", after=mark)
    assert opening.fields["window"] == "main"
    session.screenshot("opening.png")

    # Menu accelerators reach the menu handler; the message box answers whether it was accepted.
    window = session.wait_for_window("^Larkmoor$")
    for key, accepted in (("Escape", "false"), ("Return", "true")):
        mark = app.mark()
        session.key(window, "ctrl+d")
        app.wait_for_log(lambda l: l.message == "menu" and l.fields.get("id") == "demo-message", after=mark)
        box = session.wait_for_window("^Demo$")
        answered = app.act_until_log(lambda: session.key(box, key), "message answered")
        assert answered.fields["accepted"] == accepted, (key, answered)
        lib.wait_until(lambda: not session.windows("^Demo$"), session.default_timeout, "the message box to close")

    # The folder picker answers the folder the person chose.
    mark = app.mark()
    session.key(window, "ctrl+f")
    picker = session.wait_for_window("^Choose$")
    session.key(picker, "ctrl+l")
    session.type_text(picker, session.downloads + "/")
    chosen = app.act_until_log(lambda: session.key(picker, "Return"), "folder chosen")
    assert chosen.fields["path"] == session.downloads, chosen

    # SIGTERM: the exit notice runs and the program ends with status 0.
    status = app.stop()
    assert status == 0, f"status {status}"
    assert app.events(message="exit notice"), "no exit notice"

    # The default menu's Quit accelerator ends the app the same way.
    again = session.launch(program=program, env={"LARKMOOR_LOG": "shell_demo=info"}, name="again")
    again.wait_for_log(command("current_address"))
    window = session.wait_for_window("^Larkmoor$")
    session.key(window, "ctrl+q")
    assert again.wait() == 0
    assert again.events(message="exit notice"), "no exit notice after Quit"


if __name__ == "__main__":
    lib.run(test)
