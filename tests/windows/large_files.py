# SPDX-License-Identifier: GPL-2.0-or-later
"""Files of gigabytes made at test time.

An MP3: the audio frames of a CBR MP3 whose frames are all of one size
(48 kHz at 128 kbit/s: 384 bytes, no padding), repeated until the file holds
the size asked. Every frame is a real one (zeros between frames would be
damage, where the stream ends), so the file takes its size: make it in
memory (/dev/shm) or on disk and delete it soon.

An RF64 WAV: silence, left as a hole of the sparse file (it takes no room),
then noise beyond the size asked: a read at a wrong offset finds silence."""

import os
import struct

MP3_RATE = 48000
SAMPLES_PER_FRAME = 1152
FRAME_BYTES = 144 * 128000 // MP3_RATE
# A copy holds a multiple of these frames, so that it lasts a whole number
# of frames at 44.1 kHz too (5 x 1152 at 48 kHz are 5292 at 44.1 kHz): a
# position in any copy is resampled as the same one in another.
FRAMES_PER_UNIT = 5
# Copies per write: tens of megabytes at once.
COPIES_PER_WRITE = 64
WAV_RATE = 44100
WAV_FRAME_BYTES = 4
WAV_HEADER_BYTES = 80


def mp3_frames(source):
    """The audio frames of `source`, its ID3v2 tag and Info frame removed."""
    with open(source, "rb") as mp3:
        data = mp3.read()
    if data[:3] == b"ID3":
        data = data[10 + (data[6] << 21 | data[7] << 14 | data[8] << 7 | data[9]):]
    if data[36:40] in (b"Info", b"Xing"):
        data = data[FRAME_BYTES:]
    if len(data) % FRAME_BYTES or any(data[offset:offset + 2] != b"\xff\xfb"
                                      for offset in range(0, len(data), FRAME_BYTES)):
        raise ValueError(f"{source} is not a 48-kHz 128-kbit/s CBR MP3 without padding")
    return data[:len(data) // (FRAME_BYTES * FRAMES_PER_UNIT) * FRAME_BYTES * FRAMES_PER_UNIT]


def mp3_copy_samples(source):
    """The samples (at 48 kHz) of one copy of the frames of `source`."""
    return len(mp3_frames(source)) // FRAME_BYTES * SAMPLES_PER_FRAME


def make_mp3(path, source, size):
    """Writes `path`, at least `size` bytes of the frames of `source` over
    and over; returns the stream's length in samples (at 48 kHz)."""
    frames = mp3_frames(source)
    block = frames * COPIES_PER_WRITE
    written = 0
    with open(path, "wb") as mp3:
        while written < size:
            if size - written < len(block):
                block = frames * -(-(size - written) // len(frames))
            mp3.write(block)
            written += len(block)
    return written // FRAME_BYTES * SAMPLES_PER_FRAME


def make_wav(path, size, seconds):
    """Writes `path`: 16-bit stereo RF64 at 44.1 kHz, silence (a hole) and
    then `seconds` of noise from a whole second at or beyond byte `size`;
    returns the noise's first frame."""
    silence = -(-(size - WAV_HEADER_BYTES) // (WAV_FRAME_BYTES * WAV_RATE)) * WAV_RATE
    noise = os.urandom(seconds * WAV_RATE * WAV_FRAME_BYTES)
    data = silence * WAV_FRAME_BYTES + len(noise)
    frames = data // WAV_FRAME_BYTES
    header = struct.pack("<4sI4s4sIQQQI4sIHHIIHH4sI", b"RF64", 0xFFFFFFFF, b"WAVE",
                         b"ds64", 28, WAV_HEADER_BYTES - 8 + data, data, frames, 0,
                         b"fmt ", 16, 1, 2, WAV_RATE, WAV_RATE * WAV_FRAME_BYTES, WAV_FRAME_BYTES,
                         16, b"data", 0xFFFFFFFF)
    assert len(header) == WAV_HEADER_BYTES
    with open(path, "wb") as wav:
        wav.write(header)
        wav.seek(WAV_HEADER_BYTES + silence * WAV_FRAME_BYTES)
        wav.write(noise)
    return silence
