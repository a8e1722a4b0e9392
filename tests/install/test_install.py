"""The install and the packages: `cmake --install` lays out a bundle that desktop tools accept, with
its programs stripped, and marks it, listing what it laid out, only when the folder is its own; a
staged install is a package's; CPack's tar.gz is a bundle in one folder, and its .deb, which
lintian accepts, leaves updates to the package manager. The README's steps to put the app in the
menu work on a fresh home."""
import gzip
import hashlib
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

BUILD = os.environ["LARKMOOR_BUILD"]
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APP = "com.larkmoor.desktop"
MARKER = f"share/{APP}/install.json"
LIBRARY = "lib/larkmoor/liblarkmoor-app.so"
PROGRAMS = ("bin/larkmoor", LIBRARY)


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL, env=env)


def cached(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(rf"^{name}:[A-Z]+=(.*)$", f.read(), re.M).group(1)


def laid_out(folder):
    """What `folder` holds, as the install marker lists it, but for the folders above the marker,
    which a marker may list or not."""
    out = {}
    for here, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(here, name)
            rel = os.path.relpath(path, folder)
            if rel == MARKER or MARKER.startswith(rel + "/"):
                continue
            if os.path.islink(path):
                out[rel] = {"type": "link", "target": os.readlink(path)}
            elif os.path.isdir(path):
                out[rel] = {"type": "folder"}
            else:
                with open(path, "rb") as f:
                    data = f.read()
                out[rel] = {"type": "file", "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    return out


def stripped(path):
    """Whether an ELF file carries no symbol table and no debugging data."""
    sections = subprocess.run(["readelf", "-S", "-W", path], check=True, capture_output=True, text=True).stdout
    return not re.search(r"\.symtab|\.debug_", sections)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def starts_the_app(program):
    """Runs app mode without a display: a program that found and loaded its library gets as far as
    the window shell, which stops it with status 1; one that did not says it could not load it."""
    env = {"HOME": "/nonexistent", "PATH": "/usr/bin:/bin", "NO_COLOR": "1"}
    ran = subprocess.run([program], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    return ran.returncode == 1 and "the app stopped" in ran.stderr, ran.stderr


def marker(folder):
    """The install marker, its list without the folders above the marker (see laid_out)."""
    with open(os.path.join(folder, MARKER)) as f:
        text = json.load(f)
    if "files" in text:
        text["files"] = {rel: laid for rel, laid in text["files"].items() if not MARKER.startswith(rel + "/")}
    return text


class Install(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.scratch)

    def test_a_fresh_folder_becomes_a_marked_bundle(self):
        prefix = os.path.join(self.scratch, "opt", "larkmoor")
        install(prefix)
        program = os.path.join(prefix, "bin", "larkmoor")
        self.assertTrue(os.stat(program).st_mode & stat.S_IXUSR)
        self.assertTrue(os.path.isfile(os.path.join(prefix, LIBRARY)))
        self.assertTrue(*starts_the_app(program))
        # The folder can be moved as a whole.
        moved = os.path.join(self.scratch, "moved")
        os.rename(prefix, moved)
        self.assertTrue(*starts_the_app(os.path.join(moved, "bin", "larkmoor")))
        os.rename(moved, prefix)
        # The marker lists exactly what the install laid out, as it laid it out.
        self.assertEqual(marker(prefix), {"identifier": APP, "install": "bundle", "version": cached("LARKMOOR_VERSION"),
                                          "files": laid_out(prefix)})
        for program in PROGRAMS:
            self.assertTrue(stripped(os.path.join(prefix, program)), program)
        icons = os.path.join(prefix, "share", "icons", "hicolor")
        for size in (32, 128, 256, 512):
            self.assertEqual(png_size(os.path.join(icons, f"{size}x{size}", "apps", f"{APP}.png")), (size, size))
        self.assertTrue(os.path.isfile(os.path.join(icons, "scalable", "apps", f"{APP}.svg")))
        desktop = os.path.join(prefix, "share", "applications", f"{APP}.desktop")
        checked = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout.strip()), (0, ""), checked.stdout + checked.stderr)
        metainfo = os.path.join(prefix, "share", "metainfo", f"{APP}.metainfo.xml")
        checked = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # Dated as the release, not as the build.
        with open(metainfo) as f:
            self.assertIn(f'<release version="{cached("LARKMOOR_VERSION")}" date="{cached("LARKMOOR_RELEASE_DATE")}"/>', f.read())

        install(prefix)  # installing again over its own bundle keeps it one
        self.assertEqual(marker(prefix)["install"], "bundle")

    def test_who_updates_an_install(self):
        """A folder the install makes, or one holding an earlier install, is a bundle; a staged install
        is a package's; a folder holding other files is not marked."""
        def fresh_home():  # ~/.local does not exist yet
            return os.path.join(self.scratch, "home", ".local"), None

        def earlier_install():
            prefix = os.path.join(self.scratch, "earlier")
            install(prefix)
            return prefix, None

        def staged():
            return "/usr", os.path.join(self.scratch, "stage")

        def shared():
            prefix = os.path.join(self.scratch, "shared")
            os.makedirs(os.path.join(prefix, "bin"))
            with open(os.path.join(prefix, "bin", "mytool"), "w") as f:
                f.write("#!/bin/sh\n")
            return prefix, None

        for name, arrange, kind in (("a home without ~/.local", fresh_home, "bundle"),
                                    ("an earlier install", earlier_install, "bundle"),
                                    ("DESTDIR=stage --prefix /usr", staged, "package"),
                                    ("a folder of other files", shared, None)):
            with self.subTest(name):
                prefix, destdir = arrange()
                install(prefix, destdir)
                root = (destdir or "") + prefix
                self.assertTrue(os.path.isfile(os.path.join(root, "bin", "larkmoor")))
                if kind is None:
                    self.assertFalse(os.path.exists(os.path.join(root, MARKER)))
                    continue
                self.assertEqual(marker(root)["install"], kind)
                self.assertEqual(marker(root)["files"], laid_out(root))

    def test_an_earlier_installs_files_stay_listed(self):
        """What an earlier install laid out and this one did not stays listed while it is unchanged: an
        update may replace it with the rest; a file changed since is not listed."""
        prefix = os.path.join(self.scratch, "opt", "larkmoor")
        install(prefix)
        earlier = marker(prefix)
        for rel, text in (("share/doc/larkmoor/OLD-NEWS", "0.0.9"), ("share/doc/larkmoor/EDITED", "as laid out")):
            with open(os.path.join(prefix, rel), "w") as f:
                f.write(text)
        earlier["files"] = laid_out(prefix)
        with open(os.path.join(prefix, MARKER), "w") as f:
            json.dump(earlier, f)
        with open(os.path.join(prefix, "share/doc/larkmoor/EDITED"), "w") as f:
            f.write("edited by the person")
        install(prefix)
        files = marker(prefix)["files"]
        self.assertIn("share/doc/larkmoor/OLD-NEWS", files)
        self.assertNotIn("share/doc/larkmoor/EDITED", files)

    def test_the_readmes_menu_steps_work_on_a_fresh_home(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        install_step = re.search(r"\n    (cmake --install build --prefix (\S+))\n", readme)
        self.assertIsNotNone(install_step, "the README's install command")
        menu = re.search(r"To see the app in the desktop's menu[^\n]*\n\n((?:    [^\n]*\n)+)", readme)
        self.assertIsNotNone(menu, "the README's steps to put the app in the menu")
        home = os.path.join(self.scratch, "home")
        os.makedirs(home)  # nothing in it: no ~/.local, no ~/.local/bin, no ~/.local/share
        prefix = install_step.group(2).replace("~", home, 1)
        install(prefix)
        steps = "set -e\n" + "".join(line[4:] + "\n" for line in menu.group(1).splitlines())
        ran = subprocess.run(["bash", "-c", steps], env={"HOME": home, "PATH": "/usr/bin:/bin"}, capture_output=True, text=True)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        local = os.path.join(home, ".local")
        self.assertEqual(os.path.realpath(os.path.join(local, "bin", "larkmoor")),
                         os.path.realpath(os.path.join(prefix, "bin", "larkmoor")))
        entry = os.path.join(local, "share", "applications", f"{APP}.desktop")
        self.assertTrue(os.path.isfile(entry), "the desktop entry does not lead to a file")
        icons = os.path.join(local, "share", "icons", "hicolor")
        for size in (32, 128, 256, 512):
            self.assertTrue(os.path.isfile(os.path.join(icons, f"{size}x{size}", "apps", f"{APP}.png")), size)
        self.assertTrue(os.path.isfile(os.path.join(icons, "scalable", "apps", f"{APP}.svg")))
        self.assertEqual(sorted(os.listdir(os.path.join(local, "share"))), ["applications", "icons"])

    def test_a_folder_holding_other_files_is_not_marked_and_keeps_them(self):
        prefix = os.path.join(self.scratch, ".local")
        keyring = os.path.join(prefix, "share", "keyrings", "login.keyring")
        os.makedirs(os.path.dirname(keyring))
        with open(keyring, "w") as f:
            f.write("secrets")
        install(prefix)
        self.assertTrue(os.path.isfile(os.path.join(prefix, "bin", "larkmoor")))
        self.assertFalse(os.path.exists(os.path.join(prefix, MARKER)))
        with open(keyring) as f:
            self.assertEqual(f.read(), "secrets")

    def test_the_packages(self):
        out = os.path.join(self.scratch, "packages")
        subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                       check=True, stdout=subprocess.DEVNULL)
        names = os.listdir(out)
        bundle = next(n for n in names if n.endswith(".tar.gz"))
        deb = next(n for n in names if n.endswith(".deb"))

        # The update bundle: one folder, marked as a bundle, with an executable program.
        with tarfile.open(os.path.join(out, bundle)) as tar:
            members = {m.name: m for m in tar.getmembers()}
            tops = {name.split("/")[0] for name in members}
            self.assertEqual(len(tops), 1, tops)
            top = tops.pop()
            self.assertEqual(json.load(tar.extractfile(f"{top}/{MARKER}"))["install"], "bundle")
            self.assertTrue(members[f"{top}/bin/larkmoor"].mode & stat.S_IXUSR)
            self.assertIn(f"{top}/{LIBRARY}", members)
            tar.extractall(os.path.join(self.scratch, "bundle"))
        unpacked_bundle = os.path.join(self.scratch, "bundle", top)
        self.assertTrue(*starts_the_app(os.path.join(unpacked_bundle, "bin", "larkmoor")))
        self.assertEqual(marker(unpacked_bundle)["files"], laid_out(unpacked_bundle))
        for program in PROGRAMS:
            self.assertTrue(stripped(os.path.join(unpacked_bundle, program)), program)

        # The .deb: under /usr, its marker leaving updates to the package manager.
        unpacked = os.path.join(self.scratch, "deb")
        deb_path = os.path.join(out, deb)
        subprocess.run(["dpkg-deb", "-x", deb_path, unpacked], check=True)
        usr = os.path.join(unpacked, "usr")
        self.assertTrue(os.path.isfile(os.path.join(usr, "bin", "larkmoor")))
        self.assertTrue(os.path.isfile(os.path.join(usr, LIBRARY)))
        self.assertTrue(*starts_the_app(os.path.join(usr, "bin", "larkmoor")))
        self.assertTrue(os.path.isfile(os.path.join(usr, "share", "applications", f"{APP}.desktop")))
        self.assertEqual(marker(usr)["install"], "package")
        self.assertEqual(marker(usr)["files"], laid_out(usr))
        for program in PROGRAMS:
            self.assertTrue(stripped(os.path.join(usr, program)), program)
        # Sign-in opens the system browser through xdg-open.
        recommends = subprocess.run(["dpkg-deb", "-f", deb_path, "Recommends"], check=True, capture_output=True, text=True)
        self.assertIn("xdg-utils", recommends.stdout)
        # The copyright in the machine-readable format, the changelog of this version on its release date.
        doc = os.path.join(usr, "share", "doc", "larkmoor")
        with open(os.path.join(doc, "copyright")) as f:
            copyright = f.read()
        self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("All rights reserved by the Larkmoor authors", copyright)
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith(f"larkmoor ({cached('LARKMOOR_VERSION')}) "), changelog)
        dated = subprocess.run(["date", "-u", "-d", cached("LARKMOOR_RELEASE_DATE"), "+%d %b %Y"], check=True,
                               capture_output=True, text=True).stdout.strip()
        self.assertIn(dated, changelog)

        # As Debian's tools see it: no errors, and none of what a package must not do.
        # Lintian leaves files of its own in its temporary folder: give it one that goes.
        with tempfile.TemporaryDirectory(prefix="larkmoor-lintian-") as scratch:
            checked = subprocess.run(["lintian", "--fail-on", "error", "--info", deb_path], capture_output=True,
                                     text=True, env={**os.environ, "TMPDIR": scratch})
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        for tag in ("no-copyright-file", "no-changelog", "maintscript-calls-ldconfig", "unstripped-binary-or-object"):
            self.assertNotIn(tag, checked.stdout)

if __name__ == "__main__":
    unittest.main()
