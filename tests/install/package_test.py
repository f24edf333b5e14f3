#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The Debian package, built by CPack from the build tree: its metadata and
its file list as dpkg-deb reads them, and the player unpacked from it
(dpkg-deb -x) playing the demo segment into a private sound server, and
what lintian and the machine-readable copyright format make of it.

Usage: package_test.py build BUILD_DIR PACKAGE_DIR
       package_test.py metadata PACKAGE_DIR VERSION
       package_test.py contents PACKAGE_DIR MAN_PAGE(ON|OFF)
       package_test.py plays PACKAGE_DIR VERSION SEGMENT_CHECK SOUND_SERVER SERVER_DIR
       package_test.py lintian PACKAGE_DIR
"""

import glob
import importlib
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hardening"))
import harness  # noqa: E402  (the routes, their environments, the recorder)

RATE = 44100
NAME = "veskaraudioplayer"
BINARY = "usr/bin/VeskarAudioPlayer"
TOOLS = {
    "build": ("cpack", "dpkg-deb", "dpkg-shlibdeps", "file"),
    "metadata": ("dpkg-deb",),
    "contents": ("dpkg-deb", "readelf"),
    "plays": ("dpkg-deb", "espeak-ng", "lame"),
    "lintian": ("dpkg-deb", "lintian"),
}
DOCUMENTS = f"usr/share/doc/{NAME}"


def package(directory):
    """The one package CPack left in `directory`."""
    found = glob.glob(os.path.join(directory, f"{NAME}_*.deb"))
    if len(found) != 1:
        raise AssertionError(f"expected one {NAME}_*.deb in {directory}, found {found}")
    return found[0]


def unpacked(test_case):
    """The package's files under a folder removed after `test_case`."""
    root = tempfile.mkdtemp(prefix="veskar-package-")
    test_case.addCleanup(shutil.rmtree, root, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", package(PACKAGE_DIR), root], check=True)
    return root


def debian_module(name):
    """A module of python3-debian, which is pure Python: where Debian's own
    interpreter finds it when the tests run under another one."""
    for folder in ([], ["/usr/lib/python3/dist-packages"]):
        sys.path.extend(folder)
        try:
            return importlib.import_module(f"debian.{name}")
        except ImportError:
            pass
    raise unittest.SkipTest("python3-debian is not installed (scripts/setup installs it)")


def build(build_directory, package_directory):
    shutil.rmtree(package_directory, ignore_errors=True)
    os.makedirs(package_directory)
    subprocess.run(["cpack", "-G", "DEB", "--config",
                    os.path.join(build_directory, "CPackConfig.cmake"), "-B", package_directory],
                   cwd=build_directory, check=True)
    print(package(package_directory))


class Metadata(unittest.TestCase):
    def field(self, name):
        return subprocess.run(["dpkg-deb", "--field", self.deb, name], capture_output=True,
                              text=True, check=True).stdout.strip()

    @classmethod
    def setUpClass(cls):
        cls.deb = package(PACKAGE_DIR)
        print(subprocess.run(["dpkg-deb", "--info", cls.deb], capture_output=True, text=True,
                             check=True).stdout)

    def test_name_version_and_section(self):
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                      text=True, check=True).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"{NAME}_{VERSION}_{architecture}.deb")
        self.assertEqual(self.field("Package"), NAME)
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), architecture)
        self.assertEqual(self.field("Section"), "sound")
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@]+@[^<>]+>$")
        summary, _, description = self.field("Description").partition("\n")
        self.assertEqual(summary, "command-line player for exact segments of audio files")
        self.assertIn("exact to the sample", description)

    def test_depends_on_the_linked_and_the_loaded_libraries(self):
        depends = [entry.split(" ")[0] for entry in self.field("Depends").split(", ")]
        # From dpkg-shlibdeps: what the binary links.
        for linked in ("libc6", "libmpg123-0", "libvorbisfile3"):
            self.assertIn(linked, depends)
        # Loaded by the decoders, named by hand.
        for loaded in ("libsndfile1", "libflac12", "libsoxr0", "libopusfile0", "libfaad2"):
            self.assertIn(loaded, depends)
        # The outputs' and the effects' libraries are only recommended.
        self.assertEqual(self.field("Recommends"),
                         "libpipewire-0.3-0, libpipewire-0.3-modules, libpulse0, libasound2, "
                         "libsoundtouch1, libebur128-1")
        for loaded_when_asked in ("libpipewire-0.3-0", "libpulse0", "libasound2", "libsoundtouch1",
                                  "libebur128-1"):
            self.assertNotIn(loaded_when_asked, depends)

    def test_the_changelog_begins_with_the_package_version(self):
        with gzip.open(os.path.join(unpacked(self), DOCUMENTS, "changelog.gz"), "rt") as changelog:
            first = changelog.readline().rstrip("\n")
        self.assertEqual(first, f"{NAME} ({VERSION}) unstable; urgency=medium")


