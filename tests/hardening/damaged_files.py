#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Damaged and hostile files through the real player and a private sound
server: each is refused with exit 1 and its one line, or plays what decodes
and exits 0 with a lifetime that matches the sound that is really there
(never the length a damaged header claims); none crashes or hangs.

    damaged_files.py PLAYER MAKE_FIXTURE
"""
import os
import random
import re
import struct
import subprocess

import harness

SECONDS = 1.0          # length of the intact fixtures
START_UP = 0.15        # the usual start-up and drain beyond the sound
SLACK = 1.2            # the most a play may take beyond its sound
BOUND = 15.0           # no case may run longer than this

NO_AUDIO = "'{path}' holds no audio that can be decoded"
NOT_DECODABLE = "(" + NO_AUDIO + "|cannot decode '{path}': [^\n]*)"
FOREIGN = "'{path}' is {format}, which this player cannot play"


def foreign(format):
    """Refused by what the file is, with exit 1."""
    return Fail(FOREIGN.replace("{format}", re.escape(format)))


class Fail:
    """Refused: exit 1 and the line `pattern` ({path} is the file's path)."""

    def __init__(self, pattern):
        self.pattern = pattern


class Play:
    """Plays `seconds` of sound (give or take start-up) and exits 0; with
    `high`, anything from `seconds` to `high` seconds."""

    def __init__(self, seconds, high=None):
        self.seconds = seconds
        self.high = seconds if high is None else high


class PlayOneOf:
    """Plays one of the `choices` of lengths in seconds and exits 0."""

    def __init__(self, *choices):
        self.choices = choices


class Survive:
    """Either refused as undecodable or played, within `seconds`."""

    def __init__(self, seconds):
        self.seconds = seconds


# --- building blocks --------------------------------------------------------

def seeded_bytes(count, seed):
    return random.Random(seed).randbytes(count)


def tones_wav_bytes(rate, channels, seconds):
    frames = int(rate * seconds)
    samples = bytearray()
    for index in range(frames):
        value = int(12000 * ((index * 440 * 2 // rate) % 2 * 2 - 1))  # square wave
        samples += struct.pack("<h", value) * channels
    return bytes(samples)


def wav_header(rate=44100, channels=2, bits=16, data_size=None, riff_size=None,
               fmt_size=16, block_align=None, byte_rate=None):
    block_align = channels * bits // 8 if block_align is None else block_align
    byte_rate = rate * block_align if byte_rate is None else byte_rate
    fmt = struct.pack("<HHIIHH", 1, channels & 0xFFFF, rate, byte_rate & 0xFFFFFFFF,
                      block_align & 0xFFFF, bits)
    riff_size = 4 + 8 + len(fmt) + 8 + (data_size or 0) if riff_size is None else riff_size
    return (b"RIFF" + struct.pack("<I", riff_size & 0xFFFFFFFF) + b"WAVE"
            + b"fmt " + struct.pack("<I", fmt_size) + fmt
            + b"data" + struct.pack("<I", (data_size or 0) & 0xFFFFFFFF))


def wav(data, **header):
    header.setdefault("data_size", len(data))
    return wav_header(**header) + data


def lame(work, name, rate, seconds, *options):
    source = os.path.join(work, f"{name}.source.wav")
    with open(source, "wb") as output:
        output.write(wav(tones_wav_bytes(rate, 2, seconds), rate=rate))
    target = os.path.join(work, f"{name}.mp3")
    subprocess.run(["lame", "--quiet", "-b", "128", *options, source, target], check=True)
    with open(target, "rb") as mp3:
        return mp3.read()


def synchsafe(value):
    return bytes(((value >> 21) & 0x7F, (value >> 14) & 0x7F, (value >> 7) & 0x7F, value & 0x7F))


MPEG1_LAYER3_KBPS = (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320)
MPEG1_RATES = (44100, 48000, 32000)


def mpeg1_layer3_frames(data):
    """Offsets and lengths of the MPEG-1 Layer III frames from the start of `data`."""
    frames = []
    offset = 0
    while offset + 4 <= len(data):
        header = int.from_bytes(data[offset:offset + 4], "big")
        if header >> 21 != 0x7FF or (header >> 17) & 0xF != 0b1101:
            break
        bitrate = MPEG1_LAYER3_KBPS[(header >> 12) & 0xF] * 1000
        rate = MPEG1_RATES[(header >> 10) & 0x3]
        length = 144 * bitrate // rate + ((header >> 9) & 1)
        frames.append((offset, length))
        offset += length
    return frames


def xing_fields(data):
    """The offset of the Info/Xing tag's frame count and of the LAME tag."""
    tag = max(data.find(b"Info", 0, 200), data.find(b"Xing", 0, 200))
    flags = int.from_bytes(data[tag + 4:tag + 8], "big")
    offset = tag + 8
    frames_at = offset if flags & 1 else None
    offset += 4 * bool(flags & 1) + 4 * bool(flags & 2) + 100 * bool(flags & 4) + 4 * bool(flags & 8)
    return frames_at, offset if data[offset:offset + 4] == b"LAME" else None


def container(work, name, mp3):
    """`mp3` (bytes) copied by ffmpeg into the container its name's extension names."""
    source = os.path.join(work, f"{name}.source.mp3")
    with open(source, "wb") as output:
        output.write(mp3)
    target = os.path.join(work, f"{name}.container")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", source, "-c:a", "copy",
                    "-f", name.rsplit(".", 1)[1].replace("mkv", "matroska"), target], check=True)
    with open(target, "rb") as result:
        return result.read()


def patched(data, offset, replacement):
    return data[:offset] + replacement + data[offset + len(replacement):]


def flipped(data, offset):
    return patched(data, offset, bytes((data[offset] ^ 0x5A,)))


# --- the cases --------------------------------------------------------------

def cases(work, make_fixture):
    def fixture(kind, rate=44100, channels=2, seconds=SECONDS):
        path = os.path.join(work, f"intact-{kind}-{rate}-{channels}-{seconds}")
        harness.make_fixture(make_fixture, path, kind, rate, channels, seconds)
        with open(path, "rb") as intact:
            return intact.read()

    mp3 = lame(work, "intact", 44100, SECONDS)
    mp3_plain = lame(work, "plain", 44100, SECONDS, "-t")
    mp3_low_rate = lame(work, "low-rate", 22050, SECONDS, "-t")
    mp3_tiny = lame(work, "tiny", 44100, 0.03)
    frames = mpeg1_layer3_frames(mp3_plain)
    middle_offset, middle_length = frames[len(frames) // 2]
    xing_frames_at, _ = xing_fields(mp3)
    _, lame_tag_at = xing_fields(mp3_tiny)
    flac = fixture("flac")
    ogg = fixture("ogg")
    long_ogg = fixture("ogg", seconds=3 * SECONDS)
    aiff = fixture("aiff")
    pcm = tones_wav_bytes(44100, 2, SECONDS)
    id3v2_tag = (b"ID3\x03\x00\x00" + synchsafe(10 + 10 + 64)
                 + b"TIT2" + struct.pack(">I", 11) + b"\x00\x00" + b"\x00Only tags"
                 + bytes(64 + 10 - 11))
    id3v1_tag = b"TAG" + b"Only tags".ljust(30, b"\0") + bytes(125 - 30)
    comm = aiff.find(b"COMM")
    streaminfo_md5 = 4 + 4 + 18
    streaminfo_total = 4 + 4 + 13  # its low 36 bits end the 18 bytes before the MD5

    return [
        ("empty file", "empty.mp3", b"", Fail(NO_AUDIO)),
        ("random bytes named .mp3", "random.mp3", seeded_bytes(65536, 1), Survive(SECONDS + SLACK)),
        ("random bytes named .wav", "random.wav", seeded_bytes(65536, 2), Survive(SECONDS + SLACK)),
        ("a line of text named .wav", "text.wav", b"this is not a sound\n", Fail(NOT_DECODABLE)),
        ("MP3 cut in the middle of a frame", "cut.mp3", mp3_plain[:middle_offset + middle_length // 2],
         Play(SECONDS / 2)),
        ("MP3 whose ID3v2 tag claims 256 MiB", "huge-id3.mp3",
         b"ID3\x04\x00\x00" + synchsafe(0x0FFFFFFF) + mp3, Survive(SECONDS + SLACK)),
        ("MP3 whose Info tag claims 2^31 frames", "huge-xing.mp3",
         patched(mp3, xing_frames_at, struct.pack(">I", 0x7FFFFFFF)), Play(SECONDS)),
        ("MP3 whose LAME tag trims more than it holds", "overtrimmed.mp3",
         patched(mp3_tiny, lame_tag_at + 21, b"\xff\xff\xff"), Survive(SLACK)),
        # Either part ends the sound at the change or both play; silence in place of the second is wrong.
        ("MP3 that changes its sample rate midway", "rate-change.mp3", mp3_plain + mp3_low_rate,
         PlayOneOf(SECONDS, 2 * SECONDS)),
        ("MP3 followed by garbage", "garbage-after.mp3", mp3 + seeded_bytes(65536, 3),
         Survive(SECONDS + SLACK + 0.5)),
        ("only ID3v2 and ID3v1 tags", "tags-only.mp3", id3v2_tag + id3v1_tag, Fail(NOT_DECODABLE)),
        ("one MPEG header then zeros", "header-zeros.mp3", mp3_plain[:4] + bytes(16384),
         Survive(SLACK)),
        ("WAV header claiming 4 GiB of data", "huge-data.wav",
         wav_header(data_size=0xFFFFFFFF, riff_size=0xFFFFFFFF) + pcm, Play(SECONDS)),
        ("WAV with a zero-length data chunk", "no-data.wav", wav(b""), Fail(NO_AUDIO)),
        ("WAV claiming 65535 channels", "channels.wav",
         wav(seeded_bytes(65536, 4), channels=65535), Fail(NOT_DECODABLE)),
        ("WAV claiming 0 Hz", "zero-rate.wav", wav(pcm, rate=0), Fail(NOT_DECODABLE)),
        ("WAV whose fmt chunk claims 4 GiB", "huge-fmt.wav", wav(pcm, fmt_size=0xFFFFFFF0),
         Fail(NOT_DECODABLE)),
        ("WAV cut inside a frame", "odd.wav", wav(pcm)[:44 + len(pcm) // 2 + 3], Play(SECONDS / 2)),
        ("WAV followed by garbage", "garbage-after.wav", wav(pcm) + seeded_bytes(65536, 5), Play(SECONDS)),
        ("AIFF claiming 2^32 - 1 frames", "huge-frames.aiff",
         patched(aiff, comm + 10, b"\xff\xff\xff\xff"), Survive(SECONDS + SLACK)),
        ("FLAC with a wrong MD5 in STREAMINFO", "md5.flac", flipped(flac, streaminfo_md5), Play(SECONDS)),
        ("FLAC with a wrong frame checksum", "crc.flac", flipped(flac, len(flac) // 2),
         Survive(SECONDS + SLACK)),
        ("FLAC claiming 2^36 samples", "huge-total.flac",
         patched(flac, streaminfo_total, bytes((flac[streaminfo_total] | 0x0F,)) + b"\xff" * 4),
         Play(SECONDS)),
        ("FLAC cut in half", "cut.flac", flac[:len(flac) // 2], Survive(SECONDS + SLACK)),
        ("Ogg Vorbis cut in half", "cut.ogg", long_ogg[:len(long_ogg) // 2], Play(SECONDS, 2 * SECONDS)),
        ("Ogg Vorbis cut inside its headers", "headers.ogg", ogg[:120], Fail(NOT_DECODABLE)),
        # The page is skipped, as oggdec skips it; in the short file only its last page is left,
        # from which oggdec decodes nothing.
        ("Ogg Vorbis with a damaged page", "damaged-page.ogg", flipped(long_ogg, len(long_ogg) // 2),
         Play(2 * SECONDS, 3 * SECONDS)),
        ("Ogg Vorbis of one second with a damaged page", "damaged-short.ogg", flipped(ogg, len(ogg) // 2),
         Fail(NO_AUDIO)),
        ("FLAC damaged from the middle into the last quarter", "damaged-tail.flac",
         flac[:len(flac) * 45 // 100] + seeded_bytes(len(flac) * 30 // 100, 6)
         + flac[len(flac) * 75 // 100:], Play(SECONDS)),
        ("MP3 inside Matroska", "mp3.mkv", container(work, "mp3.mkv", mp3),
         foreign("a Matroska or WebM file")),
        ("MP3 inside MP4", "mp3.m4a", container(work, "mp3.mp4", mp3), foreign("an MP4 file of MP3 audio")),
        ("MP3 inside AVI", "mp3.avi", container(work, "mp3.avi", mp3), foreign("an AVI file")),
        ("a PNG image named .mp3", "picture.mp3", b"\x89PNG\r\n\x1a\n" + seeded_bytes(4096, 7),
         foreign("a PNG image")),
    ]


def check_case(checks, name, path, expectation, outcome):
    if outcome.killed_by is not None or outcome.timed_out:
        checks.expect(False, name, f"must end on its own, got {outcome.describe()}")
        return
    if isinstance(expectation, Fail):
        checks.failure_line(name, outcome, expectation.pattern.format(path=re.escape(path)))
    elif isinstance(expectation, Play):
        checks.played(name, outcome, expectation.seconds - 0.1, expectation.high + SLACK)
    elif isinstance(expectation, PlayOneOf):
        near = min(expectation.choices, key=lambda seconds: abs(outcome.seconds - START_UP - seconds))
        checks.played(name, outcome, near - 0.1, near + 0.5)
    else:
        refused = re.fullmatch(re.escape(harness.TITLE) + NOT_DECODABLE.format(path=re.escape(path)) + r"\.\n",
                               outcome.stderr)
        ok = ((outcome.status == 0 and outcome.stderr == "") or (outcome.status == 1 and refused)) \
            and outcome.seconds <= expectation.seconds
        checks.expect(ok, name, f"expected a refusal or a play within {expectation.seconds:.2f} s, "
                      f"got {outcome.describe()}")


def main():
    player, make_fixture = harness.arguments("PLAYER MAKE_FIXTURE", 2)
    work = harness.work_directory("veskar-damaged-files")
    checks = harness.Checks("damaged files")
    with harness.SoundServer(os.path.join(work, "server")) as server:
        for name, file_name, content, expectation in cases(work, make_fixture):
            path = os.path.join(work, file_name)
            with open(path, "wb") as output:
                output.write(content)
            outcome = harness.run([player, path], server.env(), BOUND)
            print(f"{name}: {outcome.describe()}", flush=True)
            check_case(checks, name, path, expectation, outcome)
    checks.finish()


if __name__ == "__main__":
    main()
