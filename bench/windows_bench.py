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

A Windows build made by `scripts/build-windows --trace` also writes its
moments (windows/trace.h) by the performance counter, which under wine is
CLOCK_MONOTONIC_RAW, the clock of the times here: the bench then reports,
beside the recording's figures, when the process ends after the last frame
heard by the endpoint's clock (IAudioClock less the stream's latency), how
much of it is before the player calls TerminateProcess (ours) and after (the
process's end), and the end of exit_stamp.exe, a program that returns at once, as wine's share;
for the fade after Ctrl+C, when the console event comes after the signal
(wine's), when the writer takes the stream back and restarts it, and when
the fade is heard by the endpoint's clock; and how low the stream's queued
frames fell while writing (whether our writer kept up under load).

Usage: bench/windows_bench.py LINUX_BUILD WINDOWS_BUILD [--runs N] [--output FILE.md]
  (scripts/build-windows [--trace] makes WINDOWS_BUILD: build-windows or
  build-windows/trace; LINUX_BUILD is a CMake build with the tests, for
  make_fixture and segment_check)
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
# What the trace build writes: "veskar-trace: MOMENT SECONDS".
TRACE_PREFIX = "veskar-trace: "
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


def now():
    """Seconds of CLOCK_MONOTONIC_RAW, the clock of the trace build's moments."""
    return time.clock_gettime(time.CLOCK_MONOTONIC_RAW)


def trace_moments(text):
    """The trace's moments by name, each a list of its times in order."""
    moments = {}
    for line in text.splitlines():
        if line.startswith(TRACE_PREFIX):
            name, _, seconds = line[len(TRACE_PREFIX):].rpartition(" ")
            moments.setdefault(name, []).append(float(seconds))
    return moments


def lowest_queued_ms(moments):
    """The lowest fill of the stream while writing, in ms, or None."""
    values = [int(name.partition(":")[2]) for name in moments if name.startswith("lowest-queued-ms:")]
    return min(values) if values else None


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run_recorded(command, check_command, server, environment, folder):
    recording = os.path.join(folder, "recording.wav")
    subprocess.run([SOUND_SERVER, "record", server, recording], check=True)
    recorder_started = now()
    with open(os.path.join(folder, "stderr"), "wb") as error:
        started = now()
        status = subprocess.run(command, env=environment, stdout=subprocess.DEVNULL, stderr=error).returncode
        ended = now()
    with open(os.path.join(folder, "stderr")) as error:
        moments = trace_moments(error.read())
    subprocess.run([SOUND_SERVER, "stop-record", server], check=True)
    if status != 0:
        sys.exit(f"windows_bench: {command} failed with {status}")
    check = subprocess.run(check_command(recording), env=environment, capture_output=True, text=True)
    finding = json.loads(check.stdout.strip().splitlines()[-1])
    first_sound = recorder_started + finding["first_sound_frame_in_recording"] / RATE
    last_sound = recorder_started + (finding["last_sound_frame_in_recording"] + 1) / RATE
    run = {
        "exact": check.returncode == 0,
        "check_status": check.returncode,
        "found": finding.get("found", True),
        "start_error_frames": finding["start_error_frames"],
        "length_error_frames": finding["length_error_frames"],
        "mismatched_frames": finding["mismatched_frames"],
        "first_sound_ms": (first_sound - started) * 1000,
        "exit_after_last_frame_ms": (ended - last_sound) * 1000,
    }
    if "last-frame-heard" in moments:
        heard = moments["last-frame-heard"][-1]
        run.update({
            "clock_exit_after_last_frame_ms": (ended - heard) * 1000,
            # The process ends by TerminateProcess once the last frame is
            # heard: what comes after it is the system's.
            "clock_terminate_after_last_frame_ms": (moments["terminate"][-1] - heard) * 1000,
            "terminate_to_exit_ms": (ended - moments["terminate"][-1]) * 1000,
            "recording_last_frame_after_clock_ms": (last_sound - heard) * 1000,
            "lowest_queued_ms": lowest_queued_ms(moments),
        })
    return run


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
    recorder_started = now()
    with open(os.path.join(folder, "stderr"), "wb") as error:
        process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=error)
        time.sleep(INTERRUPT_AFTER)
        process.send_signal(signal.SIGINT)
        interrupted = now()
        process.wait(timeout=30)
        ended = now()
    with open(os.path.join(folder, "stderr")) as error:
        moments = trace_moments(error.read())
    subprocess.run([SOUND_SERVER, "stop-record", server], check=True)
    samples = recorded_frames(recording)
    sounding = [frame for frame in range(len(samples) // 2)
                if samples[2 * frame] or samples[2 * frame + 1]]
    gaps = sum(1 for before, after in zip(sounding, sounding[1:]) if after - before > GAP_FRAMES)
    last_sound = recorder_started + (sounding[-1] + 1) / RATE if sounding else ended
    run = {
        "fade_after_signal_ms": (last_sound - interrupted) * 1000 - FADE_MS,
        "exit_after_signal_ms": (ended - interrupted) * 1000,
        "gaps": gaps,
    }
    # The fade's frames are the first the clock passes after the restart.
    if "console-event" in moments and len(moments.get("first-frame-heard", [])) > 1:
        event = moments["console-event"][0]
        after = lambda name: (moments[name][-1] - event) * 1000  # noqa: E731
        # The library's end takes back once more, after the fade.
        take_back = min(moment for moment in moments["take-back"] if moment >= event)
        woken = [moment for moment in moments.get("write-interrupted", []) if moment >= event]
        run.update({
            "event_after_signal_ms": (event - interrupted) * 1000,
            "writer_woken_after_event_ms": (woken[0] - event) * 1000 if woken else None,
            "take_back_after_event_ms": (take_back - event) * 1000,
            "restart_after_event_ms": after("stream-start"),
            "clock_fade_after_event_ms": after("first-frame-heard"),
            "lowest_queued_ms": lowest_queued_ms(moments),
        })
    return run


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
    """A program doing nothing: its whole run and, when it writes the moment
    it returns (exit_stamp.exe), its end after that, in ms."""
    started = now()
    done = subprocess.run(command, env=environment, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    ended = now()
    moments = trace_moments(done.stderr)
    exit_ms = (ended - moments["exit"][-1]) * 1000 if "exit" in moments else None
    return {"run_ms": (ended - started) * 1000, "exit_ms": exit_ms}


def stream_exit_run(command, environment):
    """exit_stamp.exe's end after TerminateProcess with the player's stream
    open and started (its "stream" form) and with four threads of its own
    waiting beside it (its "threads" form), in ms."""
    return {f"{form}_exit_ms": idle_run([*command, form], environment)["exit_ms"]
            for form in ("stream", "threads")}


def median_text(runs, key):
    """The median of `key` over the runs that have it, or "-"."""
    values = [run[key] for run in runs if run.get(key) is not None]
    return f"{statistics.median(values):.0f}" if values else "-"


def summary(name, runs, idle):
    exact = sum(run["exact"] for run in runs)
    errors = {(run["start_error_frames"], run["length_error_frames"]) for run in runs}
    lost = sum(1 for run in runs if run["length_error_frames"] < 0)
    median = lambda key: statistics.median(run[key] for run in runs)  # noqa: E731
    return (f"| {name} | {exact} of {len(runs)} | {sorted(errors)} | {lost} | "
            f"{median('first_sound_ms'):.0f} | {median('exit_after_last_frame_ms'):.0f} | "
            f"{median_text(idle, 'run_ms')} |")


def clock_summary(name, runs, idle):
    """The trace build's figures of the end, medians (and the longest end)."""
    ends = [run["clock_exit_after_last_frame_ms"] for run in runs
            if "clock_exit_after_last_frame_ms" in run]
    if not ends:
        return None
    return (f"| {name} | {statistics.median(ends):.0f} | {max(ends):.0f} | "
            f"{median_text(runs, 'clock_terminate_after_last_frame_ms')} | "
            f"{median_text(runs, 'terminate_to_exit_ms')} | {median_text(idle, 'exit_ms')} | "
            f"{median_text(idle, 'stream_exit_ms')} | {median_text(idle, 'threads_exit_ms')} | "
            f"{median_text(runs, 'recording_last_frame_after_clock_ms')} | "
            f"{min(run['lowest_queued_ms'] for run in runs if 'lowest_queued_ms' in run)} |")


def fade_clock_summary(name, runs):
    traced = [run for run in runs if "clock_fade_after_event_ms" in run]
    if not traced:
        return None
    return (f"| {name} | {median_text(traced, 'event_after_signal_ms')} | "
            f"{median_text(traced, 'writer_woken_after_event_ms')} | "
            f"{median_text(traced, 'take_back_after_event_ms')} | "
            f"{median_text(traced, 'restart_after_event_ms')} | "
            f"{median_text(traced, 'clock_fade_after_event_ms')} | "
            f"{max(run['clock_fade_after_event_ms'] for run in traced):.0f} |")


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
            files = {"MP3": os.path.join(folder, "noise.mp3"), "AAC": os.path.join(folder, "noise.m4a")}
            subprocess.run([make_fixture, files["MP3"], "mp3-cbr", "44100", "2", "6", "noise"],
                           check=True)
            source = os.path.join(folder, "aac-source.wav")
            subprocess.run([make_fixture, source, "wav", "44100", "2", "6", "noise"], check=True)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", source, "-c:a", "aac",
                            "-aac_pns", "0", files["AAC"]], check=True)
            request = f"={int(START * 1e7)}#{int(END * 1e7)}"
            frames = [str(int(START * RATE)), str(int((END - START) * RATE))]
            exit_stamp = os.path.join(options.windows_build, "exit_stamp.exe")
            nothing = {"Linux (PulseAudio)": [linux_check],
                       "Windows under wine (WASAPI)": ["wine", exit_stamp if os.path.exists(exit_stamp)
                                                       else windows_check]}

            def builds(file):
                return {
                    "Linux (PulseAudio)": (
                        [*REAL_TIME, linux_player, "--device", "pulse", file + request],
                        lambda recording: [linux_check, file, *frames, recording]),
                    "Windows under wine (WASAPI)": (
                        [*REAL_TIME, "wine", windows_player, windows_path(file) + request],
                        lambda recording: ["wine", windows_check, windows_path(file), *frames,
                                           windows_path(recording)]),
                }
            # A first run of each, not counted: wine's services start.
            for command, _ in builds(files["MP3"]).values():
                subprocess.run(command, env=environment, capture_output=True)
            runs, idle = {}, {}
            # Idle cores: the MP3; two busy cores, where wine's stream was
            # seen to gain silence: the MP3 and the AAC.
            for busy, formats in ((False, ["MP3"]), (True, ["MP3", "AAC"])):
                pinned = ["taskset", "-c", BUSY_CORES] if busy else []
                loops = busy_loops() if busy else []
                try:
                    for _ in range(options.runs):
                        for form in formats:
                            for name, (command, check) in builds(files[form]).items():
                                row = (f"{name}, {form}" +
                                       (f", two busy cores ({BUSY_CORES})" if busy else ""))
                                runs.setdefault(row, []).append(run_recorded(
                                    [*pinned, *command], check, server, environment, folder))
                                nothing_run = idle_run([*pinned, *nothing[name]], environment)
                                if name.startswith("Windows") and os.path.exists(exit_stamp):
                                    nothing_run.update(stream_exit_run(
                                        [*pinned, *REAL_TIME, "wine", exit_stamp], environment))
                                idle.setdefault(row, []).append(nothing_run)
                finally:
                    for loop in loops:
                        loop.kill()
                        loop.wait()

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
        f"Seconds {START:g} to {END:g} of a CBR MP3 and an AAC (MP4) file, {options.runs} runs "
        "each, interleaved, on one private PulseAudio (null sink); medians of the times, from "
        "the recording.",
        "",
        "| build | exact | (start, length) errors in frames | runs losing frames at the end "
        "| first sound after start, ms | exit after the last frame, ms "
        "| a program doing nothing, ms |",
        "|---|---|---|---|---|---|---|",
        *(summary(name, runs[name], idle[name]) for name in runs),
        "",
        "The trace build's end by the endpoint's clock (the last frame heard: IAudioClock less "
        "the stream's latency), medians: the process's end after it (and the longest), "
        "TerminateProcess after it (the player's share: the drain's look at the clock and the "
        "end's way to the loop), the rest (the system's process end, beside exit_stamp.exe's: a "
        "program that returns at once, and one that ends by TerminateProcess with the player's "
        "stream open and started, alone and with four threads waiting), the recording's last "
        "frame after it, and the lowest fill of the stream while writing.",
        "",
        "| build | exit after the last frame, ms | longest, ms | TerminateProcess after it, ms "
        "| then the process ends, ms | exit_stamp.exe ends after returning, ms "
        "| with a stream, after TerminateProcess, ms | and four threads, ms "
        "| the recording's last frame after it, ms | lowest fill, ms |",
        "|---|---|---|---|---|---|---|---|---|---|",
        *filter(None, (clock_summary(name, runs[name], idle[name]) for name in runs)),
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
        "",
        "The trace build's fade, medians: the console event after the signal (wine's "
        "delivery), the writer woken from its wait, the stream taken back (Stop, Reset) and "
        "restarted after the event, and "
        "the fade heard by the endpoint's clock after the event (and the longest).",
        "",
        "| build | event after the signal, ms | writer woken, ms | taken back, ms | restarted, ms "
        "| fade heard by the clock, ms | longest, ms |",
        "|---|---|---|---|---|---|---|",
        *filter(None, (fade_clock_summary(name, fades[name]) for name in fades)),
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
            *(summary(name, large[name], idle[name + ", MP3"]) for name in large),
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