class Contents(unittest.TestCase):
    def test_exactly_the_installed_files(self):
        listing = subprocess.run(["dpkg-deb", "--contents", package(PACKAGE_DIR)],
                                 capture_output=True, text=True, check=True).stdout
        files = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path] = mode
        expected = {
            "./" + BINARY: "-rwxr-xr-x",
            "./usr/share/bash-completion/completions/VeskarAudioPlayer": "-rw-r--r--",
            "./usr/share/zsh/site-functions/_VeskarAudioPlayer": "-rw-r--r--",
            f"./usr/share/doc/{NAME}/README.md": "-rw-r--r--",
            f"./usr/share/doc/{NAME}/LICENSE": "-rw-r--r--",
            f"./usr/share/doc/{NAME}/copyright": "-rw-r--r--",
            f"./usr/share/doc/{NAME}/changelog.gz": "-rw-r--r--",
        }
        if MAN_PAGE:
            expected["./usr/share/man/man1/VeskarAudioPlayer.1.gz"] = "-rw-r--r--"
        self.assertEqual(files, expected)

    def test_the_binary_is_stripped_and_has_no_search_path(self):
        binary = os.path.join(unpacked(self), BINARY)
        dynamic = subprocess.run(["readelf", "--dynamic", binary], capture_output=True, text=True,
                                 check=True).stdout
        self.assertNotIn("RPATH", dynamic)
        self.assertNotIn("RUNPATH", dynamic)
        sections = subprocess.run(["readelf", "--section-headers", binary], capture_output=True,
                                  text=True, check=True).stdout
        self.assertNotIn(".debug_info", sections)


class Lintian(unittest.TestCase):
    """The package as Debian's tools check it."""

    def test_lintian_reports_no_error_and_no_warning(self):
        run = subprocess.run(["lintian", "--fail-on", "error,warning", package(PACKAGE_DIR)],
                             capture_output=True, text=True)
        print(run.stdout + run.stderr)
        reported = [line for line in run.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual((run.returncode, reported), (0, []))

    def test_the_copyright_file_is_machine_readable(self):
        copyright = debian_module("copyright")
        with open(os.path.join(unpacked(self), DOCUMENTS, "copyright"), encoding="utf-8") as text:
            parsed = copyright.Copyright(text, strict=True)
        self.assertEqual(parsed.header.upstream_name, "VeskarAudioPlayer")
        everything = parsed.find_files_paragraph("usr/bin/VeskarAudioPlayer")
        self.assertIsNotNone(everything, "no Files paragraph covers the player")
        self.assertEqual(everything.files, ("*",))
        self.assertEqual(everything.license.synopsis, "GPL-2+")
        # The licence's text is in its own paragraph, which names the
        # system's copy of it.
        licence = next(paragraph for paragraph in parsed.all_license_paragraphs()
                       if paragraph.license.synopsis == "GPL-2+")
        self.assertIn("/usr/share/common-licenses/GPL-2", licence.license.text)


class Plays(unittest.TestCase):
    """The unpacked player plays seconds 2 to 8 of the demo recording, as
    scripts/demo does, and the sink hears exactly them."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="veskar-package-")
        subprocess.run(["dpkg-deb", "-x", package(PACKAGE_DIR), os.path.join(cls.folder, "root")],
                       check=True)
        cls.player = os.path.join(cls.folder, "root", BINARY)
        cls.demo = os.path.join(cls.folder, "counting.mp3")
        subprocess.run([os.path.join(harness.ROOT, "scripts", "make-demo-recording"), cls.demo],
                       check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_the_version_is_the_package_version(self):
        version = subprocess.run([self.player, "--version"], capture_output=True, text=True,
                                 check=True).stdout
        self.assertTrue(version.startswith(f"VeskarAudioPlayer {VERSION}\n"), version)

    def test_the_demo_segment_is_heard_exactly(self):
        environment = harness.route_environment(harness.route_named("pulse"), SERVER_DIR)
        with harness.Recording(SOUND_SERVER, SERVER_DIR,
                               os.path.join(self.folder, "heard.wav")) as recording:
            run = subprocess.run([self.player, f"{self.demo}=20000000#80000000"],
                                 capture_output=True, text=True, env=environment, timeout=30)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        check = harness.check_segment(SEGMENT_CHECK, self.demo, 2 * RATE, 6 * RATE, recording.path, 0)
        self.assertTrue(check.exact, check.report)


def main():
    global PACKAGE_DIR, VERSION, MAN_PAGE, SEGMENT_CHECK, SOUND_SERVER, SERVER_DIR
    if len(sys.argv) < 3 or sys.argv[1] not in TOOLS:
        sys.exit(__doc__)
    what = sys.argv[1]
    missing = [tool for tool in TOOLS[what] if shutil.which(tool) is None]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed (scripts/setup installs them)")
        sys.exit(harness.SKIPPED)
    if what == "build":
        build(*sys.argv[2:4])
        return
    PACKAGE_DIR = sys.argv[2]
    if what == "metadata":
        VERSION = sys.argv[3]
        case = Metadata
    elif what == "contents":
        MAN_PAGE = sys.argv[3] == "ON"
        case = Contents
    elif what == "lintian":
        case = Lintian
    else:
        VERSION, SEGMENT_CHECK, SOUND_SERVER, SERVER_DIR = sys.argv[3:7]
        case = Plays
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
