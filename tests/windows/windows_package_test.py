#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""scripts/package-windows's zip: the two executables, the README for
Windows and the program's licence, and the licence texts of every library
scripts/build-windows links into them, all texts with Windows line ends.

Usage: windows_package_test.py SOURCE_DIR
"""

import os
import re
import subprocess
import sys
import unittest
import zipfile

SOURCE_DIR = sys.argv[1]


def linked_packages():
    """The source packages build-windows builds, and the header-only JSON."""
    with open(os.path.join(SOURCE_DIR, "scripts", "build-windows")) as script:
        listed = re.search(r"^packages=\(([^)]*)\)", script.read(), re.MULTILINE)
    return listed.group(1).split() + ["nlohmann-json"]


class PackageTest(unittest.TestCase):
    def test_the_zip_holds_the_program_and_every_licence(self):
        made = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "package-windows")],
                              capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        path = made.stdout.strip().splitlines()[-1]
        with zipfile.ZipFile(path) as archive:
            folder = os.path.basename(path)[:-len(".zip")] + "/"
            names = {name[len(folder):] for name in archive.namelist() if name.startswith(folder)}
            texts = ["README.txt", "LICENSE.txt"] + [f"licences/{package}.txt"
                                                     for package in linked_packages()]
            self.assertLessEqual({"VeskarAudioPlayer.exe", "VeskarAudioPlayerConsole.exe", *texts},
                                 names)
            for text in texts:
                with self.subTest(text):
                    content = archive.read(folder + text)
                    self.assertGreater(len(content), 500)
                    self.assertNotIn(b"\n", content.replace(b"\r\n", b""))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
