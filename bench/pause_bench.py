#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The serve mode's pause and resume on private PulseAudio and PipeWire
servers (the player's native output on each).

    pause_bench.py --player PATH --make-fixture PATH --capture PATH
                   --sound-server PATH --work DIR [--rounds N]

Measures, per stack and with and without --pause-when-idle:
- pause -> silence: from the moment {"pause": true} is written until the
  sink renders the first silent frame after the fade (the recorders of
  bench/measure.py: parec's timestamps on PulseAudio, the driver's cycles
  on PipeWire), median of the rounds;
- resume -> sound: from {"resume": true} until the sink renders the first
  frame of sound again, median of the rounds;
- the CPU the player takes (all its threads, /proc/PID/task/*/schedstat)
  over 5 s while paused and over 5 s while idle after a request, in % of
  a core, with no recorder running.
Prints one JSON object.
"""

import glob
import json
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "hardening"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402  (the command line, the fixtures, the private servers)
import measure  # noqa: E402  (the recorders and their clocks)
import serve_client  # noqa: E402  (the serve mode's client)

RATE = measure.RATE
# A silent run this long in the noise is the pause.
PAUSE_FRAMES = 2000
CPU_SECONDS = 5.0
OPTIONS = ((), ("--pause-when-idle",))


class Server(serve_client.ServeSession):
    """A --serve session, once it is ready, its processor time counted in
    nanoseconds (schedstat) rather than clock ticks."""

    def __init__(self, player, options, environment):
        super().__init__(player, environment, options, stderr=None)
        assert self.next(lambda event: True) == {"event": "ready"}

    def wait_for_next(self, kind):
        return self.next(lambda event: event["event"] == kind)

    def cpu_seconds(self):
        total = 0
        for path in glob.glob(f"/proc/{self.process.pid}/task/*/schedstat"):
            try:
                total += int(open(path).read().split()[0])
            except (OSError, IndexError, ValueError):
                pass  # a thread that ended meanwhile
        return total * 1e-9

    def close(self):
        super().close(timeout=10)


def silent_run(frames):
    """The first and the end frame of the first silent run of PAUSE_FRAMES
    frames or more after some sound, or None."""
    loud = np.flatnonzero(np.any(frames != 0, axis=1))
    if len(loud) < 2:
        return None
    between = np.diff(loud) - 1
    runs = np.flatnonzero(between >= PAUSE_FRAMES)
    if len(runs) == 0:
        return None
    index = runs[0]
    return int(loud[index] + 1), int(loud[index + 1])


def one_round(server, recorder):
    server.send({"play": {"path": FILE, "start_ticks": 10_000_000, "duration_ms": 3000}, "id": 1})
    server.wait_for_next("started")
    time.sleep(0.5)
    recorder.begin()
    time.sleep(0.2)
    paused_at = time.monotonic()
    server.send({"pause": True})
    server.wait_for_next("paused")
    time.sleep(0.4)
    resumed_at = time.monotonic()
    server.send({"resume": True})
    server.wait_for_next("resumed")
    time.sleep(0.4)
    capture = recorder.end()
    server.send({"stop": True})
    server.wait_for_next("stopped")
    run = silent_run(capture["frames"])
    if run is None:
        return None
    return ((measure.render_time(capture, run[0]) - paused_at) * 1e3,
            (measure.render_time(capture, run[1]) - resumed_at) * 1e3)


def cpu_while(server):
    server.send({"play": {"path": FILE, "start_ticks": 0, "duration_ms": 6000}, "id": "cpu"})
    server.wait_for_next("started")
    time.sleep(0.3)
    server.send({"pause": True})
    server.wait_for_next("paused")
    time.sleep(0.5)
    paused = round(server.cpu_percent_over(CPU_SECONDS), 2)
    server.send({"stop": True})
    server.wait_for_next("stopped")
    time.sleep(0.5)
    idle = round(server.cpu_percent_over(CPU_SECONDS), 2)
    return paused, idle


def median(values):
    return round(statistics.median(values), 1) if values else None


def main():
    global FILE
    arguments = harness.bench_arguments(("--player", "--make-fixture", "--capture", "--sound-server"),
                                        {"--rounds": {"type": int, "default": 9}})
    FILE = harness.make_fixture(arguments.make_fixture, os.path.join(arguments.work, "noise.wav"),
                                "wav", RATE, 2, 8, "noise")
    results = {"load": measure.load_average()}
    for stack in ("pulse", "pipewire"):
        directory = os.path.join(arguments.work, f"server-{stack}")
        with harness.SoundServer(directory, kind=stack, script=arguments.sound_server):
            environment = measure.client_environment(directory, stack)
            if stack == "pipewire":
                recorder = measure.PipeWireRecorder(arguments.capture, environment, 2)
            else:
                recorder = measure.ParecRecorder(environment, 2)
            try:
                for options in OPTIONS:
                    server = Server(arguments.player, options, environment)
                    try:
                        rounds = [one_round(server, recorder) for _ in range(arguments.rounds)]
                    finally:
                        server.close()
                    found = [found for found in rounds if found is not None]
                    results[f"{stack} {' '.join(options) or 'live'}"] = {
                        "pause_to_silence_ms_median": median([pause for pause, _ in found]),
                        # The fade-out is kFadeFrames (220) long.
                        "pause_to_fade_start_ms_median": median(
                            [pause - 220 / RATE * 1e3 for pause, _ in found]),
                        "resume_to_sound_ms_median": median([resume for _, resume in found]),
                        "pause_to_silence_ms": [round(pause, 1) for pause, _ in found],
                        "resume_to_sound_ms": [round(resume, 1) for _, resume in found],
                        "rounds_without_a_pause_found": len(rounds) - len(found),
                    }
            finally:
                recorder.stop()
            # Without the recorder, whose short latency drives PipeWire's
            # graph at a short quantum.
            for options in OPTIONS:
                server = Server(arguments.player, options, environment)
                try:
                    paused, idle = cpu_while(server)
                finally:
                    server.close()
                results[f"{stack} {' '.join(options) or 'live'}"].update(
                    {"cpu_percent_while_paused": paused, "cpu_percent_while_idle": idle})
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
