#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The serve mode against mpv's JSON IPC, side by side on one private
PulseAudio server (both through what they choose there: ours its native
output, mpv --ao=pulse).

    serve_bench.py --player PATH --make-fixture PATH --segment-check PATH
                   --sound-server PATH --work DIR [--rounds N]

Measures, per player:
- idle -> first frame heard: a play written to an idle server (ours:
  {"play": "FILE=2s#3s"}; mpv: loadfile FILE replace start=2,end=3 on an
  `mpv --idle` that has played once), until the sink renders its first frame
  (parec's timestamps, as bench/measure.py places them), median of the rounds;
- two consecutive segments of one file (2-4 s, then 4-6 s, queued at once;
  mpv: the second with append-play and --gapless-audio=yes), recorded and
  compared with 2-6 s frame for frame by segment_check, with the frames
  heard (176,400 expected) and the silent runs among them (where, after how
  many frames heard, and how long).
Prints one JSON object.
"""

import json
import os
import socket
import statistics
import subprocess
import sys
import time
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "hardening"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402  (the private servers and their environments)
import measure  # noqa: E402  (the PulseAudio recorder and its clock)
import serve_client  # noqa: E402  (the serve mode's client)

RATE = measure.RATE
# How long a round waits for the sound before it looks at the recording.
LISTEN_SECONDS = 1.6


def first_sound_frame(frames):
    loud = np.flatnonzero(np.any(frames != 0, axis=1))
    return int(loud[0]) if len(loud) else None


class Ours(serve_client.ServeSession):
    name = "ours"

    def __init__(self, player, environment):
        super().__init__(player, environment, stderr=None)
        assert self.next(lambda event: True) == {"event": "ready"}

    def wait_ended(self, identifier):
        return self.next(serve_client.final(identifier))

    def segment(self, file, start, end, identifier, queued=False):
        self.send(serve_client.play_command(serve_client.segment_request(file, start, end),
                                            identifier))

    def close(self):
        super().close(timeout=10)


class Mpv:
    name = "mpv"

    def __init__(self, work, environment):
        self.path = os.path.join(work, "mpv.socket")
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.process = subprocess.Popen(
            ["mpv", "--idle=yes", "--no-video", "--no-terminal", "--ao=pulse",
             "--gapless-audio=yes", f"--input-ipc-server={self.path}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=environment)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.path):
            if time.monotonic() > deadline:
                raise RuntimeError("mpv opened no IPC socket")
            time.sleep(0.05)
        self.connection = socket.socket(socket.AF_UNIX)
        self.connection.connect(self.path)
        self.reader = self.connection.makefile("r")

    def send(self, command):
        self.connection.sendall((json.dumps({"command": command}) + "\n").encode())

    def wait_ended(self, identifier):
        """Until mpv is idle again after what was loaded."""
        loaded = False
        for line in self.reader:
            event = json.loads(line).get("event")
            loaded = loaded or event == "start-file"
            if loaded and event == "idle":
                return

    def segment(self, file, start, end, identifier, queued=False):
        self.send(["loadfile", file, "append-play" if queued else "replace",
                   f"start={start},end={end}"])

    def close(self):
        self.send(["quit"])
        self.process.wait(timeout=10)


def idle_to_first_sound(player, recorder, file, rounds):
    # Played once, so that both have loaded what they play with.
    player.segment(file, 1.0, 1.2, "warm")
    player.wait_ended("warm")
    delays = []
    for round_number in range(rounds):
        time.sleep(0.5)
        recorder.begin()
        sent = time.monotonic()
        player.segment(file, 2.0, 3.0, round_number)
        time.sleep(LISTEN_SECONDS)
        capture = recorder.end()
        player.wait_ended(round_number)
        first = first_sound_frame(capture["frames"])
        if first is not None:
            delays.append((measure.render_time(capture, first) - sent) * 1e3)
    return delays


def two_segments(player, sound_server, server, segment_check, file, work):
    recording = os.path.join(work, f"two-{player.name}.wav")
    with harness.Recording(sound_server, server, recording):
        player.segment(file, 2.0, 4.0, "first")
        player.segment(file, 4.0, 6.0, "second", queued=True)
        player.wait_ended("second")
        time.sleep(0.3)
    result = harness.check_segment(segment_check, file, 2 * RATE, 4 * RATE, recording).finding
    result.update(heard_and_gaps(recording))
    return result


def heard_and_gaps(recording):
    """The frames from the first to the last sound, and the silent runs
    (measure.MINIMUM_GAP frames or more) inside them."""
    with wave.open(recording) as opened:
        frames = np.frombuffer(opened.readframes(opened.getnframes()), dtype="<i2").reshape(-1, 2)
    loud = np.flatnonzero(np.any(frames != 0, axis=1))
    if len(loud) == 0:
        return {"heard_frames": 0, "silent_gaps": []}
    between = np.diff(loud) - 1
    gaps = [[int(loud[index] - loud[0] + 1), int(between[index])]
            for index in np.flatnonzero(between >= measure.MINIMUM_GAP)]
    return {"heard_frames": int(loud[-1] - loud[0] + 1), "silent_gaps": gaps}


def main():
    arguments = harness.bench_arguments(
        ("--player", "--make-fixture", "--segment-check", "--sound-server"),
        {"--rounds": {"type": int, "default": 7}})
    file = harness.make_fixture(arguments.make_fixture, os.path.join(arguments.work, "noise.mp3"),
                                "mp3-vbr", RATE, 2, 8, "noise")
    server = os.path.join(arguments.work, "server")
    results = {}
    with harness.SoundServer(server, kind="pulse", script=arguments.sound_server):
        environment = harness.server_environment(server)
        recorder = measure.ParecRecorder(environment, 2)
        try:
            for make in (lambda: Ours(arguments.player, environment),
                         lambda: Mpv(arguments.work, environment)):
                player = make()
                try:
                    delays = idle_to_first_sound(player, recorder, file, arguments.rounds)
                    check = two_segments(player, arguments.sound_server, server,
                                         arguments.segment_check, file, arguments.work)
                finally:
                    player.close()
                results[player.name] = {
                    "idle_to_first_sound_ms_median": round(statistics.median(delays), 1)
                    if delays else None,
                    "idle_to_first_sound_ms": [round(delay, 1) for delay in delays],
                    "two_segments": {key: check.get(key) for key in (
                        "found", "start_error_frames", "length_error_frames",
                        "mismatched_frames", "first_mismatch_frame_in_recording", "error",
                        "heard_frames", "silent_gaps")
                        if key in check},
                }
        finally:
            recorder.stop()
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
