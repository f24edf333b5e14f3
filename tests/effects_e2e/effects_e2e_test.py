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

import array
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hardening"))
import harness  # noqa: E402  (the routes and their environments)

ROUTE = harness.route_named(sys.argv[1])
PLAYER, SEGMENT_CHECK, EFFECTS_CHECK, SOUND_SERVER, SERVER_DIR = sys.argv[2:7]
RATE = 44100
# Start-up plus the output's latency: what a run may last beyond its sound.
SLACK_SECONDS = 0.6
# The segment of the tone-and-noise file every stretch plays: 0.5 s to 2.5 s.
SEGMENT_START, SEGMENT_FRAMES = RATE // 2, 2 * RATE
SEGMENT_REQUEST = "=5000000#25000000"
# As many of the segment's last frames as the player mirrors after them to
# push the stretcher's tail out (ExactStretch::kMirrorFrames).
MIRROR_FRAMES = 16384
TONE_HZ = 440.0
# Sound is found by the first and last sample of at least -54 dBFS.
EDGE_TOLERANCE_FRAMES = RATE // 1000
TARGET_LUFS = -16.0


def write_wav(path, channels, rate, samples):
    with wave.open(path, "wb") as output:
        output.setnchannels(channels)
        output.setsampwidth(2)
        output.setframerate(rate)
        output.writeframes(array.array("h", samples).tobytes())


def read_frames(path):
    with wave.open(path) as source:
        data = source.readframes(source.getnframes())
    return [data[i:i + 4] for i in range(0, len(data), 4)]


def tone_and_noise(path, seconds, tone_level, noise_level):
    noise = random.Random(11)
    samples = []
    for frame in range(int(seconds * RATE)):
        value = tone_level * math.sin(2 * math.pi * TONE_HZ * frame / RATE)
        for _ in range(2):
            sample = value + noise_level * noise.uniform(-1, 1)
            samples.append(max(-32768, min(32767, int(round(sample * 32768)))))
    write_wav(path, 2, RATE, samples)


def speech_copies(folder):
    """The same phrase of espeak-ng, softly limited to a peak-to-loudness
    ratio that -1 dBTP leaves room for at -16 LUFS: loud (about -10 LUFS)
    and quiet (30 dB lower)."""
    spoken = os.path.join(folder, "spoken.wav")
    subprocess.run(["espeak-ng", "-s", "160", "-w", spoken,
                    "Learners slow a phrase down to hear it, then speed it up again."], check=True)
    with wave.open(spoken) as source:
        rate = source.getframerate()
        samples = array.array("h", source.readframes(source.getnframes()))
    peak = max(abs(sample) for sample in samples)
    limited = [math.tanh(3 * sample / peak) / math.tanh(3) * 0.9 for sample in samples]
    copies = {}
    for name, factor in (("loud", 1.0), ("quiet", 10 ** (-30 / 20))):
        copies[name] = os.path.join(folder, f"speech-{name}.wav")
        write_wav(copies[name], 1, rate, [int(round(value * factor * 32767)) for value in limited])
    return copies


def offline_stretch(folder, source, tempo):
    """The segment and its mirrored last frames, stretched by soundstretch."""
    frames = read_frames(source)[SEGMENT_START:SEGMENT_START + SEGMENT_FRAMES]
    extended = os.path.join(folder, "segment-mirrored.wav")
    with wave.open(extended, "wb") as output:
        output.setnchannels(2)
        output.setsampwidth(2)
        output.setframerate(RATE)
        output.writeframes(b"".join(frames + frames[-MIRROR_FRAMES:][::-1]))
    stretched = os.path.join(folder, f"offline-{tempo}.wav")
    subprocess.run(["soundstretch", extended, stretched, f"-tempo={round((tempo - 1) * 100)}"],
                   check=True, capture_output=True)
    return stretched


def Recording(path):
    return harness.Recording(SOUND_SERVER, SERVER_DIR, path)


def environment():
    return harness.route_environment(ROUTE, SERVER_DIR)


class Run:
    def __init__(self, arguments, timeout=30):
        started = time.monotonic()
        process = subprocess.run([PLAYER, *arguments], capture_output=True, env=environment(),
                                 timeout=timeout)
        self.seconds = time.monotonic() - started
        self.status = process.returncode
        self.stderr = process.stderr.decode(errors="replace")


def serve(commands, options=()):
    """Plays `commands` (objects) through --serve; its events."""
    process = subprocess.run([PLAYER, *options, "--serve"], env=environment(), capture_output=True,
                             timeout=60,
                             input="".join(json.dumps(command) + "\n" for command in commands).encode())
    assert process.returncode == 0, process.stderr
    return [json.loads(line) for line in process.stdout.decode().splitlines()]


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
        check = subprocess.run([EFFECTS_CHECK, *arguments], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)
        return json.loads(check.stdout)

    def check_stretch(self, recording, tempo):
        found = self.measure("stretch", recording.path, self.offline[tempo])
        expected = round(SEGMENT_FRAMES / tempo)
        self.assertLessEqual(abs(found["frames"] - expected), EDGE_TOLERANCE_FRAMES, found)
        self.assertLess(abs(found["frequency"] / TONE_HZ - 1), 0.005, found)
        self.assertGreater(found["head_correlation"], 0.95, found)
        self.assertGreater(found["tail_correlation"], 0.95, found)

    def check_exact(self, recording, file, start_frame, frames):
        check = subprocess.run([SEGMENT_CHECK, file, str(start_frame), str(frames), recording.path],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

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
                self.assertLessEqual(found["true_peak"], -1.0 + 0.1, found)
                loudness[name] = found["loudness"]
                self.assertLess(abs(found["loudness"] - TARGET_LUFS), 0.5, found)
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
