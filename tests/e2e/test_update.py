#!/usr/bin/env python3
"""Updates end to end, as a person installs and updates the app, with a deployment's own key and a
feed on this machine.

The packages are built as a release builds them (scripts/package.sh: Release, Debian's hardening
flags; build-update-e2e/ beside the main build, so that later runs rebuild little more than the
configuration record): 0.1.1 signed by scripts/release.sh and offered by the feed, 0.1.2 the same
bundle marked as the next version, and 0.1.0 installed with `cmake --install`. Then:
  - the release's .deb as Debian's tools see it, hardened;
  - 0.1.0 in a folder of its own takes 0.1.1 at its exit and leaves the person's files alone; a
    bundle changed after signing leaves 0.1.0 as it was;
  - installed into ~/.local of a home that had none, or into a bundle where the person has put
    files since, the app installs nothing, deletes nothing, and says what is in the way;
  - two instances with different pending versions: the newer installs, the older does not;
  - an install killed while unpacking, or between the renames of a swap on a file system without
    RENAME_EXCHANGE (tests/fixtures/cut.cpp, preloaded), is made whole at the next start;
  - a staged install (DESTDIR) is a package's: no self-update."""
import base64
import functools
import hashlib
import http.server
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import threading
from pathlib import Path

import lib
from desktop_e2e import APP_PAGE, check

SOURCE = Path(__file__).resolve().parents[2]
BUILD = SOURCE / "build-update-e2e"
CUT = os.environ.get("LARKMOOR_CUT") or str(SOURCE / "build" / "tests" / "libupdate_cut.so")
FEED_PATH = "/feeds/desktop/latest.json"
MARKER = "share/com.larkmoor.desktop/install.json"
DOWNLOADED = "update downloaded and verified: it installs when the app quits"
# The first check comes 10 seconds after start-up; a download of a few megabytes from this machine.
CHECKED = 90


def run(*argv, **kw):
    subprocess.run([str(a) for a in argv], check=True, stdout=subprocess.DEVNULL, **kw)


def package(version, pubkey, endpoint):
    """The release packages of `version`, built as scripts/package.sh builds them."""
    env = dict(os.environ, LARKMOOR_PACKAGE_BUILD=str(BUILD), JOBS="3")
    run("bash", SOURCE / "scripts" / "package.sh", f"-DLARKMOOR_VERSION={version}", f"-DLARKMOOR_UPDATE_PUBKEY={pubkey}",
        f"-DLARKMOOR_UPDATE_ENDPOINT={endpoint}", env=env)
    return BUILD / "packages"


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = str(destdir)
    run("cmake", "--install", BUILD, "--prefix", prefix, env=env)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def tree(folder):
    """Every file under a folder with its bytes' digest, links with their targets, and folders."""
    out = {}
    for path in sorted(Path(folder).rglob("*")):
        rel = str(path.relative_to(folder))
        if path.is_symlink():
            out[rel] = "-> " + os.readlink(path)
        elif path.is_dir():
            out[rel] = "folder"
        else:
            out[rel] = hashlib.sha256(path.read_bytes()).hexdigest()
    return out


def unpacked(bundle, into):
    """The bundle's one folder, unpacked into `into`."""
    with tarfile.open(bundle) as tar:
        tar.extractall(into)
    (top,) = Path(into).iterdir()
    return top


def remarked(bundle, version, out):
    """The bundle with its marker naming `version`: what a next release of the same files is."""
    with tarfile.open(bundle) as src, tarfile.open(out, "w:gz") as dst:
        for member in src.getmembers():
            data = src.extractfile(member).read() if member.isfile() else None
            if member.name.endswith("/" + MARKER):
                marker = json.loads(data)
                marker["version"] = version
                data = json.dumps(marker).encode()
                member.size = len(data)
            dst.addfile(member, io.BytesIO(data) if data is not None else None)


def launch(session, program, env=None, name="app"):
    """The app, logging its page loads."""
    return session.launch(program=str(program), env={"LARKMOOR_LOG": "lm_desktop=debug", **(env or {})}, name=name)


def wait_started(app):
    """Waits until start-up is over (the app hears SIGTERM then): its page has loaded."""
    app.wait_for_log(lambda l: l.message == "page load" and l.fields.get("url") == APP_PAGE
                     and l.fields.get("event") == "Finished")


def marker(folder):
    return json.loads((Path(folder) / MARKER).read_text())


def beside(folder):
    return sorted(p.name for p in Path(folder).parent.iterdir() if p.name != Path(folder).name)


