#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The effects against mpv --speed and sox tempo, on one private PulseAudio
server (each player through its PulseAudio output).

    effects_bench.py --player PATH --make-fixture PATH --effects-check PATH
                     --sound-server PATH --work DIR [--rounds N]

Measures, on the same 2-s segment (2 s to 4 s of a VBR MP3 of tone and
noise) unless said otherwise:
- the length error of the stretched segment at 0.75 and 1.5: the frames
  heard (first to last sample of at least -54 dBFS, effects_check) against
  round(88,200 / tempo);
- first sound: from the spawn until the first frame the sink renders,
  with --tempo 0.75 and without, and for a 6-s phrase (20 s to 26 s of a
  60-s MP3) with --normalize and without; and --normalize on a 10-min
  segment; and --replaygain on that phrase of a copy whose ID3v2 tag states
  a -6 dB track gain after a 3-MB picture, against the same copy without
  the option. All runs of a kind share one recording, spawned at known times,
  so the recorder's own delay cancels in the differences (it is reported
  only as differences, and as "+C" absolute values);
- processor time (user + system, wait4) per second of audio heard, on a
  20-s segment, at 0.75 and plain.
Prints one JSON object.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "hardening"))
import harness  # noqa: E402  (the private servers, their environments and recordings)

RATE = 44100
THRESHOLD = 64


def environment(server_dir):
    """A client's of the PulseAudio server in `server_dir`, ours on its
    native output."""
    return harness.server_environment(server_dir, VESKAR_AUDIO_DEVICE="pulse")


def ticks(seconds):
    return f"{int(round(seconds * 10_000_000)):08d}"


def ours(player, file, start, end, *options):
    return [player, *options, f"{file}={ticks(start)}#{ticks(end)}"]


def mpv(file, start, end, speed=None):
    command = ["mpv", "--no-config", "--really-quiet", "--no-video", "--ao=pulse",
               f"--start={start}", f"--end={end}", file]
    return command + ([f"--speed={speed}"] if speed else [])


def sox(file, start, end, tempo=None):
    command = ["sox", "-q", file, "-t", "pulseaudio", "default", "trim", str(start),
               str(end - start)]
    return command + (["tempo", str(tempo)] if tempo else [])


class Recorder(harness.Recording):
    """A recording of the server's sink that knows when it began."""

    def __enter__(self):
        super().__enter__()
        self.started = time.monotonic()
        return self

    def left(self):
        return self.samples()[0::2]


def run(command, env, stop_after=None):
    """Runs `command` to its end (or SIGTERM after `stop_after` s); returns
    its spawn time and processor seconds."""
    spawned = time.monotonic()
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if stop_after is not None:
        time.sleep(stop_after)
        process.send_signal(signal.SIGTERM)
    _, _, usage = os.wait4(process.pid, 0)
    return spawned, usage.ru_utime + usage.ru_stime


