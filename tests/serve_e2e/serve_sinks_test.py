#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The serve mode on one of the sinks users have (sinks.SINKS), on one route
to it: two requests in a row play to their `ended` events with their frames,
gaplessly and exactly where a recording can show it, and the server ends
with status 0 as soon as they have been heard.

Usage: serve_sinks_test.py SINKS ROUTE PLAYER MAKE_FIXTURE SEGMENT_CHECK SOUND_SERVER SERVER_DIR
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import serve_client  # noqa: E402  (the serve mode's client)
import sinks  # noqa: E402  (the configurations and how they are judged)
from sinks import harness  # noqa: E402

SINKS, ROUTE, PLAYER, MAKE_FIXTURE, SEGMENT_CHECK, SOUND_SERVER, SERVER_DIR = sinks.arguments()
RATE = sinks.RATE
# Start-up and the end's wait: what a run may last beyond its sound and the
# latency the server reports.
SLACK_SECONDS = 0.8
UNRECORDED_PLAYS = 2


def ticks(seconds):
    return f"{int(round(seconds * 10_000_000)):08d}"


def Serve(commands):
    """A --serve given `commands` on its input, which then closes."""
    return serve_client.Served(PLAYER, harness.route_environment(ROUTE, SERVER_DIR), commands)


class ServeOnSinksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder, cls.mp3 = sinks.noise_mp3(MAKE_FIXTURE, "veskar-serve-sinks-")

    def serve_two_in_a_row(self):
        return Serve(json.dumps({"play": f"{self.mp3}={ticks(1.0)}#{ticks(2.0)}", "id": 1}) + "\n"
                     + json.dumps({"play": f"{self.mp3}={ticks(2.0)}#{ticks(3.0)}", "id": 2}) + "\n")

    def check_played(self, served, latency_seconds):
        self.assertEqual((served.status, served.stderr), (0, ""), served.events)
        self.assertEqual(served.events, [
            {"event": "ready"},
            {"event": "started", "id": 1}, {"event": "ended", "id": 1, "frames": RATE},
            {"event": "started", "id": 2}, {"event": "ended", "id": 2, "frames": RATE},
        ])
        self.assertGreaterEqual(served.seconds, 2.0)
        self.assertLess(served.seconds, 2.0 + latency_seconds + SLACK_SECONDS,
                        f"the server reported up to {latency_seconds:.3f} s of latency")

    def test_requests_in_a_row_play_to_their_end(self):
        if SINKS.recorded:
            path = os.path.join(self.folder, "sequence.wav")
            with harness.Recording(SOUND_SERVER, SERVER_DIR, path):
                served = self.serve_two_in_a_row()
            self.check_played(served, 0)
            exact, finding = sinks.check_segment(SEGMENT_CHECK, path, self.mp3, RATE, 2 * RATE)
            self.assertTrue(exact, finding)
            return
        for attempt in range(UNRECORDED_PLAYS):
            with self.subTest(f"play {attempt + 1}"):
                with sinks.LatencyWatch(harness.route_environment(ROUTE, SERVER_DIR)) as latency:
                    served = self.serve_two_in_a_row()
                self.check_played(served, latency.largest)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
