# SPDX-License-Identifier: GPL-2.0-or-later
"""The signals the effects' end-to-end tests play, on Linux and under wine,
and the checks of what was recorded: a stretched segment lasts exactly its
frames divided by the tempo, keeps its held tone's pitch and begins and ends
as an offline stretch does; speech comes out at the target loudness."""

import array
import json
import math
import os
import random
import subprocess
import wave

RATE = 44100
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


def measure(test, effects_check, *arguments):
    """effects_check's finding (see tests/tools/effects_check.cpp)."""
    check = subprocess.run([effects_check, *arguments], capture_output=True, text=True)
    test.assertEqual(check.returncode, 0, check.stderr)
    return json.loads(check.stdout)


def check_stretch(test, found, tempo):
    """That effects_check's `stretch` finding is the segment at `tempo`."""
    expected = round(SEGMENT_FRAMES / tempo)
    test.assertLessEqual(abs(found["frames"] - expected), EDGE_TOLERANCE_FRAMES, found)
    test.assertLess(abs(found["frequency"] / TONE_HZ - 1), 0.005, found)
    test.assertGreater(found["head_correlation"], 0.95, found)
    test.assertGreater(found["tail_correlation"], 0.95, found)


def check_normalized(test, found, target=TARGET_LUFS):
    """That effects_check's `level` finding is at `target` LUFS, its true
    peak at most -1 dBTP."""
    test.assertLessEqual(found["true_peak"], -1.0 + 0.1, found)
    test.assertLess(abs(found["loudness"] - target), 0.5, found)
