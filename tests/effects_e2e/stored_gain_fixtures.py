#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Files that state their ReplayGain in each kind of tag, made from one WAV
by Debian's encoders (lame, flac and metaflac, oggenc, opusenc, ffmpeg) and
tagged by those tools or, where Debian has no tagger, by the few bytes
written here: ID3v2 TXXX and RVA2 frames, the LAME extension's gain fields
and MP4's freeform items.

Usage as a script: stored_gain_fixtures.py FOLDER (prints the files made)."""

import os
import struct
import subprocess
import sys

# dB and linear peaks every tagged file states, unless a fixture says else.
TRACK_GAIN, ALBUM_GAIN, PEAK = -6.0, -12.0, 0.5


def run(*command):
    subprocess.run(command, check=True, capture_output=True)


def syncsafe(value):
    return bytes([(value >> 21) & 0x7F, (value >> 14) & 0x7F, (value >> 7) & 0x7F, value & 0x7F])


def id3_frame(version, name, body):
    size = syncsafe(len(body)) if version == 4 else struct.pack(">I", len(body))
    return name.encode() + size + b"\0\0" + body


def txxx(version, key, value, utf16=False):
    if utf16:
        text = b"\xff\xfe" + key.encode("utf-16-le") + b"\0\0" + b"\xff\xfe" + value.encode("utf-16-le")
        return id3_frame(version, "TXXX", b"\x01" + text)
    return id3_frame(version, "TXXX", b"\x00" + key.encode() + b"\0" + value.encode())


def rva2(identification, decibels, peak):
    master = struct.pack(">BhB", 1, round(decibels * 512), 16) + struct.pack(">H", round(peak * 32768))
    return id3_frame(4, "RVA2", identification.encode() + b"\0" + master)


def id3_tag(version, frames):
    body = b"".join(frames) + bytes(256)  # padding
    return b"ID3" + bytes([version, 0, 0]) + syncsafe(len(body)) + body


def picture(version, size):
    """An APIC frame of `size` bytes, which the reader must skip unread."""
    return id3_frame(version, "APIC", b"\x00image/jpeg\x00\x03\x00" + os.urandom(size))


def set_lame_gains(path, track, album, peak):
    """Writes the radio (track) and audiophile (album) gains and the peak
    into the LAME extension of the file's first frame."""
    data = bytearray(open(path, "rb").read())
    tag = max(data.find(b"Xing", 0, 4096), data.find(b"Info", 0, 4096))
    assert tag > 0, "no Xing or Info tag"
    flags = struct.unpack(">I", data[tag + 4:tag + 8])[0]
    lame = tag + 8 + sum(size for bit, size in ((1, 4), (2, 4), (4, 100), (8, 4)) if flags & bit)
    assert data[lame:lame + 4] == b"LAME", data[lame:lame + 9]

    def field(name, decibels):
        tenths = round(abs(decibels) * 10)
        return (name << 13) | (3 << 10) | ((1 << 9) if decibels < 0 else 0) | tenths

    struct.pack_into(">IHH", data, lame + 11, round(peak * 2 ** 23), field(1, track), field(2, album))
    open(path, "wb").write(bytes(data))


def box(name, payload):
    return struct.pack(">I", 8 + len(payload)) + name.encode() + payload


def freeform(key, value):
    return box("----", box("mean", b"\0\0\0\0com.apple.iTunes") + box("name", b"\0\0\0\0" + key.encode())
               + box("data", struct.pack(">II", 1, 0) + value.encode()))


def add_mp4_items(path, items):
    """Appends `items` to moov/udta/meta/ilst (made where missing) of a file
    whose moov comes after its media data, so that no chunk offset moves."""
    data = bytearray(open(path, "rb").read())

    def children(start, end):
        at = start
        while at + 8 <= end:
            size, name = struct.unpack(">I4s", data[at:at + 8])
            yield name.decode("latin-1"), at, at + size
            at += size

    top = {name: (start, end) for name, start, end in children(0, len(data))}
    moov_start, moov_end = top["moov"]
    assert moov_start > top["mdat"][0], "moov must follow mdat"
    path_boxes = [(moov_start, moov_end)]
    for name, skip in (("udta", 0), ("meta", 4), ("ilst", 0)):
        parent_start, parent_end = path_boxes[-1]
        first = parent_start + 8 + (4 if name == "ilst" else 0)
        found = [(s, e) for n, s, e in children(first, parent_end) if n == name]
        if not found:
            raise RuntimeError(f"no {name} box")
        path_boxes.append(found[0])
    inserted = b"".join(items)
    ilst_end = path_boxes[-1][1]
    data[ilst_end:ilst_end] = inserted
    for start, _ in path_boxes:
        size = struct.unpack(">I", data[start:start + 4])[0]
        struct.pack_into(">I", data, start, size + len(inserted))
    open(path, "wb").write(bytes(data))


