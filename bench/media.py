#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Makes the benchmark's media and the reference decodes they are judged by.

Every file carries stereo white noise from a seeded generator: no stretch of
it repeats, so a few thousand frames of a recording locate themselves in the
reference by cross-correlation at exactly one offset.

    media.py DIR

writes into DIR the files of CASES below, one reference per case
(CASE.ref.npy: int16 frames x 2 at 44,100 Hz, decoded by ffmpeg, cut to the
segment with one second either side) and media.json describing them. Files
that exist already are kept, so a second run costs nothing.
"""

import json
import os
import subprocess
import sys
import wave

import numpy as np

RATE = 44100
AMPLITUDE = 0.25
CHUNK_SECONDS = 10
# Seconds of reference kept on either side of a segment.
MARGIN_SECONDS = 1
MEDIA_VERSION = 3

# name, source seconds, source rate, how to make it, segment start and end in
# seconds (None: the whole file).
CASES = [
    ("mp3-cbr", 60, RATE, "mp3-cbr", 2, 8),
    ("mp3-vbr-xing", 60, RATE, "mp3-vbr", 2, 8),
    ("mp3-vbr-bare", 60, RATE, "mp3-vbr-bare", 2, 8),
    ("ogg-vorbis", 60, RATE, "ogg", 2, 8),
    ("flac", 60, RATE, "flac", 2, 8),
    ("wav-48k", 60, 48000, "wav", 2, 8),
    ("hour-mp3-cbr", 3600, RATE, "mp3-cbr", 1800, 1806),
    ("hour-mp3-vbr", 3600, RATE, "mp3-vbr", 1800, 1806),
    ("short-3s", 3, RATE, "mp3-cbr", None, None),
    ("wav-6s", 6, RATE, "wav", None, None),
]

# The caller's phrase: one second of the 60-second CBR file, from 1 s to 2 s,
# and the same second decoded (ffmpeg) into a WAV for the players that play
# nothing else.
PHRASE_CASE = "mp3-cbr"
PHRASE_START_SECONDS = 1
PHRASE_WAV = "phrase-1s.wav"

EXTENSIONS = {"mp3-cbr": "mp3", "mp3-vbr": "mp3", "mp3-vbr-bare": "mp3",
              "ogg": "ogg", "flac": "flac", "wav": "wav"}


def noise_chunks(seconds, rate, seed):
    """Yields the noise as int16 frames x 2, CHUNK_SECONDS at a time."""
    generator = np.random.default_rng(seed)
    left = seconds * rate
    while left > 0:
        count = min(left, CHUNK_SECONDS * rate)
        yield (generator.uniform(-AMPLITUDE, AMPLITUDE, (count, 2)) * 32767).astype("<i2")
        left -= count


def write_wav(path, seconds, rate, seed):
    with wave.open(path, "wb") as output:
        output.setnchannels(2)
        output.setsampwidth(2)
        output.setframerate(rate)
        for chunk in noise_chunks(seconds, rate, seed):
            output.writeframes(chunk.tobytes())


def pipe_noise(command, seconds, rate, seed):
    process = subprocess.Popen(command, stdin=subprocess.PIPE)
    for chunk in noise_chunks(seconds, rate, seed):
        process.stdin.write(chunk.tobytes())
    process.stdin.close()
    if process.wait() != 0:
        sys.exit(f"media: {command[0]} failed")


LAME_RAW = ["lame", "--quiet", "-r", "-s", "44.1", "--bitwidth", "16", "--signed",
            "--little-endian", "-m", "j"]


def encode_mp3(path, seconds, seed, options):
    pipe_noise(LAME_RAW + options + ["-", path], seconds, RATE, seed)


def mpeg1_layer3_frame_length(header):
    bitrates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    rates = [44100, 48000, 32000]
    if header[0] != 0xFF or (header[1] & 0xFE) != 0xFA:
        sys.exit("media: the first frame is not MPEG-1 layer III")
    bitrate = bitrates[header[2] >> 4] * 1000
    rate = rates[(header[2] >> 2) & 3]
    padding = (header[2] >> 1) & 1
    return 144 * bitrate // rate + padding


def strip_info_frame(source, target):
    """Copies an MP3 without its first frame, the Xing/Info frame LAME writes."""
    data = open(source, "rb").read()
    length = mpeg1_layer3_frame_length(data[:4])
    if data[36:40] not in (b"Xing", b"Info"):
        sys.exit(f"media: {source} has no Xing/Info frame to strip")
    with open(target, "wb") as output:
        output.write(data[length:])


def make(directory, name, seconds, rate, kind):
    seed = {60: 1, 3600: 2, 3: 3, 6: 4}[seconds] + (10 if rate != RATE else 0)
    path = os.path.join(directory, f"{name}.{EXTENSIONS[kind]}")
    if os.path.exists(path):
        return path
    partial = path + ".part"
    if kind == "mp3-cbr":
        encode_mp3(partial, seconds, seed, ["-b", "128", "--cbr"])
    elif kind == "mp3-vbr":
        encode_mp3(partial, seconds, seed, ["-V", "4"])
    elif kind == "mp3-vbr-bare":
        with_header = os.path.join(directory, "mp3-vbr-xing.mp3")
        strip_info_frame(with_header, partial)
    elif kind == "wav":
        write_wav(partial, seconds, rate, seed)
    else:
        source = os.path.join(directory, f"source-{seconds}.wav")
        if not os.path.exists(source):
            write_wav(source, seconds, rate, seed)
        codec = {"ogg": ["-c:a", "libvorbis", "-q:a", "5", "-f", "ogg"],
                 "flac": ["-c:a", "flac", "-f", "flac"]}[kind]
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source]
                       + codec + [partial], check=True)
    os.replace(partial, path)
    return path


def reference_decode(path, rate):
    """The file decoded by ffmpeg as s16 stereo at 44,100 Hz (soxr when resampled)."""
    resample = [] if rate == RATE else ["-af", "aresample=44100:resampler=soxr:precision=28"]
    command = ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path] + resample + [
        "-f", "s16le", "-ac", "2", "-ar", str(RATE), "-"]
    return subprocess.Popen(command, stdout=subprocess.PIPE)


def make_reference(directory, name, path, rate, start, end):
    """Keeps the decode from MARGIN_SECONDS before START to MARGIN_SECONDS after END."""
    reference = os.path.join(directory, f"{name}.ref.npy")
    meta = os.path.join(directory, f"{name}.ref.json")
    if os.path.exists(reference) and os.path.exists(meta):
        return json.load(open(meta))
    keep_from = 0 if start is None else (start - MARGIN_SECONDS) * RATE
    keep_to = None if end is None else (end + MARGIN_SECONDS) * RATE
    process = reference_decode(path, rate)
    kept, position = [], 0
    while True:
        block = process.stdout.read(1 << 22)
        if not block:
            break
        frames = np.frombuffer(block, dtype="<i2").reshape(-1, 2)
        low, high = position, position + len(frames)
        a, b = max(keep_from, low), high if keep_to is None else min(keep_to, high)
        if a < b:
            kept.append(frames[a - low:b - low])
        position = high
    if process.wait() != 0:
        sys.exit(f"media: ffmpeg cannot decode {path}")
    np.save(reference, np.concatenate(kept))
    description = {"base_frame": keep_from, "total_frames": position}
    json.dump(description, open(meta, "w"))
    return description


def write_phrase(directory, cases):
    """The phrase's second of the reference decode, as a 16-bit WAV at 44,100 Hz."""
    path = os.path.join(directory, PHRASE_WAV)
    if os.path.exists(path):
        return path
    case = next(c for c in cases if c["name"] == PHRASE_CASE)
    reference = np.load(case["reference"])
    first = PHRASE_START_SECONDS * RATE - case["reference_base_frame"]
    frames = reference[first:first + RATE]
    with wave.open(path + ".part", "wb") as output:
        output.setnchannels(2)
        output.setsampwidth(2)
        output.setframerate(RATE)
        output.writeframes(frames.astype("<i2").tobytes())
    os.replace(path + ".part", path)
    return path


