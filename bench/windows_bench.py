#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The Windows build under wine beside the Linux build, on one private
PulseAudio server, interleaved run by run: whether the segment is exact
(start and length error, frames lost at the end, found by the build's own
decode), when the first sound comes after the process starts and when the
process ends after the last frame. Times come from the recording: its first
frame is taken as captured when the recorder had started, so both builds
carry the recorder's own delay alike; wine's share is shown by a program that
does nothing (its start and end alone).

Usage: bench/windows_bench.py LINUX_BUILD WINDOWS_BUILD [--runs N] [--output FILE.md]
  (scripts/build-windows makes WINDOWS_BUILD; LINUX_BUILD is a CMake build
  with the tests, for make_fixture and segment_check)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOUND_SERVER = os.path.join(ROOT, "scripts", "sound-server")
WINE_SESSION = os.path.join(ROOT, "tests", "windows", "wine-session")
RATE = 44100
START, END = 2.0, 4.0
REAL_TIME = ["chrt", "-r", "4"] if os.geteuid() == 0 else []


def server_environment(directory, wine_directory):
    environment = dict(os.environ)
    with open(os.path.join(directory, "env")) as exports:
        for line in exports:
            name, _, value = line.strip().removeprefix("export ").partition("=")
            environment[name] = value
    environment.update(WINEPREFIX=os.path.join(wine_directory, "prefix"), WINEDEBUG="-all")
    # PulseAudio 16 aborts (its issue 824) after wine's stream has sent it
    # memfd blocks beside a recorder: no shared memory for the players.
    config = os.path.join(wine_directory, "client.conf")
    with open(environment["PULSE_CLIENTCONFIG"]) as given, open(config, "w") as out:
        out.write(given.read() + "\nenable-memfd = no\nenable-shm = no\n")
    environment["PULSE_CLIENTCONFIG"] = config
    return environment


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run_recorded(command, check_command, server, environment, folder):
    recording = os.path.join(folder, "recording.wav")
    subprocess.run([SOUND_SERVER, "record", server, recording], check=True)
    recorder_started = time.monotonic()
    with open(os.path.join(folder, "stderr"), "wb") as error:
        started = time.monotonic()
        status = subprocess.run(command, env=environment, stdout=subprocess.DEVNULL, stderr=error).returncode
        ended = time.monotonic()
    subprocess.run([SOUND_SERVER, "stop-record", server], check=True)
    if status != 0:
        sys.exit(f"windows_bench: {command} failed with {status}")
    check = subprocess.run(check_command(recording), env=environment, capture_output=True, text=True)
    finding = json.loads(check.stdout.strip().splitlines()[-1])
    first_sound = recorder_started + finding["first_sound_frame_in_recording"] / RATE
    last_sound = recorder_started + (finding["last_sound_frame_in_recording"] + 1) / RATE
    return {
        "exact": check.returncode == 0,
        "start_error_frames": finding["start_error_frames"],
        "length_error_frames": finding["length_error_frames"],
        "mismatched_frames": finding["mismatched_frames"],
        "first_sound_ms": (first_sound - started) * 1000,
        "exit_after_last_frame_ms": (ended - last_sound) * 1000,
    }


def idle_run(command, environment):
    started = time.monotonic()
    subprocess.run(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.monotonic() - started) * 1000


def summary(name, runs, idle):
    exact = sum(run["exact"] for run in runs)
    errors = {(run["start_error_frames"], run["length_error_frames"]) for run in runs}
    lost = sum(1 for run in runs if run["length_error_frames"] < 0)
    median = lambda key: statistics.median(run[key] for run in runs)  # noqa: E731
    return (f"| {name} | {exact} of {len(runs)} | {sorted(errors)} | {lost} | "
            f"{median('first_sound_ms'):.0f} | {median('exit_after_last_frame_ms'):.0f} | "
            f"{statistics.median(idle):.0f} |")


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("linux_build")
    arguments.add_argument("windows_build")
    arguments.add_argument("--runs", type=int, default=20)
    arguments.add_argument("--output")
    options = arguments.parse_args()
    make_fixture = os.path.join(options.linux_build, "tests", "tools", "make_fixture")
    linux_check = os.path.join(options.linux_build, "tests", "tools", "segment_check")
    linux_player = os.path.join(options.linux_build, "app", "VeskarAudioPlayer")
    windows_player = os.path.join(options.windows_build, "VeskarAudioPlayer.exe")
    windows_check = os.path.join(options.windows_build, "segment_check.exe")

    with tempfile.TemporaryDirectory(prefix="veskar-windows-bench-") as folder:
        server, wine = os.path.join(folder, "server"), os.path.join(folder, "wine")
        subprocess.run([SOUND_SERVER, "start", server, "pulse"], check=True)
        subprocess.run([WINE_SESSION, "start", wine], check=True)
        try:
            environment = server_environment(server, wine)
            file = os.path.join(folder, "noise.mp3")
            subprocess.run([make_fixture, file, "mp3-cbr", "44100", "2", "6", "noise"], check=True)
            request = f"={int(START * 1e7)}#{int(END * 1e7)}"
            frames = [str(int(START * RATE)), str(int((END - START) * RATE))]
            builds = {
                "Linux (PulseAudio)": ([*REAL_TIME, linux_player, "--device", "pulse", file + request],
                                       lambda recording: [linux_check, file, *frames, recording],
                                       [linux_check]),
                "Windows under wine (WASAPI)": (
                    [*REAL_TIME, "wine", windows_player, windows_path(file) + request],
                    lambda recording: ["wine", windows_check, windows_path(file), *frames,
                                       windows_path(recording)],
                    ["wine", windows_check]),
            }
            # A first run of each, not counted: wine's services start.
            for command, _, _ in builds.values():
                subprocess.run(command, env=environment, capture_output=True)
            runs = {name: [] for name in builds}
            idle = {name: [] for name in builds}
            for _ in range(options.runs):
                for name, (command, check, nothing) in builds.items():
                    runs[name].append(run_recorded(command, check, server, environment, folder))
                    idle[name].append(idle_run(nothing, environment))
        finally:
            subprocess.run([WINE_SESSION, "stop", wine], check=False)
            subprocess.run([SOUND_SERVER, "stop", server], check=False)

    lines = [
        f"Seconds {START:g} to {END:g} of a CBR MP3, {options.runs} runs each, interleaved, "
        "on one private PulseAudio (null sink); medians of the times.",
        "",
        "| build | exact | (start, length) errors in frames | runs losing frames at the end "
        "| first sound after start, ms | exit after the last frame, ms "
        "| a program doing nothing, ms |",
        "|---|---|---|---|---|---|---|",
        *(summary(name, runs[name], idle[name]) for name in runs),
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    if options.output:
        with open(options.output, "w") as out:
            out.write(text)
            out.write("\nEvery run:\n\n```json\n" + json.dumps(runs, indent=1) + "\n```\n")


if __name__ == "__main__":
    main()
