#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The player on one of the sinks users have (sinks.SINKS: PulseAudio's null
sink with its default options, a remap sink over it, a combine sink, a
tunnel to a second server; PipeWire's clock at 48 kHz, forced quanta of 256
and 4096 frames), on one route to it: a phrase and a 2-s segment play to
their end with status 0, exact where a recording can show it, and the
process ends with the sound.

Usage: player_sinks_test.py SINKS ROUTE PLAYER MAKE_FIXTURE SEGMENT_CHECK SOUND_SERVER SERVER_DIR
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import sinks  # noqa: E402  (the configurations and how they are judged)
from sinks import harness  # noqa: E402

SINKS, ROUTE, PLAYER, MAKE_FIXTURE, SEGMENT_CHECK, SOUND_SERVER, SERVER_DIR = sinks.arguments()
RATE = sinks.RATE
# Start-up and the end's wait: what a run may last beyond its sound and the
# latency the server reports.
SLACK_SECONDS = 0.6
# Plays of each segment where no recording shows the sound: a sink that
# renders far ahead made the player fail on some tries and not others.
UNRECORDED_PLAYS = 3
SEGMENTS = [
    # start s, end s
    (1.0, 2.0),
    (1.0, 3.0),
]


def ticks(seconds):
    return int(round(seconds * 10_000_000))


def Run(arguments):
    return harness.PlayerRun(PLAYER, arguments, harness.route_environment(ROUTE, SERVER_DIR))


class PlayerOnSinksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder, cls.mp3 = sinks.noise_mp3(MAKE_FIXTURE, "veskar-player-sinks-")

    def test_segments_play_to_their_end_and_the_process_ends_with_them(self):
        for start, end in SEGMENTS:
            request = f"{self.mp3}={ticks(start)}#{ticks(end)}"
            length = end - start
            if SINKS.recorded:
                with self.subTest(f"{length:g} s"):
                    path = os.path.join(self.folder, "segment.wav")
                    with harness.Recording(SOUND_SERVER, SERVER_DIR, path):
                        run = Run([request])
                    self.assertEqual((run.status, run.stderr), (0, ""))
                    exact, finding = sinks.check_segment(SEGMENT_CHECK, path, self.mp3,
                                                         round(start * RATE), round(length * RATE))
                    self.assertTrue(exact, finding)
                    self.assertGreaterEqual(run.seconds, length)
                    self.assertLess(run.seconds, length + SLACK_SECONDS)
                continue
            for attempt in range(UNRECORDED_PLAYS):
                with self.subTest(f"{length:g} s, play {attempt + 1}"):
                    with sinks.LatencyWatch(harness.route_environment(ROUTE, SERVER_DIR)) as latency:
                        run = Run([request])
                    self.assertEqual((run.status, run.stderr), (0, ""))
                    self.assertGreaterEqual(run.seconds, length)
                    self.assertLess(run.seconds, length + latency.largest + SLACK_SECONDS,
                                    f"the server reported up to {latency.largest:.3f} s of latency")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