class Feed:
    """The update feed and its bundles on 127.0.0.1, signed by scripts/release.sh."""

    def __init__(self, work):
        self.work = work
        self.served = work / "served"
        (self.served / "feeds" / "desktop").mkdir(parents=True)
        handler = functools.partial(QuietHandler, directory=str(self.served))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        run("minisign", "-G", "-W", "-p", work / "key.pub", "-s", work / "key.sec")
        self.pubkey = base64.b64encode((work / "key.pub").read_bytes()).decode()

    def offer(self, bundle):
        """Signs the bundle as a release does and offers it."""
        shutil.copy(bundle, self.served / bundle.name)
        run("bash", SOURCE / "scripts" / "release.sh", self.served / bundle.name, self.work / "key.sec", self.origin)
        shutil.move(self.served / "latest.json", self.served / "feeds" / "desktop" / "latest.json")
        return self.served / bundle.name

    def close(self):
        self.server.shutdown()


def check_release_packages(packages):
    """The .deb of a release build: no lintian errors, and hardened as dpkg-buildflags asks."""
    deb = next(packages.glob("*.deb"))
    seen = subprocess.run(["lintian", "--fail-on", "error", "--info", deb], capture_output=True, text=True)
    check(seen.returncode == 0, "lintian finds errors in the release's .deb:\n" + seen.stdout + seen.stderr)
    check("hardening-" not in seen.stdout, "the release's .deb is not hardened:\n" + seen.stdout)
    for program in (BUILD / "bundle" / "bin" / "larkmoor", BUILD / "bundle" / "lib" / "larkmoor" / "liblarkmoor-app.so"):
        dynamic = subprocess.run(["readelf", "-d", "-W", program], check=True, capture_output=True, text=True).stdout
        symbols = subprocess.run(["readelf", "--dyn-syms", "-W", program], check=True, capture_output=True, text=True).stdout
        check("BIND_NOW" in dynamic, f"{program} binds lazily")
        check("__stack_chk_fail" in symbols, f"{program} has no stack protector")