def replaygain_fields(track=TRACK_GAIN, album=ALBUM_GAIN, peak=PEAK):
    return {"REPLAYGAIN_TRACK_GAIN": f"{track:+.2f} dB", "REPLAYGAIN_TRACK_PEAK": f"{peak:.6f}",
            "REPLAYGAIN_ALBUM_GAIN": f"{album:+.2f} dB", "REPLAYGAIN_ALBUM_PEAK": f"{peak:.6f}"}


def make_all(folder, wav):
    """Each kind of tag stating TRACK_GAIN, ALBUM_GAIN and PEAK: {name: path}."""
    files = {}
    fields = replaygain_fields()

    lame = os.path.join(folder, "lame.mp3")
    run("lame", "--quiet", "-b", "128", wav, lame)
    set_lame_gains(lame, TRACK_GAIN, ALBUM_GAIN, PEAK)
    files["mp3-lame"] = lame

    # ID3v2.3 TXXX (one in UTF-16) after a 1-MB picture, before an MP3
    # whose LAME extension states other gains: the tags win.
    other = os.path.join(folder, "lame-other.mp3")
    run("lame", "--quiet", "-b", "128", wav, other)
    set_lame_gains(other, 3.0, 3.0, 1.0)
    frames = [picture(3, 1 << 20)] + [txxx(3, key.lower() if "ALBUM" in key else key, value,
                                           utf16=key.endswith("TRACK_GAIN"))
                                      for key, value in fields.items()]
    files["mp3-id3-txxx"] = os.path.join(folder, "txxx.mp3")
    with open(files["mp3-id3-txxx"], "wb") as output:
        output.write(id3_tag(3, frames) + open(other, "rb").read())

    plain = os.path.join(folder, "plain.mp3")
    run("lame", "--quiet", "-t", "-b", "128", wav, plain)
    files["mp3-id3-rva2"] = os.path.join(folder, "rva2.mp3")
    with open(files["mp3-id3-rva2"], "wb") as output:
        frames = [picture(4, 4096), rva2("track", TRACK_GAIN, PEAK), rva2("album", ALBUM_GAIN, PEAK)]
        output.write(id3_tag(4, frames) + open(plain, "rb").read())

    files["flac"] = os.path.join(folder, "tagged.flac")
    run("flac", "--silent", "-f", "-o", files["flac"], wav)
    run("metaflac", *[f"--set-tag={key}={value}" for key, value in fields.items()], files["flac"])

    files["vorbis"] = os.path.join(folder, "tagged.ogg")
    run("oggenc", "--quiet", *[arg for key, value in fields.items() for arg in ("-c", f"{key}={value}")],
        "-o", files["vorbis"], wav)

    # R128 gains: Q7.8 dB relative to -23 LUFS, 5 dB below ReplayGain's.
    files["opus"] = os.path.join(folder, "tagged.opus")
    run("opusenc", "--quiet", "--comment", f"R128_TRACK_GAIN={round((TRACK_GAIN - 5) * 256)}",
        "--comment", f"R128_ALBUM_GAIN={round((ALBUM_GAIN - 5) * 256)}", wav, files["opus"])

    files["mp4"] = os.path.join(folder, "tagged.m4a")
    run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-c:a", "aac", "-b:a", "128k",
        files["mp4"])
    add_mp4_items(files["mp4"], [freeform(key.lower(), value) for key, value in fields.items()])
    return files


if __name__ == "__main__":
    import wave
    import math
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    wav = os.path.join(folder, "tone.wav")
    with wave.open(wav, "wb") as output:
        output.setnchannels(2)
        output.setsampwidth(2)
        output.setframerate(44100)
        output.writeframes(b"".join(struct.pack("<hh", *(2 * [round(0.5 * 32767 * math.sin(2 * math.pi * 440 * i / 44100))]))
                                    for i in range(44100)))
    for name, path in make_all(folder, wav).items():
        print(name, path)
