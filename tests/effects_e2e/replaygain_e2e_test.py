#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""--replaygain through the real binary and a private sound server, on one
route (harness.ROUTES): for every kind of tag that states a gain (ID3v2
TXXX and RVA2, the LAME extension, Vorbis comments in FLAC and Vorbis,
Opus's R128 gains, MP4's freeform items) the level heard is the file's own
changed by the stated track gain, or album gain, within 0.1 dB; a raise
keeps the stated peak below full scale; a file that states nothing plays
bit for bit as without the option.

Usage: replaygain_e2e_test.py ROUTE PLAYER SEGMENT_CHECK SOUND_SERVER SERVER_DIR
"""

import array
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "hardening"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402  (the routes and their environments)
import serve_client  # noqa: E402  (the serve mode's client)
import stored_gain_fixtures as fixtures  # noqa: E402

ROUTE = harness.route_named(sys.argv[1])
PLAYER, SEGMENT_CHECK, SOUND_SERVER, SERVER_DIR = sys.argv[2:6]
RATE = 44100
TONE_LEVEL = 0.5
# What a level may differ from the one expected.
TOLERANCE_DB = 0.1
# The raise's ceiling: 0.1 dB below full scale.
CEILING_DB = -0.1


def write_tone(path, seconds=1.0):
    with wave.open(path, "wb") as output:
        output.setnchannels(2)
        output.setsampwidth(2)
        output.setframerate(RATE)
        frames = (round(TONE_LEVEL * 32767 * math.sin(2 * math.pi * 440 * i / RATE))
                  for i in range(int(seconds * RATE)))
        output.writeframes(b"".join(struct.pack("<hh", value, value) for value in frames))


def environment():
    return harness.route_environment(ROUTE, SERVER_DIR)


def decibels(value):
    return 20 * math.log10(value / 32768)


def serve_recorded(path, plays, options=()):
    """Plays `plays` (play commands, queued at once) through --serve while
    recording; the ended events' frames and the highest sample heard in the
    middle half of each play."""
    commands = [dict(play, id=index) for index, play in enumerate(plays)]
    with harness.Recording(SOUND_SERVER, SERVER_DIR, path) as recording:
        served = serve_client.Served(PLAYER, environment(), commands, options)
    assert served.status == 0, served.stderr
    events = served.events
    ended = [event for event in events if event["event"] == "ended"]
    assert len(ended) == len(plays), events
    samples = recording.samples()
    first = next(index for index, sample in enumerate(samples) if abs(sample) > 64) // 2
    peaks, start = [], first
    for event in ended:
        frames = event["frames"]
        middle = samples[2 * (start + frames // 4):2 * (start + 3 * frames // 4)]
        peaks.append(max(abs(sample) for sample in middle))
        start += frames
    return peaks


class ReplayGainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("lame", "flac", "metaflac", "oggenc", "opusenc", "ffmpeg")
                   if shutil.which(tool) is None]
        if missing:
            raise unittest.SkipTest(f"needs {', '.join(missing)} (scripts/setup installs them)")
        cls.folder = tempfile.mkdtemp(prefix="veskar-replaygain-e2e-")
        cls.tone = os.path.join(cls.folder, "tone.wav")
        write_tone(cls.tone)
        cls.files = fixtures.make_all(cls.folder, cls.tone)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def test_every_kind_of_tag_plays_at_its_track_and_album_gain(self):
        for name, file in self.files.items():
            with self.subTest(name):
                plain, track, album = serve_recorded(self.path(f"{name}.wav"), [
                    {"play": file}, {"play": file, "replaygain": "track"},
                    {"play": file, "replaygain": "album"}])
                self.assertAlmostEqual(decibels(plain), decibels(TONE_LEVEL * 32768), delta=0.5)
                self.assertAlmostEqual(decibels(track) - decibels(plain), fixtures.TRACK_GAIN,
                                       delta=TOLERANCE_DB)
                self.assertAlmostEqual(decibels(album) - decibels(plain), fixtures.ALBUM_GAIN,
                                       delta=TOLERANCE_DB)

    def test_the_command_line_adds_its_gain_and_a_play_can_turn_it_off(self):
        file = self.files["flac"]
        plain, = serve_recorded(self.path("plain.wav"), [{"play": file}])
        # --replaygain=album --gain 3: -12 + 3 dB; a play's "replaygain": false
        # turns it off, the gain kept.
        album, off = serve_recorded(self.path("command-line.wav"), [
            {"play": file}, {"play": file, "replaygain": False}],
            options=["--replaygain=album", "--gain", "3"])
        self.assertAlmostEqual(decibels(album) - decibels(plain), fixtures.ALBUM_GAIN + 3,
                               delta=TOLERANCE_DB)
        self.assertAlmostEqual(decibels(off) - decibels(plain), 3, delta=TOLERANCE_DB)
        with harness.Recording(SOUND_SERVER, SERVER_DIR, self.path("one-shot.wav")) as recording:
            run = subprocess.run([PLAYER, "--replaygain", file], env=environment(),
                                 capture_output=True, timeout=30)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertAlmostEqual(decibels(recording.loudest()) - decibels(plain), fixtures.TRACK_GAIN,
                               delta=TOLERANCE_DB)

    def test_a_raise_keeps_the_stated_peak_below_full_scale(self):
        # +10 dB on a tone at -6 dBFS: the stated peak (0.5) allows 5.9 dB; a
        # file that states no peak is taken to peak at full scale.
        raised = {}
        for name, fields in (("with-peak", fixtures.replaygain_fields(track=10.0)),
                             ("no-peak", {"REPLAYGAIN_TRACK_GAIN": "+10.00 dB"})):
            raised[name] = self.path(f"raised-{name}.flac")
            subprocess.run(["flac", "--silent", "-f", "-o", raised[name], self.tone], check=True)
            subprocess.run(["metaflac", *[f"--set-tag={k}={v}" for k, v in fields.items()],
                            raised[name]], check=True)
        plain, with_peak, no_peak = serve_recorded(self.path("raised.wav"), [
            {"play": self.tone}, {"play": raised["with-peak"]}, {"play": raised["no-peak"]}],
            options=["--replaygain"])
        self.assertAlmostEqual(decibels(with_peak), CEILING_DB, delta=TOLERANCE_DB)
        self.assertAlmostEqual(decibels(no_peak) - decibels(plain), CEILING_DB, delta=TOLERANCE_DB)

    def test_a_file_that_states_nothing_plays_bit_for_bit(self):
        with harness.Recording(SOUND_SERVER, SERVER_DIR, self.path("untagged.wav")) as recording:
            run = subprocess.run([PLAYER, "--replaygain=album", self.tone], env=environment(),
                                 capture_output=True, timeout=30)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        check = harness.check_segment(SEGMENT_CHECK, self.tone, 0, RATE, recording.path)
        self.assertTrue(check.exact, check.report)

    def test_a_bad_mode_is_refused(self):
        run = subprocess.run([PLAYER, "--replaygain=loud", self.tone], env=environment(),
                             capture_output=True, timeout=30)
        self.assertEqual((run.returncode, run.stderr.decode()), (
            2, "Veskar MP3 Player: option '--replaygain' takes track or album, not 'loud'\n"))
        served = serve_client.Served(PLAYER, environment(),
                                     [{"play": "x.wav", "id": 1, "replaygain": "loud"}], timeout=30)
        self.assertEqual(served.events[-1], {
            "event": "error", "id": 1, "status": 2,
            "message": "\"replaygain\" must be \"track\", \"album\", true or false."})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
