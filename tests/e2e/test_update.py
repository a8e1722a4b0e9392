#!/usr/bin/env python3
"""An update end to end: version 0.1.0 installed into a folder of its own finds a signed 0.1.1 on
a feed on this machine, downloads and verifies it, and installs it in place when it is stopped,
leaving the person's files alone; a bundle changed after signing leaves 0.1.0 as it was.

The two versions are built as a deployment builds them: a build of the program alone, configured
with this test's minisign key and feed address (build-update-e2e/ beside the main build, so the
compiler cache serves all but the configuration record)."""
import base64
import functools
import hashlib
import http.server
import os
import shutil
import subprocess
import tarfile
import tempfile
import threading
from pathlib import Path

import lib
from desktop_e2e import check

SOURCE = Path(__file__).resolve().parents[2]
BUILD = SOURCE / "build-update-e2e"
FEED_PATH = "/feeds/desktop/latest.json"


def run(*argv, **kw):
    subprocess.run([str(a) for a in argv], check=True, stdout=subprocess.DEVNULL, **kw)


def build(version, pubkey, endpoint):
    run("cmake", "-S", SOURCE, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DLARKMOOR_TESTS=OFF",
        f"-DLARKMOOR_VERSION={version}", f"-DLARKMOOR_UPDATE_PUBKEY={pubkey}", f"-DLARKMOOR_UPDATE_ENDPOINT={endpoint}")
    run("cmake", "--build", BUILD, "--target", "larkmoor", "bundle_share", "--parallel", "3")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def tree(folder):
    """Every file under a folder with its bytes' digest, links with their targets."""
    out = {}
    for path in sorted(Path(folder).rglob("*")):
        rel = str(path.relative_to(folder))
        if path.is_symlink():
            out[rel] = "-> " + os.readlink(path)
        elif path.is_file():
            out[rel] = hashlib.sha256(path.read_bytes()).hexdigest()
    return out


def main():
    work = Path(tempfile.mkdtemp(prefix="lm-update-e2e-"))
    served = work / "served"
    (served / "feeds" / "desktop").mkdir(parents=True)
    handler = functools.partial(QuietHandler, directory=str(served))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        run("minisign", "-G", "-W", "-p", work / "key.pub", "-s", work / "key.sec")
        pubkey = base64.b64encode((work / "key.pub").read_bytes()).decode()
        endpoint = origin + FEED_PATH

        # 0.1.1: the signed bundle and its feed, as a release makes them.
        build("0.1.1", pubkey, endpoint)
        run("cpack", "--config", BUILD / "CPackConfig.cmake", "-G", "TGZ", "-B", work / "packages")
        bundle = next((work / "packages").glob("*.tar.gz"))
        shutil.copy(bundle, served / bundle.name)
        run("bash", SOURCE / "scripts" / "release.sh", served / bundle.name, work / "key.sec", origin, stderr=subprocess.DEVNULL)
        shutil.move(served / "latest.json", served / "feeds" / "desktop" / "latest.json")
        with tarfile.open(bundle) as tar:  # the packed program, stripped
            member = next(m for m in tar.getmembers() if m.name.endswith("/bin/larkmoor"))
            new_program = hashlib.sha256(tar.extractfile(member).read()).hexdigest()

        # 0.1.0, installed.
        build("0.1.0", pubkey, endpoint)

        for tampered in (False, True):
            with lib.Session(name="update-tampered" if tampered else "update") as session:
                prefix = Path(session.home) / ".local" / "opt" / "larkmoor"
                run("cmake", "--install", BUILD, "--prefix", prefix)
                # The person's files, beside the install and in the app's own folders.
                mine = {Path(session.home) / ".local" / "share" / "keyrings" / "login.keyring": "secrets",
                        Path(session.app_config) / "settings.json": '{"origin": null}',
                        Path(session.app_data) / "agent" / "notes.txt": "notes"}
                for path, text in mine.items():
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_text(text)
                before = tree(prefix)
                check(before["bin/larkmoor"] != new_program, "0.1.0 was installed as 0.1.1's program")
                if tampered:
                    data = bytearray((served / bundle.name).read_bytes())
                    data[len(data) // 2] ^= 0x01
                    (served / bundle.name).write_bytes(bytes(data))

                app = session.launch(program=str(prefix / "bin" / "larkmoor"))
                app.wait_for_log("starting")
                if tampered:
                    app.wait_for_log("the update was not taken", timeout=90)
                else:
                    app.wait_for_log("update downloaded and verified: it installs when the app quits", timeout=90)
                check(app.stop() == 0, "the app did not stop with status 0")
                if tampered:
                    check(tree(prefix) == before, "a tampered update changed the install")
                    check(not app.events(message="installing the update"), "a tampered update was installed")
                else:
                    check(app.events(message="update installed", level="INFO"), "the update was not installed")
                    program = hashlib.sha256((prefix / "bin" / "larkmoor").read_bytes()).hexdigest()
                    check(program == new_program, "the installed program is not 0.1.1's")
                    check('"version":"0.1.1"' in (prefix / "share/com.larkmoor.desktop/install.json").read_text(),
                          "the marker does not name 0.1.1")
                    check(os.access(prefix / "bin" / "larkmoor", os.X_OK), "the new program cannot run")
                    leftovers = [p.name for p in prefix.parent.iterdir() if p.name != "larkmoor"]
                    check(not leftovers, f"the update left {leftovers} beside the install")
                for path, text in mine.items():
                    check(path.read_text() == text, f"{path} changed")
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
