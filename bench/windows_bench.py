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
import array
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOUND_SERVER = os.path.join(ROOT, "scripts", "sound-server")
WINE_SESSION = os.path.join(ROOT, "tests", "windows", "wine-session")
RATE = 44100
START, END = 2.0, 4.0
REAL_TIME = ["chrt", "-r", "4"] if os.geteuid() == 0 else []
# The fade after Ctrl+C: when it comes, and the two cores the players and two
# busy loops share for the busy rows.
INTERRUPT_AFTER = 1.5
FADE_MS = 5
BUSY_CORES = "0,1"
# Frames of digital silence inside noise that count as an underrun.
GAP_FRAMES = 32
# The large file: the last minute of a 3-GiB CBR MP3, made here and deleted.
LARGE_BYTES = 3 << 30
LARGE_SECONDS = 60
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
import large_files  # noqa: E402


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
        "check_status": check.returncode,
        "found": finding.get("found", True),
        "start_error_frames": finding["start_error_frames"],
        "length_error_frames": finding["length_error_frames"],
        "mismatched_frames": finding["mismatched_frames"],
        "first_sound_ms": (first_sound - started) * 1000,
        "exit_after_last_frame_ms": (ended - last_sound) * 1000,
    }


def recorded_frames(recording):
    """The recording's frames as (left, right) sample pairs, flattened."""
    with wave.open(recording) as audio:
        samples = array.array("h", audio.readframes(audio.getnframes()))
    return samples


