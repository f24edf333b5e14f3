#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""--tempo, --gain and --normalize through the real binary and a private
sound server, on one route (harness.ROUTES), in the one-shot mode and as
fields of the serve mode's play command: a stretched segment lasts exactly
its frames divided by the tempo, keeps its held tone's pitch and begins and
ends as an offline stretch does; tempo 1 and gain 0 are heard bit for bit;
a raise never reaches full scale; a quiet and a loud copy of the same speech
come out at the target loudness.

Usage: effects_e2e_test.py ROUTE PLAYER SEGMENT_CHECK EFFECTS_CHECK SOUND_SERVER SERVER_DIR
"""

import math
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hardening"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402  (the routes and their environments)
import serve_client  # noqa: E402  (the serve mode's client)
from effects_signals import (  # noqa: E402  (the signals and their checks, shared with Windows')
    RATE, SEGMENT_FRAMES, SEGMENT_REQUEST, SEGMENT_START, check_normalized,
    check_stretch, measure, offline_stretch, speech_copies, tone_and_noise)

ROUTE = harness.route_named(sys.argv[1])
PLAYER, SEGMENT_CHECK, EFFECTS_CHECK, SOUND_SERVER, SERVER_DIR = sys.argv[2:7]
# Start-up plus the output's latency: what a run may last beyond its sound.
SLACK_SECONDS = 0.6


def Recording(path):
    return harness.Recording(SOUND_SERVER, SERVER_DIR, path)


def environment():
    return harness.route_environment(ROUTE, SERVER_DIR)


def Run(arguments, timeout=30):
    return harness.PlayerRun(PLAYER, arguments, environment(), timeout)


def serve(commands, options=()):
    """Plays `commands` (objects) through --serve; its events."""
    served = serve_client.Served(PLAYER, environment(), commands, options)
    assert served.status == 0, served.stderr
    return served.events


class EffectsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("soundstretch", "espeak-ng") if shutil.which(tool) is None]
        if missing:
            raise unittest.SkipTest(f"needs {', '.join(missing)} (scripts/setup installs them)")
        cls.folder = tempfile.mkdtemp(prefix="veskar-effects-e2e-")
        cls.tone = os.path.join(cls.folder, "tone-and-noise.wav")
        tone_and_noise(cls.tone, 3, 0.5, 0.05)
        cls.loud = os.path.join(cls.folder, "loud.wav")
        tone_and_noise(cls.loud, 2, 0.97, 0.02)
        cls.quiet = os.path.join(cls.folder, "quiet.wav")
        tone_and_noise(cls.quiet, 2, 0.01, 0.0)
        cls.speech = speech_copies(cls.folder)
        cls.offline = {tempo: offline_stretch(cls.folder, cls.tone, tempo) for tempo in (0.75, 1.5)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def measure(self, *arguments):
        return measure(self, EFFECTS_CHECK, *arguments)

    def check_stretch(self, recording, tempo):
        check_stretch(self, self.measure("stretch", recording.path, self.offline[tempo]), tempo)

    def check_exact(self, recording, file, start_frame, frames):
        check = harness.check_segment(SEGMENT_CHECK, file, start_frame, frames, recording.path)
        self.assertTrue(check.exact, check.report)

    def test_a_stretched_segment_is_exact_keeps_its_pitch_and_ends_the_process_with_it(self):
        for tempo in (0.75, 1.5):
            with self.subTest(tempo=tempo):
                with Recording(self.path("stretched.wav")) as recording:
                    run = Run(["--tempo", str(tempo), self.tone + SEGMENT_REQUEST])
                self.assertEqual((run.status, run.stderr), (0, ""))
                self.check_stretch(recording, tempo)
                seconds = SEGMENT_FRAMES / tempo / RATE
                self.assertGreaterEqual(run.seconds, seconds)
                self.assertLess(run.seconds, seconds + SLACK_SECONDS)

    def test_the_serve_mode_stretches_a_play_by_its_tempo_field(self):
        with Recording(self.path("served.wav")) as recording:
            events = serve([{"play": self.tone + SEGMENT_REQUEST, "id": 1, "tempo": 0.75}])
        self.assertEqual(events[-1], {"event": "ended", "id": 1, "frames": round(SEGMENT_FRAMES / 0.75)})
        self.check_stretch(recording, 0.75)

    def test_tempo_1_and_gain_0_are_heard_bit_for_bit(self):
        with Recording(self.path("plain.wav")) as recording:
            run = Run(["--tempo", "1", "--gain=0", self.tone + SEGMENT_REQUEST])
        self.assertEqual((run.status, run.stderr), (0, ""))
        self.check_exact(recording, self.tone, SEGMENT_START, SEGMENT_FRAMES)
        with Recording(self.path("plain-served.wav")) as recording:
            events = serve([{"play": self.tone + SEGMENT_REQUEST, "tempo": 1, "gain_db": 0}])
        self.assertEqual(events[-1], {"event": "ended", "frames": SEGMENT_FRAMES})
        self.check_exact(recording, self.tone, SEGMENT_START, SEGMENT_FRAMES)

    def test_a_raise_is_held_below_full_scale(self):
        ceiling = 32767 * 10 ** (-0.1 / 20)
        with Recording(self.path("raised-loud.wav")) as recording:
            run = Run(["--gain", "24", self.loud])
        self.assertEqual((run.status, run.stderr), (0, ""))
        found = self.measure("level", recording.path)
        self.assertEqual(found["at_limit"], 0, found)
        self.assertLessEqual(found["highest"], round(ceiling), found)
        self.assertGreater(found["highest"], 0.98 * ceiling, found)
        # Where there is room the raise is what was asked: -40 dBFS + 24 dB.
        with Recording(self.path("raised-quiet.wav")) as recording:
            events = serve([{"play": self.quiet, "gain_db": 24}])
        self.assertEqual(events[-1]["event"], "ended")
        found = self.measure("level", recording.path)
        self.assertAlmostEqual(20 * math.log10(found["highest"] / 32768), -40 + 24, delta=0.1)

    def test_normalize_brings_a_quiet_and_a_loud_copy_to_the_target(self):
        loudness = {}
        for name, file in self.speech.items():
            with self.subTest(name):
                with Recording(self.path(f"normalized-{name}.wav")) as recording:
                    run = Run(["--normalize", file])
                self.assertEqual((run.status, run.stderr), (0, ""))
                found = self.measure("level", recording.path)
                check_normalized(self, found)
                loudness[name] = found["loudness"]
        self.assertLess(abs(loudness["loud"] - loudness["quiet"]), 0.5, loudness)
        with Recording(self.path("normalized-served.wav")) as recording:
            events = serve([{"play": self.speech["quiet"], "normalize": -20}])
        self.assertEqual(events[-1]["event"], "ended")
        self.assertLess(abs(self.measure("level", recording.path)["loudness"] + 20), 0.5)

    def test_the_serve_mode_reports_a_bad_effect_field_and_goes_on(self):
        events = serve([{"play": self.quiet, "id": 1, "tempo": 8},
                        {"play": self.quiet, "id": 2, "normalize": "loud"},
                        {"play": self.quiet + "=0#1000000", "id": 3}], options=["--gain", "-6"])
        self.assertEqual(events[1:], [
            {"event": "error", "id": 1, "status": 2,
             "message": "\"tempo\" must be a factor from 0.25 to 4."},
            {"event": "error", "id": 2, "status": 2,
             "message": "\"normalize\" must be true, false or LUFS from -70 to -5."},
            {"event": "started", "id": 3},
            {"event": "ended", "id": 3, "frames": 882},
        ])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