def onsets(samples, count, gap_frames=RATE // 4):
    """The first frame of each of `count` sounds separated by silence."""
    found, last = [], -gap_frames
    for index, sample in enumerate(samples):
        if abs(sample) >= THRESHOLD:
            if index - last >= gap_frames:
                found.append(index)
            last = index
    return found[:count]


def first_sounds(options, env, commands, pause):
    """Each command run `rounds` times, interleaved, in one recording; the
    spawn-to-sound time of each (plus the recorder's constant delay)."""
    path = os.path.join(options.work, "first-sound.wav")
    spawns = []
    with Recorder(options.sound_server, options.server_dir, path) as recorder:
        time.sleep(0.3)
        for _ in range(options.rounds):
            for name, command, stop_after in commands:
                spawned, _ = run(command, env, stop_after)
                spawns.append((name, spawned - recorder.started))
                time.sleep(pause)
    heard = onsets(recorder.left(), len(spawns))
    if len(heard) != len(spawns):
        raise SystemExit(f"found {len(heard)} sounds for {len(spawns)} runs")
    times = {}
    for (name, spawned), onset in zip(spawns, heard):
        times.setdefault(name, []).append(1000 * (onset / RATE - spawned))
    return {name: statistics.median(values) for name, values in times.items()}


def length_error(options, env, name, command, tempo):
    path = os.path.join(options.work, f"length-{name}-{tempo}.wav")
    with Recorder(options.sound_server, options.server_dir, path):
        run(command, env)
    check = subprocess.run([options.effects_check, "stretch", path, path], check=True,
                           capture_output=True, text=True)
    frames = json.loads(check.stdout)["frames"]
    return 1000 * (frames - round(2 * RATE / tempo)) / RATE


def processor_time(env, command, seconds_heard, rounds):
    values = [run(command, env)[1] for _ in range(rounds)]
    return 1000 * statistics.median(values) / seconds_heard


def tagged_copy(source, path):
    """`source` behind an ID3v2.3 tag of a 3-MB picture and TXXX frames that
    state a -6 dB track gain and a peak of 0.5."""
    def frame(name, body):
        return name.encode() + len(body).to_bytes(4, "big") + b"\0\0" + body

    frames = frame("APIC", b"\0image/jpeg\0\x03\0" + os.urandom(3 << 20))
    for key, value in (("REPLAYGAIN_TRACK_GAIN", "-6.00 dB"), ("REPLAYGAIN_TRACK_PEAK", "0.5")):
        frames += frame("TXXX", b"\0" + key.encode() + b"\0" + value.encode())
    size = len(frames)
    syncsafe = bytes((size >> shift) & 0x7F for shift in (21, 14, 7, 0))
    with open(path, "wb") as output:
        output.write(b"ID3\x03\0\0" + syncsafe + frames + open(source, "rb").read())


def main():
    parser = argparse.ArgumentParser()
    for option in ("--player", "--make-fixture", "--effects-check", "--sound-server", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--phrase-only", action="store_true",
                        help="measure the first sounds of the 6-s phrase alone")
    options = parser.parse_args()
    os.makedirs(options.work, exist_ok=True)
    options.server_dir = os.path.join(options.work, "server")
    media = {}
    for name, seconds in (("short", 30), ("minute", 60), ("long", 660)):
        media[name] = os.path.join(options.work, f"{name}.mp3")
        if not os.path.exists(media[name]):
            subprocess.run([options.make_fixture, media[name], "mp3-vbr", "44100", "2",
                            str(seconds), "tones"], check=True)
    media["tagged"] = os.path.join(options.work, "minute-tagged.mp3")
    tagged_copy(media["minute"], media["tagged"])
    subprocess.run([options.sound_server, "start", options.server_dir, "pulse"], check=True)
    try:
        env = environment(options.server_dir)
        file = media["short"]
        results = {"length_error_ms": {}, "first_sound_ms": {}, "cpu_ms_per_s": {}}
        for tempo in () if options.phrase_only else (0.75, 1.5):
            for name, command in (("ours", ours(options.player, file, 2, 4, "--tempo", str(tempo))),
                                  ("mpv", mpv(file, 2, 4, tempo)),
                                  ("sox", sox(file, 2, 4, tempo))):
                results["length_error_ms"][f"{name} {tempo}"] = length_error(
                    options, env, name, command, tempo)
        first_sound_cases = [
            ("ours plain", ours(options.player, file, 2, 2.5), None),
            ("ours --tempo 0.75", ours(options.player, file, 2, 2.5, "--tempo", "0.75"), None),
            ("mpv plain", mpv(file, 2, 2.5), None),
            ("mpv --speed 0.75", mpv(file, 2, 2.5, 0.75), None),
            ("sox plain", sox(file, 2, 2.5), None),
            ("sox tempo 0.75", sox(file, 2, 2.5, 0.75), None),
            ("ours 6-s phrase", ours(options.player, media["minute"], 20, 26), 1.0),
            ("ours 6-s phrase --normalize",
             ours(options.player, media["minute"], 20, 26, "--normalize"), 1.0),
            ("ours 10-min segment", ours(options.player, media["long"], 30, 630), 1.0),
            ("ours 10-min segment --normalize",
             ours(options.player, media["long"], 30, 630, "--normalize"), 5.0),
            ("ours 6-s phrase, tagged", ours(options.player, media["tagged"], 20, 26), 1.0),
            ("ours 6-s phrase, tagged, --replaygain",
             ours(options.player, media["tagged"], 20, 26, "--replaygain"), 1.0),
        ]
        if options.phrase_only:
            first_sound_cases = [case for case in first_sound_cases if "6-s phrase" in case[0]]
        results["first_sound_ms"].update(first_sounds(options, env, first_sound_cases, pause=0.4))
        for name, plain, slowed in () if options.phrase_only else (
                ("ours", ours(options.player, file, 5, 25), ours(options.player, file, 5, 25, "--tempo", "0.75")),
                ("mpv", mpv(file, 5, 25), mpv(file, 5, 25, 0.75)),
                ("sox", sox(file, 5, 25), sox(file, 5, 25, 0.75))):
            results["cpu_ms_per_s"][f"{name} plain"] = processor_time(env, plain, 20, 2)
            results["cpu_ms_per_s"][f"{name} 0.75"] = processor_time(env, slowed, 20 / 0.75, 2)
        print(json.dumps(results, indent=1))
    finally:
        subprocess.run([options.sound_server, "stop", options.server_dir], check=False)


if __name__ == "__main__":
    sys.exit(main())
