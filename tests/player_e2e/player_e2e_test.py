#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The whole player through the real binary and a private sound server, on
one route from the player to the server's sink (harness.ROUTES: PipeWire,
PulseAudio, or ALSA through pipewire-alsa or the pulse plugin): the segment
heard is exact and the process ends with it; every failure has its line, its
status, no sound and a prompt end; a signal fades the sound out and ends the
process by that signal.

Usage: player_e2e_test.py ROUTE PLAYER MAKE_FIXTURE SEGMENT_CHECK SOUND_SERVER SERVER_DIR
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hardening"))
import harness  # noqa: E402  (the routes and their environments)

ROUTE = harness.route_named(sys.argv[1])
PLAYER, MAKE_FIXTURE, SEGMENT_CHECK, SOUND_SERVER, SERVER_DIR = sys.argv[2:7]
RATE = 44100
TITLE = "Veskar MP3 Player: "
# Start-up plus the output's latency: what a run may last beyond its sound.
SLACK_SECONDS = 0.6


def ticks(seconds):
    return int(round(seconds * 10_000_000))


def server_environment(**extra):
    return harness.route_environment(ROUTE, SERVER_DIR, **extra)


def Recording(path):
    return harness.Recording(SOUND_SERVER, SERVER_DIR, path)


def Run(arguments, environment=None, timeout=30):
    return harness.PlayerRun(PLAYER, arguments, environment or server_environment(), timeout)


class PlayerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="veskar-player-e2e-")
        cls.fixtures = {}
        for name, form, rate, seconds, signal in [
            ("noise.mp3", "mp3-vbr", 44100, 4, "noise"),
            ("noise48k.wav", "wav", 48000, 3, "noise"),
            ("noise.ogg", "ogg", 44100, 3, "noise"),
            # Every 16-bit value: heard bit for bit, as nothing is resampled.
            ("every.wav", "wav", 44100, 3, "every-value"),
        ]:
            cls.fixtures[name] = harness.make_fixture(MAKE_FIXTURE, os.path.join(cls.folder, name),
                                                      form, rate, 2, seconds, signal)
        # AAC in MP4, encoded by ffmpeg's encoder from the noise.
        source = harness.make_fixture(MAKE_FIXTURE, os.path.join(cls.folder, "aac-source.wav"),
                                      "wav", RATE, 2, 3, "noise")
        cls.fixtures["noise.m4a"] = os.path.join(cls.folder, "noise.m4a")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", source, "-c:a", "aac",
                        "-aac_pns", "0", cls.fixtures["noise.m4a"]], check=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def check_segment(self, recording, file, start_frame, frames, tolerance=0):
        check = harness.check_segment(SEGMENT_CHECK, file, start_frame, frames, recording.path,
                                      tolerance)
        self.assertTrue(check.exact, check.report)
        return check.report

    def test_repetitions_are_exact_and_the_process_ends_with_the_last(self):
        file = self.fixtures["every.wav"]
        expected, length = harness.write_repeated(file, RATE // 2, RATE // 2, 3, RATE // 4,
                                                  self.path("repeated-expected.wav"))
        with Recording(self.path("repeated.wav")) as recording:
            run = Run(["--repeat", "3", "--gap=250", f"{file}={ticks(0.5)}#{ticks(1.0)}"])
        self.assertEqual((run.status, run.stderr), (0, ""))
        self.check_segment(recording, expected, 0, length)
        self.assertGreaterEqual(run.seconds, length / RATE)
        self.assertLess(run.seconds, length / RATE + SLACK_SECONDS)

    def test_the_sound_takes_the_route(self):
        file = self.fixtures["noise.ogg"]
        process = subprocess.Popen([PLAYER, f"{file}=0#{ticks(1.5)}"], env=server_environment())
        try:
            streams = []
            deadline = time.monotonic() + 1.0
            while not streams and time.monotonic() < deadline:
                streams = harness.playback_streams(ROUTE, SERVER_DIR)
        finally:
            process.wait(timeout=5)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(streams, [ROUTE.stream])

    def test_segments_are_exact_and_the_process_ends_with_them(self):
        cases = [
            # file, start s, end s, expected frames, tolerance
            ("noise.mp3", 1.0, 3.5, 110250, 0),
            ("noise.ogg", 0.5, 1.25, 33075, 0),
            ("noise48k.wav", 1.0, 2.0, 44100, 1),
            ("every.wav", 0.5, 2.0, 66150, 0),
            ("noise.m4a", 0.75, 2.25, 66150, 0),
        ]
        for name, start, end, frames, tolerance in cases:
            with self.subTest(name):
                file = self.fixtures[name]
                with Recording(self.path("segment.wav")) as recording:
                    run = Run([f"{file}={ticks(start)}#{ticks(end)}"])
                self.assertEqual((run.status, run.stderr), (0, ""))
                finding = self.check_segment(recording, file, round(start * RATE), frames,
                                             tolerance)
                if name == "every.wav":
                    self.assertIn('"reference":"stored samples"', finding)
                self.assertGreaterEqual(run.seconds, end - start)
                self.assertLess(run.seconds, end - start + SLACK_SECONDS)

    def test_a_segment_past_the_end_ends_with_the_file(self):
        file = self.fixtures["noise.mp3"]
        for end in [str(ticks(60.0)),
                    # milliseconds whose byte position does not fit 64 bits
                    "$7FFFFFFFFFFFFFFFxxxx"]:
            with self.subTest(end):
                with Recording(self.path("rest.wav")) as recording:
                    run = Run([f"{file}={ticks(3.0)}#{end}"])
                self.assertEqual((run.status, run.stderr), (0, ""))
                self.check_segment(recording, file, 3 * RATE, RATE)
                self.assertLess(run.seconds, 1.0 + SLACK_SECONDS)

    def test_the_whole_file_from_an_unquoted_path_with_a_blank(self):
        folder = self.path("Unit 3")
        os.makedirs(folder, exist_ok=True)
        file = os.path.join(folder, "lesson one.ogg")
        os.symlink(self.fixtures["noise.ogg"], file) if not os.path.exists(file) else None
        with Recording(self.path("whole.wav")) as recording:
            run = Run(file.split(" "))
        self.assertEqual((run.status, run.stderr), (0, ""))
        self.check_segment(recording, file, 0, 3 * RATE)
        self.assertLess(run.seconds, 3.0 + SLACK_SECONDS)

    def test_every_failure_has_its_line_and_status_and_no_sound(self):
        mp3 = self.fixtures["noise.mp3"]
        undecodable = self.path("random.mp3")
        with open(undecodable, "wb") as out:
            out.write(os.urandom(20000))
        fifo = self.path("fifo.mp3")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        missing = self.path("missing.mp3")
        nowhere = server_environment(**harness.NOWHERE)
        cases = [
            # arguments, environment, status, the line (or its beginning + "…")
            ([f"{missing}=0#{ticks(1)}"], None, 1,
             f"cannot open '{missing}': No such file or directory."),
            ([self.folder], None, 1, f"'{self.folder}' is a directory."),
            ([fifo], None, 1, f"'{fifo}' is not a regular file."),
            (["/dev/zero"], None, 1, "'/dev/zero' is not a regular file."),
            ([undecodable], None, 1,
             f"'{undecodable}' holds no audio that can be decoded."),
            ([f"{mp3}={ticks(4.0)}#{ticks(5.0)}"], None, 1, "the start…"),
            ([mp3], nowhere, 1, f"cannot open audio device '{ROUTE.device}': …"),
            ([f"{mp3}=2s#{ticks(5.0)}"], None, 2,
             "'2s' ist kein gültiger Integerwert."),
            ([f"{mp3}={ticks(3.0)}#{ticks(1.0)}"], None, 2,
             "the segment ends before it starts."),
            ([f"={ticks(1.0)}#{ticks(2.0)}"], None, 2, "no audio file given."),
            ([f"{mp3}=-1#"], None, 2, "the start is negative."),
            ([f"{mp3}={-ticks(1.0)}#{ticks(2.0)}"], None, 2, "the start is negative."),
            ([f"{mp3}=0#-50000"], None, 2, "the play time is negative."),
        ]
        for arguments, environment, status, line in cases:
            with self.subTest(line):
                with Recording(self.path("failure.wav")) as recording:
                    run = Run(arguments, environment, timeout=10)
                self.assertEqual(run.status, status, run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                if line.endswith("…"):
                    self.assertTrue(run.stderr.startswith(TITLE + line[:-1]), run.stderr)
                else:
                    self.assertEqual(run.stderr, TITLE + line + "\n")
                self.assertEqual(run.stdout, "")
                self.assertLess(run.seconds, 1.0)
                self.assertEqual(recording.loudest(), 0)

    def test_an_empty_command_line_prints_the_usage_at_once(self):
        # With no device to open: the usage comes before any is opened.
        nowhere = server_environment(**harness.NOWHERE)
        for arguments in [[], [""], [" "], ["", "\t"]]:
            with self.subTest(arguments):
                run = Run(arguments, nowhere, timeout=5)
                self.assertEqual(run.status, 2)
                self.assertTrue(run.stderr.startswith("Usage: VeskarAudioPlayer"), run.stderr)
                self.assertLess(run.seconds, 0.5)

    def test_a_signal_fades_the_sound_out_and_ends_the_process_by_it(self):
        file = self.fixtures["noise.mp3"]
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name):
                with Recording(self.path("signal.wav")) as recording:
                    process = subprocess.Popen([PLAYER, f"{file}=0#{ticks(4.0)}"],
                                               env=server_environment(),
                                               stderr=subprocess.PIPE)
                    time.sleep(1.0)
                    sent = time.monotonic()
                    process.send_signal(number)
                    process.wait(timeout=5)
                    ended = time.monotonic() - sent
                self.assertEqual(process.returncode, -number)
                self.assertEqual(process.stderr.read(), b"")
                process.stderr.close()
                self.assertLess(ended, 1.0)
                data = recording.samples()
                sounding = [index for index, sample in enumerate(data) if sample]
                self.assertTrue(sounding)
                heard = (sounding[-1] - sounding[0]) / 2 / RATE
                self.assertGreater(heard, 0.6)
                self.assertLess(heard, 1.3)
                # The last 2 ms are the tail of the fade: well below the
                # noise's full level.
                tail = data[sounding[-1] - 2 * 88: sounding[-1] + 1]
                body = data[sounding[-1] - 2 * 4410: sounding[-1] - 2 * 441]
                self.assertLess(max(map(abs, tail)), 0.5 * max(map(abs, body)))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
