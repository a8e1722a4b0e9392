"""The install and the packages: `cmake --install` lays out a bundle that desktop tools accept and
marks it only when the folder is its own; CPack's tar.gz is a bundle in one folder, and the .deb's
marker leaves updates to the package manager."""
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

BUILD = os.environ["LARKMOOR_BUILD"]
APP = "com.larkmoor.desktop"
MARKER = f"share/{APP}/install.json"
LIBRARY = "lib/larkmoor/liblarkmoor-app.so"


def install(prefix):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)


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
    with open(os.path.join(folder, MARKER)) as f:
        return json.load(f)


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
        self.assertEqual(marker(prefix), {"identifier": APP, "install": "bundle", "version": marker(prefix)["version"]})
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

        install(prefix)  # installing again over its own bundle keeps it one
        self.assertEqual(marker(prefix)["install"], "bundle")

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
        self.assertTrue(*starts_the_app(os.path.join(self.scratch, "bundle", top, "bin", "larkmoor")))

        # The .deb: under /usr, its marker leaving updates to the package manager.
        unpacked = os.path.join(self.scratch, "deb")
        subprocess.run(["dpkg-deb", "-x", os.path.join(out, deb), unpacked], check=True)
        usr = os.path.join(unpacked, "usr")
        self.assertTrue(os.path.isfile(os.path.join(usr, "bin", "larkmoor")))
        self.assertTrue(os.path.isfile(os.path.join(usr, LIBRARY)))
        self.assertTrue(*starts_the_app(os.path.join(usr, "bin", "larkmoor")))
        self.assertTrue(os.path.isfile(os.path.join(usr, "share", "applications", f"{APP}.desktop")))
        self.assertEqual(marker(usr)["install"], "package")


if __name__ == "__main__":
    unittest.main()
