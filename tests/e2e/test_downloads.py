#!/usr/bin/env python3
"""Downloads of the organization's page land in the desktop's download folder: the one that
~/.config/user-dirs.dirs names (as a French desktop names it), else ~/Downloads; a new account has
neither folder yet, and the first download makes it."""
import os
import shutil
from pathlib import Path

import lib
from desktop_e2e import Desktop, check, eventually

REPORT = b"%PDF-1.4\n% a report of the organization\n"
ORG_PAGE = ("<!doctype html><title>Organization</title><h1 id=home>Organization</h1>"
            "<p><a id=report href='/files/report.pdf' download>Report</a></p>")


def download_twice(session, cell, folder):
    """Starts the app, downloads the report twice, and checks both copies in `folder`."""
    desktop = Desktop(session)
    desktop.wait_loaded(cell.origin)
    org = desktop.page(cell.origin)
    check(org.settle("document.getElementById('report') !== null", True), "the organization's page is not shown")
    for name in ("report.pdf", "report (1).pdf"):
        org.evaluate("(() => { document.getElementById('report').click(); return true; })()")
        saved = folder / name
        check(eventually(lambda: saved.exists() and saved.read_bytes() == REPORT, 20),
              f"{saved} did not arrive; the folder holds {sorted(os.listdir(folder)) if folder.exists() else 'nothing'}")
    org.close()
    check(not desktop.app.events(message="a download failed"), "a download failed")
    check(desktop.app.stop() == 0, "the app did not end with status 0")


def test(session):
    cell = session.start_cell()
    cell.control("override", {"method": "GET", "path": "/", "status": 200, "body": ORG_PAGE,
                              "content_type": "text/html; charset=utf-8"})
    cell.control("override", {"method": "GET", "path": "/files/report.pdf", "status": 200,
                              "body": REPORT.decode(), "content_type": "application/pdf"})
    session.write_settings(cell.url)
    home = Path(session.home)
    shutil.rmtree(session.downloads)

    # The desktop names its own folder, which does not exist yet.
    named = home / "Téléchargements"
    (Path(session.config_dir) / "user-dirs.dirs").write_text(
        '# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR="$HOME/Bureau"\nXDG_DOWNLOAD_DIR="$HOME/Téléchargements"\n',
        encoding="utf-8")
    download_twice(session, cell, named)
    check(not (home / "Downloads").exists(), "~/Downloads was made although the desktop names another folder")

    # A desktop that names none: ~/Downloads, made for the first download.
    (Path(session.config_dir) / "user-dirs.dirs").unlink()
    download_twice(session, cell, home / "Downloads")


if __name__ == "__main__":
    lib.run(test)