def main():
    directory = os.path.abspath(sys.argv[1])
    os.makedirs(directory, exist_ok=True)
    stamp = os.path.join(directory, "version")
    if not os.path.exists(stamp) or open(stamp).read().strip() != str(MEDIA_VERSION):
        for entry in os.listdir(directory):
            os.remove(os.path.join(directory, entry))
        open(stamp, "w").write(f"{MEDIA_VERSION}\n")
    cases = []
    for name, seconds, rate, kind, start, end in CASES:
        path = make(directory, name, seconds, rate, kind)
        reference = make_reference(directory, name, path, rate, start, end)
        total = reference["total_frames"]
        cases.append({
            "name": name, "path": path, "rate": rate, "seconds": seconds,
            "start": start, "end": end,
            "expected_start_frame": 0 if start is None else start * RATE,
            "expected_frames": total if start is None else (end - start) * RATE,
            "reference": os.path.join(directory, f"{name}.ref.npy"),
            "reference_base_frame": reference["base_frame"],
            "reference_total_frames": total,
        })
        print(f"media: {name}: {path}", file=sys.stderr)
    json.dump(cases, open(os.path.join(directory, "media.json"), "w"), indent=1)
    print(f"media: phrase: {write_phrase(directory, cases)}", file=sys.stderr)


if __name__ == "__main__":
    main()
