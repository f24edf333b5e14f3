#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""End-to-end plays under valgrind's memcheck through a private sound
server: no invalid access, no use of uninitialised values, no definite or
indirect leak, for each decoder and for a refusal. libasound, libpulse,
libmpg123, libsndfile, libvorbisfile and libsoxr free what they allocate or
keep it reachable (reported, not an error); the one suppression,
dynamic_loader.supp, is a list glibc's loader itself loses in dlopen.

    memcheck.py PLAYER MAKE_FIXTURE
"""
import os
import re
import shutil

import harness

VALGRIND_ERROR = 99
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dynamic_loader.supp")
BOUND = 120.0


def main():
    player, make_fixture = harness.arguments("PLAYER MAKE_FIXTURE", 2)
    if shutil.which("valgrind") is None:
        print("memcheck: skipped, valgrind is not installed")
        raise SystemExit(harness.SKIPPED)
    work = harness.work_directory("veskar-memcheck")
    checks = harness.Checks("memcheck")
    files = [
        ("MP3, a segment from 0.2 s", harness.make_fixture(make_fixture, os.path.join(work, "a.mp3"),
                                                            "mp3-vbr", 44100, 2, 1.0), "=2000000#05000000"),
        ("FLAC at 48 kHz, resampled", harness.make_fixture(make_fixture, os.path.join(work, "b.flac"),
                                                            "flac", 48000, 1, 0.4), ""),
        ("Ogg Vorbis", harness.make_fixture(make_fixture, os.path.join(work, "c.ogg"), "ogg", 44100, 2, 0.4), ""),
    ]
    undecodable = os.path.join(work, "text.mp3")
    with open(undecodable, "w") as output:
        output.write("not a sound\n")
    with harness.SoundServer(os.path.join(work, "server")) as server:
        def memcheck(case, argv, expected_status, pattern=None):
            log = os.path.join(work, re.sub(r"\W+", "-", case) + ".log")
            command = ["valgrind", "--tool=memcheck", f"--suppressions={SUPPRESSIONS}",
                       "--leak-check=full", "--show-leak-kinds=definite,indirect",
                       "--errors-for-leak-kinds=definite,indirect", "--track-origins=yes",
                       f"--error-exitcode={VALGRIND_ERROR}",
                       f"--log-file={log}", player, *argv]
            outcome = harness.run(command, server.env(), BOUND)
            print(f"{case}: {outcome.describe()}", flush=True)
            with open(log) as report:
                text = report.read()
            summary = re.search(r"ERROR SUMMARY: .*", text)
            print(f"  {summary.group(0) if summary else 'no summary'} (log {log})", flush=True)
            if outcome.status == VALGRIND_ERROR:
                print(text)
            if pattern is None:
                checks.expect(outcome.status == expected_status and outcome.stderr == "", case,
                              f"expected exit {expected_status}, got {outcome.describe()}")
            else:
                checks.failure_line(case, outcome, pattern, expected_status)

        for case, path, segment in files:
            memcheck(case, [path + segment], 0)
        memcheck("an undecodable file", [undecodable], 1,
                 f"'{re.escape(undecodable)}' holds no audio that can be decoded")
    checks.finish()


if __name__ == "__main__":
    main()
