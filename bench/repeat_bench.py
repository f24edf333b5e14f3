#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Repetitions and gaps, recorded on a private server of each stack, in both
modes: `--repeat N --gap MS` (one process) and a serve `play` with
`"repeat"` and `"gap_ms"`.

    repeat_bench.py --player PATH --make-fixture PATH --segment-check PATH
                    --sound-server PATH --work DIR [--stacks pulse,pipewire]
                    [--runs N]

A 16-bit WAV of noise (no frame of it silent on both channels) is played
from 0.5 s for 1 s, 3 times, with gaps of 0, 250 and 1000 ms. Each
recording is compared by segment_check with what the repetitions and gaps
make, frame for frame (harness.write_repeated): start and length errors and
mismatched frames; and the silent runs between the repetitions are measured
in the recording against the gap asked (in frames and ms). Prints one JSON
object: per stack, mode and gap, every run and the medians.
"""

import json
import os
import statistics
import subprocess
import sys
import time
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "hardening"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402  (the private servers, write_repeated)
import serve_client  # noqa: E402  (the serve mode's client)

RATE = 44100
START_FRAMES = RATE // 2
SEGMENT_FRAMES = RATE
COUNT = 3
GAPS_MS = (0, 250, 1000)


def request(file):
    return f"{file}={START_FRAMES * 10_000_000 // RATE:08d}#" \
           f"{(START_FRAMES + SEGMENT_FRAMES) * 10_000_000 // RATE:08d}"


def one_shot(player, environment, file, gap_ms):
    started = time.monotonic()
    run = subprocess.run([player, "--repeat", str(COUNT), "--gap", str(gap_ms), request(file)],
                         env=environment, capture_output=True, timeout=60)
    return run.returncode, time.monotonic() - started, None


def serve(player, environment, file, gap_ms):
    served = serve_client.Served(
        player, environment, [serve_client.play_command(request(file), 1, repeat=COUNT,
                                                        gap_ms=gap_ms)])
    ended = [event["frames"] for event in served.events if event["event"] == "ended"]
    return served.status, served.seconds, ended


def silent_runs(recording):
    """The silent runs between the first and the last sound, in frames."""
    with wave.open(recording) as opened:
        frames = np.frombuffer(opened.readframes(opened.getnframes()), dtype="<i2").reshape(-1, 2)
    loud = np.flatnonzero(np.any(frames != 0, axis=1))
    if len(loud) == 0:
        return []
    between = np.diff(loud) - 1
    return [int(run) for run in between[between > 0]]


def measure_run(arguments, environment, server, file, mode, gap_ms, index):
    gap_frames = harness_gap_frames(gap_ms)
    expected, length = harness.write_repeated(
        file, START_FRAMES, SEGMENT_FRAMES, COUNT, gap_frames,
        os.path.join(arguments.work, f"expected-{gap_ms}.wav"))
    recording = os.path.join(arguments.work, f"repeat-{mode.__name__}-{gap_ms}-{index}.wav")
    with harness.Recording(arguments.sound_server, server, recording):
        status, seconds, ended = mode(arguments.player, environment, file, gap_ms)
        time.sleep(0.2)
    check = harness.check_segment(arguments.segment_check, expected, 0, length, recording)
    finding = check.finding
    gaps = silent_runs(recording)
    os.unlink(recording)
    return {
        "status": status,
        "exact": check.exact,
        "start_error_frames": finding.get("start_error_frames"),
        "length_error_frames": finding.get("length_error_frames"),
        "mismatched_frames": finding.get("mismatched_frames"),
        # Where the first mismatch lies from the first sound: a repetition
        # starts every SEGMENT_FRAMES + the gap's frames.
        "first_mismatch_after_first_sound_frames":
            finding["first_mismatch_frame_in_recording"] - finding["first_sound_frame_in_recording"]
            if finding.get("first_mismatch_frame_in_recording", -1) >= 0 else None,
        "gaps_frames": gaps,
        "gap_errors_ms": [round((gap - gap_frames) / RATE * 1e3, 3) for gap in gaps],
        "ended_frames": ended,
        "wall_minus_sound_ms": round((seconds - length / RATE) * 1e3, 1),
    }


def harness_gap_frames(gap_ms):
    # round(ms × 44.1), halves to even, as the player's GapFrames.
    return round(gap_ms * RATE / 1000)


def main():
    arguments = harness.bench_arguments(
        ("--player", "--make-fixture", "--segment-check", "--sound-server"),
        {"--stacks": {"default": "pulse,pipewire"}, "--runs": {"type": int, "default": 5}})
    file = harness.make_fixture(arguments.make_fixture, os.path.join(arguments.work, "noise.wav"),
                                "wav", RATE, 2, 3, "noise")
    results = {}
    for stack in arguments.stacks.split(","):
        server = os.path.join(arguments.work, f"server-{stack}")
        with harness.SoundServer(server, kind=stack, script=arguments.sound_server):
            environment = harness.server_environment(server)
            for mode in (one_shot, serve):
                for gap_ms in GAPS_MS:
                    runs = [measure_run(arguments, environment, server, file, mode, gap_ms, index)
                            for index in range(arguments.runs)]
                    errors = [abs(error) for run in runs for error in run["gap_errors_ms"]]
                    results[f"{stack} {mode.__name__} gap {gap_ms} ms"] = {
                        "exact_runs": f"{sum(run['exact'] for run in runs)} of {len(runs)}",
                        "largest_gap_error_ms": max(errors, default=None),
                        "wall_minus_sound_ms_median": statistics.median(
                            run["wall_minus_sound_ms"] for run in runs),
                        "runs": runs,
                    }
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
