# SPDX-License-Identifier: GPL-2.0-or-later
"""What the end-to-end tests on the sinks users have share: the sink
configurations of scripts/sound-server, how each is judged, and a watch on
the latency the server reports while a player plays.

A configuration whose timing a recorder would change (PulseAudio's null sink
with its default options, and a remap sink over it: a recorder on a monitor
holds the sink at the recorder's latency) is judged by the player's status
and wall time against the latency the server reports; every other by its
recording, exactly, or, when the graph runs at another rate than the
player's stream, by the recording resampled to 44,100 Hz, its edges within
1 ms and every 10 ms of its span heard.
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import typing
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hardening"))
import harness  # noqa: E402  (the routes and their environments)

RATE = 44100
# The edges of a recording resampled from another rate may lie this many
# frames off: 1 ms.
RESAMPLED_TOLERANCE_FRAMES = 44
# How often the watch asks the server for its latency.
LATENCY_POLL_SECONDS = 0.05


class Sinks(typing.NamedTuple):
    """One of scripts/sound-server's SINKS."""
    name: str
    kind: str       # the server's KIND
    recorded: bool  # whether a recording shows what the sink does alone


SINKS = (
    Sinks("null", "pulse", False),
    Sinks("remap", "pulse", False),
    Sinks("combine", "pulse", True),
    Sinks("tunnel", "pulse", True),
    Sinks("clock-48000", "pipewire", True),
    Sinks("quantum-256", "pipewire", True),
    Sinks("quantum-4096", "pipewire", True),
)


def arguments():
    """The command line of the tests on the sinks: SINKS ROUTE PLAYER
    MAKE_FIXTURE SEGMENT_CHECK SOUND_SERVER SERVER_DIR, the sinks and the
    route by their names."""
    if len(sys.argv) != 8:
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} SINKS ROUTE PLAYER MAKE_FIXTURE "
                 "SEGMENT_CHECK SOUND_SERVER SERVER_DIR")
    return (sinks_named(sys.argv[1]), harness.route_named(sys.argv[2]), *sys.argv[3:8])


def noise_mp3(make_fixture, prefix):
    """What the tests on the sinks play: 4 s of noise, a VBR MP3, in a new
    folder whose name begins with `prefix`; (the folder, the file)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    return folder, harness.make_fixture(make_fixture, os.path.join(folder, "noise.mp3"), "mp3-vbr",
                                        RATE, 2, 4, "noise")


def sinks_named(name):
    sinks = next((sinks for sinks in SINKS if sinks.name == name), None)
    if sinks is None:
        sys.exit(f"unknown sinks {name!r}; they are {', '.join(sinks.name for sinks in SINKS)}")
    return sinks


def tolerance_frames(recording_path):
    """How far the edges of the recording may lie off: 0 at the player's rate."""
    with wave.open(recording_path) as recording:
        return 0 if recording.getframerate() == RATE else RESAMPLED_TOLERANCE_FRAMES


def check_segment(segment_check, recording_path, file, start_frame, frames):
    """segment_check's verdict on the recording: (whether it passed, its finding)."""
    check = harness.check_segment(segment_check, file, start_frame, frames, recording_path,
                                  tolerance_frames(recording_path))
    return check.exact, check.report


class LatencyWatch:
    """The largest latency the server reports while the block runs, in
    seconds: the default sink's, or, while the player's stream plays, the
    stream's (its buffer and the sink's), whichever is larger."""

    def __init__(self, environment):
        self.environment = environment
        self.largest = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exception):
        self._stop.set()
        self._thread.join(timeout=10)

    def _listed(self, what):
        listed = subprocess.run(["pactl", "--format=json", "list", what], env=self.environment,
                                capture_output=True, text=True, timeout=5)
        return json.loads(listed.stdout) if listed.returncode == 0 and listed.stdout else []

    def _watch(self):
        while not self._stop.is_set():
            microseconds = [sink["latency"]["actual"] for sink in self._listed("sinks")
                            if sink.get("name") == "veskar"]
            microseconds += [stream.get("buffer_latency_usec", 0) + stream.get("sink_latency_usec", 0)
                             for stream in self._listed("sink-inputs")]
            self.largest = max([self.largest, *(value / 1e6 for value in microseconds)])
            self._stop.wait(LATENCY_POLL_SECONDS)