def interrupted_run(command, server, environment, folder):
    """Plays noise, sends SIGINT (wine makes it the console's Ctrl+C) after
    INTERRUPT_AFTER s: when the end of the fade is heard after the signal,
    less the fade's own length, and the gaps of silence inside the sound
    before it (underruns)."""
    recording = os.path.join(folder, "interrupted.wav")
    subprocess.run([SOUND_SERVER, "record", server, recording], check=True)
    recorder_started = time.monotonic()
    process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    time.sleep(INTERRUPT_AFTER)
    process.send_signal(signal.SIGINT)
    interrupted = time.monotonic()
    process.wait(timeout=30)
    ended = time.monotonic()
    subprocess.run([SOUND_SERVER, "stop-record", server], check=True)
    samples = recorded_frames(recording)
    sounding = [frame for frame in range(len(samples) // 2)
                if samples[2 * frame] or samples[2 * frame + 1]]
    gaps = sum(1 for before, after in zip(sounding, sounding[1:]) if after - before > GAP_FRAMES)
    last_sound = recorder_started + (sounding[-1] + 1) / RATE if sounding else ended
    return {
        "fade_after_signal_ms": (last_sound - interrupted) * 1000 - FADE_MS,
        "exit_after_signal_ms": (ended - interrupted) * 1000,
        "gaps": gaps,
    }


def fade_summary(name, runs):
    median = lambda key: statistics.median(run[key] for run in runs)  # noqa: E731
    return (f"| {name} | {median('fade_after_signal_ms'):.0f} | "
            f"{max(run['fade_after_signal_ms'] for run in runs):.0f} | "
            f"{median('exit_after_signal_ms'):.0f} | {sum(run['gaps'] > 0 for run in runs)} |")


def busy_loops():
    """Two loops that keep BUSY_CORES busy until killed."""
    return [subprocess.Popen(["taskset", "-c", BUSY_CORES, "sh", "-c", "while :; do :; done"])
            for _ in range(2)]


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


def large_runs(folder, make_fixture, linux_player, linux_check, windows_player, windows_check,
               server, environment):
    """The last LARGE_SECONDS of a LARGE_BYTES MP3 on both builds, recorded,
    checked against the same frames in the second of three copies (a decode
    of gigabytes up to them would take long)."""
    source, path = os.path.join(folder, "frames.mp3"), os.path.join(folder, "large.mp3")
    reference = os.path.join(folder, "reference.mp3")
    rate = large_files.MP3_RATE
    subprocess.run([make_fixture, source, "mp3-cbr", str(rate), "2", "70", "noise"], check=True)
    copy = large_files.mp3_copy_samples(source)
    large_files.make_mp3(reference, source, 3 * len(large_files.mp3_frames(source)))
    try:
        length = large_files.make_mp3(path, source, LARGE_BYTES)
        start = length - LARGE_SECONDS * rate
        ticks = lambda samples: samples * 10_000_000 // rate  # noqa: E731
        request = f"={ticks(start)}#{ticks(length)}"
        # Frames at the output's rate, where the check counts them.
        frames = [str((copy + start % copy) * RATE // rate), str(LARGE_SECONDS * RATE)]
        builds = {
            "Linux (PulseAudio)": ([*REAL_TIME, linux_player, "--device", "pulse", path + request],
                                   lambda recording: [linux_check, reference, *frames, recording]),
            "Windows under wine (WASAPI)": (
                [*REAL_TIME, "wine", windows_player, windows_path(path) + request],
                lambda recording: ["wine", windows_check, windows_path(reference), *frames,
                                   windows_path(recording)]),
        }
        return {name: [run_recorded(command, check, server, environment, folder)]
                for name, (command, check) in builds.items()}
    finally:
        os.remove(path)


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("linux_build")
    arguments.add_argument("windows_build")
    arguments.add_argument("--runs", type=int, default=20)
    arguments.add_argument("--fade-runs", type=int, default=10)
    arguments.add_argument("--no-large", action="store_true",
                           help="leave out the 3-GiB file (it needs 3 GiB on disk for a while)")
    arguments.add_argument("--output")
    options = arguments.parse_args()
    make_fixture = os.path.join(options.linux_build, "tests", "tools", "make_fixture")
    linux_check = os.path.join(options.linux_build, "tests", "tools", "segment_check")
    linux_player = os.path.join(options.linux_build, "app", "VeskarAudioPlayer")
    windows_player = os.path.join(options.windows_build, "VeskarAudioPlayer.exe")
    windows_console = os.path.join(options.windows_build, "VeskarAudioPlayerConsole.exe")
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

            long_file = os.path.join(folder, "long.mp3")
            subprocess.run([make_fixture, long_file, "mp3-cbr", "44100", "2", "6", "noise"], check=True)
            interrupted = {
                "Linux (PulseAudio)": [*REAL_TIME, linux_player, "--device", "pulse", long_file],
                "Windows under wine (WASAPI)": [*REAL_TIME, "wine", windows_console,
                                                windows_path(long_file)],
            }
            fades = {}
            for busy in (False, True):
                pinned = ["taskset", "-c", BUSY_CORES] if busy else []
                loops = busy_loops() if busy else []
                try:
                    for _ in range(options.fade_runs):
                        for name, command in interrupted.items():
                            row = name + (f", two busy cores ({BUSY_CORES})" if busy else "")
                            fades.setdefault(row, []).append(
                                interrupted_run([*pinned, *command], server, environment, folder))
                finally:
                    for loop in loops:
                        loop.kill()
                        loop.wait()

            large = {}
            if not options.no_large:
                large = large_runs(folder, make_fixture, linux_player, linux_check, windows_player,
                                   windows_check, server, environment)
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
        "",
        f"Ctrl+C (SIGINT, which wine makes the console's event) {INTERRUPT_AFTER:g} s into a CBR "
        f"MP3, {options.fade_runs} runs each: when the fade is heard after the signal (the "
        f"recording's last sound less the {FADE_MS}-ms fade), medians and the longest; runs "
        f"with a gap of silence over {GAP_FRAMES} frames before the fade (an underrun).",
        "",
        "| build | fade heard after the signal, ms | longest, ms | exit after the signal, ms "
        "| runs with a gap |",
        "|---|---|---|---|---|",
        *(fade_summary(name, fades[name]) for name in fades),
    ]
    if large:
        lines += [
            "",
            f"The last {LARGE_SECONDS} s of a {LARGE_BYTES / (1 << 30):g}-GiB CBR MP3 (48 kHz, "
            "a 70-s MP3's frames repeated; made here, deleted after), one run each; the first "
            "sound comes after the header scan that finds the length.",
            "",
            "| build | exact | (start, length) errors in frames | runs losing frames at the end "
            "| first sound after start, ms | exit after the last frame, ms "
            "| a program doing nothing, ms |",
            "|---|---|---|---|---|---|---|",
            *(summary(name, large[name], idle[name]) for name in large),
        ]
    text = "\n".join(lines) + "\n"
    print(text)
    if options.output:
        with open(options.output, "w") as out:
            out.write(text)
            out.write("\nEvery run:\n\n```json\n" +
                      json.dumps({"segments": runs, "fades": fades, "large": large}, indent=1) +
                      "\n```\n")


if __name__ == "__main__":
    main()