def main():
    work = Path(tempfile.mkdtemp(prefix="lm-update-e2e-"))
    feed = Feed(work)
    try:
        endpoint = feed.origin + FEED_PATH
        releases = work / "releases"
        releases.mkdir()

        # 0.1.1 and 0.1.2, as releases make them; then 0.1.0, to be installed.
        packages = package("0.1.1", feed.pubkey, endpoint)
        check_release_packages(packages)
        v011 = releases / "larkmoor-0.1.1-linux-x86_64.tar.gz"
        shutil.copy(next(packages.glob("*.tar.gz")), v011)
        v012 = releases / "larkmoor-0.1.2-linux-x86_64.tar.gz"
        remarked(v011, "0.1.2", v012)
        expected = {version: tree(unpacked(bundle, work / f"expected-{version}"))
                    for version, bundle in (("0.1.1", v011), ("0.1.2", v012))}
        package("0.1.0", feed.pubkey, endpoint)

        def fresh_install(prefix):
            if prefix.exists():
                shutil.rmtree(prefix)
            install(prefix)
            check(marker(prefix)["version"] == "0.1.0", "0.1.0 was not installed")
            return tree(prefix)

        # An update taken at the exit, beside the person's files; a bundle changed after signing is not.
        for tampered in (False, True):
            served = feed.offer(v011)
            with lib.Session(name="update-tampered" if tampered else "update") as session:
                prefix = Path(session.home) / ".local" / "opt" / "larkmoor"
                before = fresh_install(prefix)
                mine = {Path(session.home) / ".local" / "share" / "keyrings" / "login.keyring": "secrets",
                        Path(session.app_config) / "settings.json": '{"origin": null}',
                        Path(session.app_data) / "agent" / "notes.txt": "notes"}
                for path, text in mine.items():
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_text(text)
                if tampered:
                    data = bytearray(served.read_bytes())
                    data[len(data) // 2] ^= 0x01
                    served.write_bytes(bytes(data))

                app = launch(session, prefix / "bin" / "larkmoor")
                app.wait_for_log("starting")
                app.wait_for_log("the update was not taken" if tampered else DOWNLOADED, timeout=CHECKED)
                check(app.stop() == 0, "the app did not stop with status 0")
                if tampered:
                    check(tree(prefix) == before, "a tampered update changed the install")
                    check(not app.events(message="installing the update"), "a tampered update was installed")
                else:
                    check(app.events(message="update installed", level="INFO"), "the update was not installed")
                    check(tree(prefix) == expected["0.1.1"], "the install is not 0.1.1's bundle as released")
                    check(os.access(prefix / "bin" / "larkmoor", os.X_OK), "the new program cannot run")
                    check(beside(prefix) == [], f"the update left {beside(prefix)} beside the install")
                for path, text in mine.items():
                    check(path.read_text() == text, f"{path} changed")

        feed.offer(v011)
        # Installed into ~/.local of a home that had none, the folder counts as a bundle; later the
        # person's and other programs' files, and the app's own data, are there too. Or the person
        # puts files into a bundle of its own. Either way nothing is installed and nothing deleted.
        for case in ("a home without ~/.local", "a bundle holding the person's files"):
            with lib.Session(name="update-not-alone") as session:
                local = Path(session.home) / ".local"
                if case == "a home without ~/.local":
                    shutil.rmtree(local)
                    prefix = local
                    fresh_install(prefix)
                    theirs = {local / "share" / "keyrings" / "login.keyring": "secrets",
                              local / "share" / "otherapp" / "data.db": "theirs",
                              local / "bin" / "mytool": "#!/bin/sh\n"}
                    named = "bin/mytool"
                else:
                    prefix = local / "opt" / "larkmoor"
                    fresh_install(prefix)
                    theirs = {prefix / "NOTES.txt": "mine", prefix / "share" / "mystuff" / "list.txt": "mine"}
                    named = "NOTES.txt"
                for path, text in theirs.items():
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_text(text)
                before = tree(prefix)
                app = launch(session, prefix / "bin" / "larkmoor")
                app.wait_for_log("starting")
                warned = app.wait_for_log("the updater could not start", timeout=CHECKED)
                check(f"holds {named}, which the install did not lay out" in warned.fields.get("err", ""),
                      f"{case}: the warning does not name {named}: {warned}")
                check(app.stop() == 0, "the app did not stop with status 0")
                check(not app.events(message="installing the update"), f"{case}: an update was installed")
                for path, text in theirs.items():
                    check(path.read_text() == text, f"{case}: {path} changed")
                after = tree(prefix)
                check(all(after.get(rel) == digest for rel, digest in before.items()), f"{case}: files were changed or deleted")

        # Two instances with different pending versions; the newer exits first. The older may not
        # install its older version over it.
        prefix = work / "opt" / "larkmoor"
        fresh_install(prefix)
        with lib.Session(name="update-first") as first, lib.Session(name="update-second") as second:
            older = launch(first, prefix / "bin" / "larkmoor")
            older.wait_for_log(lambda l: l.message == DOWNLOADED and l.fields.get("version") == "0.1.1", timeout=CHECKED)
            feed.offer(v012)
            newer = launch(second, prefix / "bin" / "larkmoor")
            newer.wait_for_log(lambda l: l.message == DOWNLOADED and l.fields.get("version") == "0.1.2", timeout=CHECKED)
            check(newer.stop() == 0, "the newer instance did not stop with status 0")
            check(newer.events(message="update installed"), "0.1.2 was not installed")
            check(older.stop() == 0, "the older instance did not stop with status 0")
            refused = older.events(message="the update did not install")
            check(refused and refused[0].fields.get("version") == "0.1.1" and
                  "already holds version 0.1.2" in refused[0].fields.get("err", ""),
                  f"the older instance's 0.1.1 was not refused: {refused}")
            check(tree(prefix) == expected["0.1.2"], "the install is not 0.1.2's bundle")

        # Killed while unpacking, and between the renames of a swap on a file system that cannot
        # exchange two folders: the next start removes what is left, or finishes the swap.
        feed.offer(v011)
        for case, cut, whole in (("killed while unpacking", {"CUT_AT": "archive_write_data_block:3"}, "0.1.0"),
                                 ("killed between the swap's renames",
                                  {"CUT_AT": "rename:3", "CUT_NO_EXCHANGE": "1"}, "0.1.1")):
            with lib.Session(name="update-killed") as session:
                prefix = Path(session.home) / ".local" / "opt" / "larkmoor"
                before = fresh_install(prefix)
                app = launch(session, prefix / "bin" / "larkmoor", env={"LD_PRELOAD": CUT, **cut})
                app.wait_for_log(DOWNLOADED, timeout=CHECKED)
                status = app.stop()
                check(status == -9, f"{case}: the install was not cut short (status {status})")
                check(any(name.startswith(".larkmoor.update-") for name in beside(prefix)),
                      f"{case}: nothing was left beside the install: {beside(prefix)}")
                check((prefix / "bin" / "larkmoor").is_file(), f"{case}: the program is gone")

                again = launch(session, prefix / "bin" / "larkmoor", name="again")
                wait_started(again)
                if whole == "0.1.0":
                    check(again.events(message="the leftovers of an interrupted update were removed"),
                          f"{case}: the leftovers were not removed")
                    check(tree(prefix) == before, f"{case}: the install changed")
                else:
                    check(again.events(message="an interrupted update was completed"), f"{case}: the swap was not finished")
                    check(tree(prefix) == expected["0.1.1"], f"{case}: the install is not 0.1.1's bundle")
                check(beside(prefix) == [], f"{case}: {beside(prefix)} left beside the install")
                check(again.stop() == 0, f"{case}: the next start did not stop with status 0")

        # A staged install is a package's: the app does not update itself.
        with lib.Session(name="update-staged") as session:
            stage = Path(session.root) / "stage"
            install("/usr", destdir=stage)
            check(marker(stage / "usr")["install"] == "package", "the staged install is not a package's")
            app = launch(session, stage / "usr" / "bin" / "larkmoor")
            app.wait_for_log("the package manager updates this install: no self-update")
            wait_started(app)
            check(app.stop() == 0, "the staged install did not stop with status 0")
    finally:
        feed.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
