#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Plays every case with every player on one sound stack, records the sink, and tabulates.

    measure.py --stack pipewire|pulse --media DIR --server DIR --ours PATH --spawn PATH
               --results DIR [--capture PATH] [--recorder-latency MS] [--rounds N]
               [--players a,b] [--cases a,b] [--phases recorded,loop] [--loops N] [--tag NAME]
    measure.py --stack S --media DIR --results DIR --from-runs runs-S.json
    measure.py --compare A.json B.json
    measure.py --sinks-table --results DIR runs-S-sinks-A.json runs-S-sinks-B.json ...

With --sinks NAME (the server's SINKS, scripts/sound-server) the server's
default sink is that configuration; the caller's loop is then timed with the
players of SINK_PLAYERS. --sinks-table sets such runs side by side in
DIR/sinks.md: ours against the peers that play to their end.

Two phases. The caller's loop comes first, with nothing recording: the wall
time of one process playing a 1-second phrase, and of ten such processes
one after the other. Then the recorded cases.

How the recorded times are measured. One recorder reads the monitor of the
private server's null sink for the whole phase; the sink renders on
CLOCK_MONOTONIC at exactly 44,100 frames a second, so the time frame k was
rendered is C + k / 44100 for one constant C.
- PipeWire: bench-capture (capture.cpp), a capture stream on PipeWire's
  real-time data thread, tags every buffer with the driver's cycle: its
  CLOCK_MONOTONIC start and its position in frames. C comes from the driver
  itself, and a cycle the recorder lost shows as a jump in the position.
- PulseAudio: parec, raw; a thread stamps every chunk with time.monotonic()
  as it arrives. A chunk can only arrive after its last frame was rendered,
  so C is the lower envelope min(arrival - end_frame / 44100) over the chunks
  of one run (refitted for each run).
The player is started by bench-spawn (spawn.cpp), which stamps
CLOCK_MONOTONIC (the clock of time.monotonic()) just before fork and just
after wait4, and reports the player's user and system CPU time and peak RSS
from wait4.

What was heard is the recording's run from its first to its last non-zero
frame. Windows of 8192 frames near its head and its tail are located in the
reference decode by FFT cross-correlation; the head gives the start frame in
the file, the length is the number of frames heard.
"""

import argparse
import json
import math
import struct
import os
import re
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

RATE = 44100
BYTES_PER_FRAME = 4
WINDOW = 8192
# Frames skipped inside the heard run before a correlation window, so that a
# fade at either end does not blur the match.
INSET = 2048
MINIMUM_WINDOW = 1024
# All-zero frames in a row that count as a dropout rather than as the signal
# passing through zero.
MINIMUM_GAP = 8
# Normalised correlation a located window must reach. A wrong offset in white
# noise scores about 0.01; a coarse resampler (ffplay's) still scores 0.79.
MINIMUM_SCORE = 0.6
SETTLE_SECONDS = 0.1
AFTER_EXIT_SECONDS = 0.2
TIMEOUT_SECONDS = 60
TICKS_PER_SECOND = 10_000_000

MPEG_FRAME = 1152
SINK = "veskar"

# The players people use on each stack, ours first: "ours" with its own
# choice of output, "ours-alsa" told to use ALSA.
STACK_PLAYERS = {
    "pipewire": ["ours", "ours-alsa", "pw-play", "paplay", "aplay", "mpg123", "mpv", "sox"],
    "pulse": ["ours", "ours-alsa", "paplay", "sox", "mpv", "mpg123", "ffplay"],
}
# How each peer reaches the server. On PipeWire: what a PipeWire desktop's
# own choice gives it (mpv probes pipewire first, mpg123 and sox pulse
# first, ALSA's default is pipewire-alsa). On PulseAudio: ALSA's default,
# the pulse plugin, as in every earlier run, and paplay natively.
OUTPUTS = {
    "pipewire": {"ours": "its own choice", "ours-alsa": "ALSA default → pipewire-alsa",
                 "pw-play": "PipeWire", "paplay": "pulse → pipewire-pulse",
                 "aplay": "ALSA default → pipewire-alsa", "mpg123": "-o pulse → pipewire-pulse",
                 "mpv": "--ao=pipewire", "sox": "AUDIODRIVER=pulseaudio → pipewire-pulse"},
    "pulse": {"ours": "its own choice", "ours-alsa": "ALSA default → pulse plugin",
              "paplay": "PulseAudio", "sox": "AUDIODRIVER=alsa → pulse plugin",
              "mpv": "--ao=alsa → pulse plugin", "mpg123": "-o alsa → pulse plugin",
              "ffplay": "SDL_AUDIODRIVER=alsa → pulse plugin"},
}
# The caller's loop on the sinks users have (--sinks): ours against the
# players a caller would start instead, mpg123 and sox through both their
# pulse and their ALSA outputs.
SINK_PLAYERS = {
    "pipewire": ["ours", "ours-alsa", "pw-play", "paplay", "mpg123", "mpg123-alsa", "sox",
                 "sox-alsa"],
    "pulse": ["ours", "ours-alsa", "paplay", "mpg123", "mpg123-pulse", "sox", "sox-pulse"],
}
OUTPUTS["pipewire"].update({"mpg123-alsa": "-o alsa → pipewire-alsa",
                            "sox-alsa": "AUDIODRIVER=alsa → pipewire-alsa"})
OUTPUTS["pulse"].update({"mpg123-pulse": "-o pulse → PulseAudio",
                         "sox-pulse": "AUDIODRIVER=pulseaudio → PulseAudio"})
# Players measured only when --players names them: on PipeWire, ours told
# to use its PulseAudio output (through pipewire-pulse).
ON_REQUEST_PLAYERS = {"pipewire": ["ours-pulse"], "pulse": []}
OUTPUTS["pipewire"]["ours-pulse"] = "pulse → pipewire-pulse"
# The output each of ours is told to use (VESKAR_AUDIO_DEVICE).
OUR_DEVICES = {"ours-alsa": "alsa", "ours-pulse": "pulse"}
# Players that play a whole WAV file and nothing else.
WAV_ONLY = {"pw-play", "paplay", "aplay"}
# The caller's loop: single plays timed, and phrases in one loop.
PHRASE_RUNS = 10
PHRASES_PER_LOOP = 10
# mpg123 steps in MPEG frames: 38 frames from frame 38 is its nearest second.
PHRASE_MPEG_FRAMES = 38


def is_ours(player):
    return player.startswith("ours")


class ParecRecorder:
    """Reads the PulseAudio sink's monitor with parec and stamps what arrives."""

    def __init__(self, environment, latency_ms, source=f"{SINK}.monitor"):
        self.process = subprocess.Popen(
            ["parec", "--raw", f"--device={source}", f"--rate={RATE}", "--channels=2",
             "--format=s16le", f"--latency-msec={latency_ms}"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=environment, bufsize=0)
        self.lock = threading.Lock()
        self.total_bytes = 0
        self.capturing = False
        self.data = bytearray()
        self.stamps = []
        self.capture_first_frame = 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        descriptor = self.process.stdout.fileno()
        while True:
            block = os.read(descriptor, 1 << 16)
            arrival = time.monotonic()
            if not block:
                return
            with self.lock:
                self.total_bytes += len(block)
                if self.capturing:
                    self.data += block
                    self.stamps.append((arrival, self.total_bytes // BYTES_PER_FRAME))

    def begin(self):
        with self.lock:
            self.capturing = True
            self.data = bytearray()
            self.stamps = []
            self.capture_first_frame = self.total_bytes // BYTES_PER_FRAME
            # A partial frame at the start of the capture would shift every sample.
            self.skip = self.total_bytes % BYTES_PER_FRAME

    def end(self):
        """The capture: its frames, the render time of its frame 0, and the recorder's health."""
        with self.lock:
            self.capturing = False
            raw = bytes(self.data[(BYTES_PER_FRAME - self.skip) % BYTES_PER_FRAME:])
            first = self.capture_first_frame + (1 if self.skip else 0)
            stamps = list(self.stamps)
        frames = np.frombuffer(raw[:len(raw) // BYTES_PER_FRAME * BYTES_PER_FRAME],
                               dtype="<i2").reshape(-1, 2)
        clock = min(arrival - frame / RATE for arrival, frame in stamps)
        delivery = [(arrival - clock - frame / RATE) * 1e3 for arrival, frame in stamps]
        return {"frames": frames, "clock": clock + first / RATE, "lost": [],
                "delivery_ms": delivery,
                "stamps": [(arrival, frame - first) for arrival, frame in stamps]}

    def stop(self):
        self.process.terminate()
        self.process.wait()


RECORD = struct.Struct("<IIqqQII")
RECORD_MAGIC = 0x31434256


class PipeWireRecorder:
    """Reads the PipeWire sink's monitor through bench-capture; every buffer carries its cycle."""

    def __init__(self, capture, environment, latency_ms):
        latency_frames = max(1, round(latency_ms * RATE / 1000))
        self.process = subprocess.Popen([capture, SINK, str(latency_frames)],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        env=environment)
        self.lock = threading.Lock()
        self.capturing = False
        self.records = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        stream = self.process.stdout
        while True:
            header = stream.read(RECORD.size)
            if len(header) < RECORD.size:
                return
            magic, frames, arrival, cycle, ticks, rate, _ = RECORD.unpack(header)
            if magic != RECORD_MAGIC:
                raise RuntimeError("bench-capture: its output lost step")
            data = stream.read(frames * BYTES_PER_FRAME)
            with self.lock:
                if self.capturing:
                    self.records.append((arrival * 1e-9, cycle * 1e-9, ticks, rate, data))

    def begin(self):
        with self.lock:
            self.capturing = True
            self.records = []

    def end(self):
        """The capture: its frames placed by the driver's position, and what the recorder lost."""
        with self.lock:
            self.capturing = False
            records = [r for r in self.records if r[3] == RATE and r[4]]
        if not records:
            return {"frames": np.zeros((0, 2), dtype="<i2"), "clock": 0.0, "lost": [],
                    "delivery_ms": []}
        counts = [len(r[4]) // BYTES_PER_FRAME for r in records]
        placed = place_buffers([r[2] for r in records], counts)
        length = placed[-1] + counts[-1]
        frames = np.zeros((length, 2), dtype="<i2")
        lost = []
        for index, (record, count) in enumerate(zip(records, counts)):
            frames[placed[index]:placed[index] + count] = np.frombuffer(
                record[4], dtype="<i2").reshape(-1, 2)
            expected = placed[index - 1] + counts[index - 1] if index else placed[0]
            if placed[index] > expected:
                lost.append((expected, placed[index] - expected))
        base = records[0][2] - placed[0]
        # A buffer handed over in a later cycle together with that cycle's
        # own was rendered that many frames before the cycle's start.
        cycle_positions = {}
        for _, cycle, ticks, _, _ in records:
            cycle_positions[cycle] = max(ticks, cycle_positions.get(cycle, ticks))
        rendered = [cycle - (cycle_positions[cycle] - ticks) / RATE
                    for _, cycle, ticks, _, _ in records]
        # The driver's clock: its cycle's start against its position. It
        # steps when the quantum changes, so each frame's render time is
        # taken from the cycle that rendered it (render_times below).
        clocks = [at - ticks / RATE for at, (_, _, ticks, _, _) in zip(rendered, records)]
        clock = statistics.median(clocks)
        delivery = [(arrival - cycle) * 1e3 for arrival, cycle, _, _, _ in records]
        envelope = min(arrival - (base + placed[i] + counts[i]) / RATE
                       for i, (arrival, _, _, _, _) in enumerate(records))
        return {"frames": frames, "clock": clock + base / RATE, "lost": lost,
                "buffer_starts": placed, "buffer_rendered": rendered,
                "delivery_ms": delivery, "envelope_minus_clock_ms": (envelope - clock) * 1e3,
                "clock_spread_ms": (max(clocks) - min(clocks)) * 1e3}

    def stop(self):
        self.process.terminate()
        self.process.wait()


def place_buffers(ticks, counts):
    """Where each buffer's first frame goes, counted from the first buffer's position.

    A buffer handed over late comes in the next cycle with that cycle's
    position, and the cycle's own buffer right after it with the same one:
    a position ahead of the frames counted so far is a loss only when the
    next buffer confirms it.
    """
    counted = np.concatenate(([0], np.cumsum(counts)[:-1]))
    offsets = np.asarray(ticks, dtype=np.int64) - ticks[0] - counted
    confirmed = np.minimum(offsets, np.append(offsets[1:], offsets[-1]))
    return (counted + np.maximum.accumulate(np.maximum(confirmed, 0))).tolist()


def mpg123_frames(seconds):
    return str(round(seconds * RATE / MPEG_FRAME))


def command_line(player, stack, ours, case):
    """The player's argv for CASE and what its environment must add; None when it cannot play it."""
    path, start, end = case["path"], case["start"], case["end"]
    whole = start is None
    if is_ours(player):
        request = path if whole else f"{path}={start * TICKS_PER_SECOND}#{end * TICKS_PER_SECOND}"
        device = OUR_DEVICES.get(player)
        return [ours, request], {"VESKAR_AUDIO_DEVICE": device} if device else {}
    if player in WAV_ONLY:
        wav = case.get("whole_wav")
        if wav is None:
            return None
        return ([player, wav] if player != "aplay" else ["aplay", "-q", wav]), {}
    if player.startswith("sox"):
        pulse = player == "sox-pulse" or (stack == "pipewire" and player == "sox")
        return (["play", "-q", path] + ([] if whole else ["trim", str(start), f"={end}"]),
                {"AUDIODRIVER": "pulseaudio" if pulse else "alsa"})
    if player == "mpv":
        output = "pipewire" if stack == "pipewire" else "alsa"
        return (["mpv", "--no-config", "--no-video", "--really-quiet", f"--ao={output}"]
                + ([] if whole else [f"--start={start}", f"--end={end}"]) + [path]), {}
    if player.startswith("mpg123"):
        if not path.endswith(".mp3"):
            return None
        pulse = player == "mpg123-pulse" or (stack == "pipewire" and player == "mpg123")
        output = "pulse" if pulse else "alsa"
        frames = case.get("mpeg_frames")
        skip = ([] if whole else ["-k", mpg123_frames(start), "-n",
                                  str(frames) if frames else mpg123_frames(end - start)])
        return ["mpg123", "-q", "-o", output] + skip + [path], {}
    if player == "ffplay":
        return (["ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet"]
                + ([] if whole else ["-ss", str(start), "-t", str(end - start)]) + [path],
                {"SDL_AUDIODRIVER": "alsa"})
    raise ValueError(player)


def spawn(spawn_program, argv, environment, count=1):
    """Runs ARGV COUNT times back to back under bench-spawn; one dict per run."""
    launcher = subprocess.run([spawn_program, "-n", str(count)] + argv, env=environment,
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              timeout=TIMEOUT_SECONDS * count, check=True)
    runs = []
    for line in launcher.stdout.decode().splitlines():
        started, ended, status, user, system, rss = line.split()
        runs.append({"started": float(started), "ended": float(ended), "status": int(status),
                     "cpu_seconds": float(user) + float(system), "rss_kib": int(rss)})
    return runs


def run_once(recorder, spawn_program, argv, environment):
    """Plays once; returns exec and exit times, the capture and the rusage."""
    time.sleep(SETTLE_SECONDS)
    recorder.begin()
    time.sleep(0.05)
    run = spawn(spawn_program, argv, environment)[0]
    time.sleep(AFTER_EXIT_SECONDS)
    run["capture"] = recorder.end()
    return run


def render_time(capture, frame):
    """When the sink rendered FRAME of the capture (CLOCK_MONOTONIC seconds)."""
    if "buffer_starts" not in capture:
        return capture["clock"] + frame / RATE
    starts = capture["buffer_starts"]
    index = max(0, int(np.searchsorted(starts, frame, side="right")) - 1)
    return capture["buffer_rendered"][index] + (frame - starts[index]) / RATE


def locate(window, reference, around):
    """Index in REFERENCE where WINDOW (mono, float) fits best, searched near AROUND."""
    low = max(0, around - 2 * RATE)
    high = min(len(reference), around + 2 * RATE + len(window))
    found = correlate(window, reference[low:high])
    if found is None or found[1] < 0.5:
        found = correlate(window, reference)
        low = 0
    if found is None:
        return None, 0.0
    return low + found[0], found[1]


def correlate(window, region):
    if len(region) < len(window):
        return None
    size = 1 << math.ceil(math.log2(len(region) + len(window)))
    spectrum = np.fft.rfft(region, size) * np.conj(np.fft.rfft(window, size))
    scores = np.fft.irfft(spectrum, size)[:len(region) - len(window) + 1]
    running = np.concatenate(([0.0], np.cumsum(region ** 2)))
    energy = running[len(window):] - running[:len(region) - len(window) + 1]
    normalised = scores / np.sqrt(np.maximum(energy, 1e-9) * float(window @ window))
    best = int(np.argmax(normalised))
    return best, float(normalised[best])


def analyse(run, case, reference):
    capture = run["capture"]
    frames = capture["frames"]
    loud = np.flatnonzero(np.any(frames != 0, axis=1))
    result = {"exit": run["status"], "cpu_ms": run["cpu_seconds"] * 1e3,
              "cpu_per_second": run["cpu_seconds"] * 1e3 / (case["expected_frames"] / RATE),
              "rss_mib": run["rss_kib"] / 1024.0,
              "wall_minus_ms": ((run["ended"] - run["started"])
                                - case["expected_frames"] / RATE) * 1e3}
    delivery = capture["delivery_ms"]
    if delivery:
        result["recorder_delivery_ms"] = [round(float(v), 3) for v in
                                          np.percentile(delivery, [0, 50, 99, 100])]
    if "envelope_minus_clock_ms" in capture:
        result["recorder_envelope_minus_clock_ms"] = round(capture["envelope_minus_clock_ms"], 3)
        result["recorder_clock_spread_ms"] = round(capture["clock_spread_ms"], 4)
    if len(loud) < 2 * (WINDOW + INSET):
        result["problem"] = "nothing heard" if len(loud) == 0 else "too little heard"
        return result
    first, last = int(loud[0]), int(loud[-1])
    heard_at = render_time(capture, first)
    last_heard_at = render_time(capture, last + 1)
    lost = sum(count for at, count in capture["lost"] if first <= at <= last)
    if lost:
        result["recorder_lost_ms"] = lost * 1e3 / RATE
    result["first_sound_ms"] = (heard_at - run["started"]) * 1e3
    result["tail_ms"] = (run["ended"] - last_heard_at) * 1e3

    mono_reference = reference[:, 0].astype(np.float64)
    base = case["reference_base_frame"]
    expected_start = case["expected_start_frame"] - base
    expected_end = expected_start + case["expected_frames"]
    # Runs of silence inside what was heard are dropouts (underruns); the
    # correlation windows stay inside the first and the last unbroken stretch.
    breaks = np.flatnonzero(np.diff(loud) > MINIMUM_GAP)
    stretches = list(zip([first] + [int(loud[b + 1]) for b in breaks],
                         [int(loud[b]) + 1 for b in breaks] + [last + 1]))
    # A decoder's first frames may hold digital silence of their own (the
    # encoder delay of an MP3 decoded without gapless trimming): the windows
    # go into the first and the last stretch long enough to be located.
    long_enough = [s for s in stretches if s[1] - s[0] >= 2 * MINIMUM_WINDOW]
    if not long_enough:
        result["problem"] = "the sound is broken into pieces too short to locate"
        return result
    head_window = window_in(frames, *long_enough[0], from_end=False)
    tail_window = window_in(frames, *long_enough[-1], from_end=True)
    if head_window is None or tail_window is None:
        result["problem"] = "the sound is broken into pieces too short to locate"
        return result
    head_begin, head = head_window
    tail_begin, tail = tail_window
    head_at, head_score = locate(head, mono_reference, expected_start + (head_begin - first))
    tail_at, tail_score = locate(tail, mono_reference, expected_end - (last + 1 - tail_begin))
    if head_at is None or tail_at is None or min(head_score, tail_score) < MINIMUM_SCORE:
        result["problem"] = f"no match in the reference (scores {head_score:.2f}, {tail_score:.2f})"
        return result
    start_in_reference = head_at - (head_begin - first)
    end_in_reference = tail_at + (last + 1 - tail_begin)
    heard = last - first + 1
    result["start_error"] = int(start_in_reference - expected_start)
    # Frames of the file from the first heard to the last heard one; silence
    # inserted between them is counted apart, as dropouts.
    result["length_error"] = int(end_in_reference - start_in_reference - case["expected_frames"])
    result["dropout_ms"] = (heard - (end_in_reference - start_in_reference)) * 1e3 / RATE
    if lost:
        # The recorder's own loss is no dropout of the player's.
        result["problem"] = f"the recorder lost {lost} frames inside the sound"
        del result["dropout_ms"]
    result["match"] = round(min(head_score, tail_score), 4)
    return result


def window_in(frames, begin, end, from_end):
    """A correlation window (first frame, left channel) inside [BEGIN, END), kept off its edges."""
    length = end - begin
    size = min(WINDOW, length - 2 * min(INSET, length // 4))
    if size < MINIMUM_WINDOW:
        return None
    inset = min(INSET, (length - size) // 2)
    start = end - inset - size if from_end else begin + inset
    return start, frames[start:start + size, 0].astype(np.float64)


def summarise(values):
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "n": len(values)}


FIGURES = [
    # key, heading, unit format, better when
    ("first_sound_ms", "first sound (ms)", "{:.1f}", "low"),
    ("tail_ms", "tail (ms)", "{:.1f}", "low"),
    ("wall_minus_ms", "wall − segment (ms)", "{:.0f}", "low"),
    ("start_error", "start error (frames)", "{:.0f}", "abs"),
    ("length_error", "length error (frames)", "{:.0f}", "abs"),
    ("dropout_ms", "dropouts (ms)", "{:.1f}", "abs"),
    ("cpu_ms", "CPU user+sys (ms)", "{:.0f}", "low"),
    ("cpu_per_second", "CPU per s of audio (ms)", "{:.1f}", "low"),
    ("rss_mib", "peak RSS (MiB)", "{:.1f}", "low"),
]


def cell(summary, fmt):
    if summary is None:
        return "—"
    median = fmt.format(summary["median"])
    if summary["min"] == summary["max"]:
        return median
    return f"{median} ({fmt.format(summary['min'])}–{fmt.format(summary['max'])})"


def ratio_cell(ours, peers, better):
    candidates = [p for p in peers if p is not None]
    if ours is None or not candidates:
        return "—"
    if better == "abs":
        best = min(abs(p["median"]) for p in candidates)
        mine = abs(ours["median"])
        return f"{mine:.0f} vs {best:.0f}"
    best = min(p["median"] for p in candidates)
    if best <= 0:
        return "—"
    return f"×{ours['median'] / best:.2f}"


def peers_of(players):
    return [p for p in players if not is_ours(p)]


def table(cases, players, summaries, problems, rounds):
    lines = [f"Medians of {rounds} runs (min–max in brackets). Error figures in frames at 44,100 Hz; "
             "'ours / best peer' gives the ratio of the medians, or, for the errors, "
             "|ours| vs the smallest |peer|.", ""]
    heading = "| case | player | " + " | ".join(f[1] for f in FIGURES) + " |"
    lines += [heading, "|" + "---|" * (len(FIGURES) + 2)]
    for case in cases:
        name = case["name"]
        for player in players:
            if (name, player) not in summaries:
                continue
            row = summaries[(name, player)]
            cells = [cell(row.get(f[0]), f[2]) for f in FIGURES]
            lines.append(f"| {name} | {player} | " + " | ".join(cells) + " |")
        peers = [summaries[(name, p)] for p in peers_of(players) if (name, p) in summaries]
        for ours in [p for p in players if is_ours(p) and (name, p) in summaries]:
            cells = [ratio_cell(summaries[(name, ours)].get(f[0]), [p.get(f[0]) for p in peers], f[3])
                     for f in FIGURES]
            lines.append(f"| {name} | **{ours} / best peer** | " + " | ".join(cells) + " |")
    if problems:
        lines += ["", "Runs with a problem (left out of the figures they lack):", ""]
        lines += [f"- {p}" for p in problems]
    return "\n".join(lines)


def chart(cases, players, summaries, png, title):
    data = png + ".dat"
    with open(data, "w") as output:
        output.write("# case " + " ".join(f"{p}_first {p}_tail" for p in players) + "\n")
        for case in cases:
            values = []
            for player in players:
                row = summaries.get((case["name"], player), {})
                for key in ("first_sound_ms", "tail_ms"):
                    summary = row.get(key)
                    values.append("NaN" if summary is None else f"{summary['median']:.2f}")
            output.write(case["name"] + " " + " ".join(values) + "\n")
    count = len(players)
    script = f"""
set terminal pngcairo size 1400,900 font ',10' noenhanced
names = '{" ".join(players)}'
set output '{png}'
set datafile missing 'NaN'
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top left
set grid ytics
set xtics rotate by -25
set multiplot layout 2,1
set title '{title}: time from exec to the first frame heard (median, ms)'
set ylabel 'ms'
plot for [i=0:{count - 1}] '{data}' using 2*i+2:xtic(1) title word(names, i+1)
set title '{title}: process life after the last frame heard (median, ms)'
plot for [i=0:{count - 1}] '{data}' using 2*i+3:xtic(1) title word(names, i+1)
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=False)
    os.remove(data)


def median_of(summaries, case, player, key):
    summary = summaries.get((case, player), {}).get(key)
    return None if summary is None else summary["median"]


def verdict(passed):
    return "met" if passed else "**not met**"


# Cases on which first sound is judged: the short file, the hour-long ones
# (the index), and the one WAV every peer plays.
FIRST_SOUND_CASES = ("short-3s", "hour-mp3-cbr", "hour-mp3-vbr", "wav-6s")


def targets(cases, players, rows, summaries, ours, loop):
    """The targets, judged on OURS's medians (and every run for the errors)."""
    if not any(player == ours for _, player in rows):
        return []
    peers = peers_of(players)
    lines = ["", f"## Targets: {ours}", ""]
    exact = []
    for case in cases:
        runs = rows.get((case["name"], ours), [])
        if not runs:
            continue
        allowed = 1 if case["rate"] != RATE else 0
        errors = [max(abs(r["start_error"]), abs(r["length_error"])) for r in runs if "start_error" in r]
        unmeasured = len(runs) - len(errors)
        note = f", {unmeasured} run(s) not located" if unmeasured else ""
        exact.append(f"{case['name']} {verdict(bool(errors) and max(errors) <= allowed and not unmeasured)}"
                     f" (worst {max(errors) if errors else '—'} frames{note})")
    lines.append("- Start and length error 0 frames (±1 resampled), every run: " + "; ".join(exact))
    quick = []
    for name in FIRST_SOUND_CASES:
        mine = median_of(summaries, name, ours, "first_sound_ms")
        others = {p: median_of(summaries, name, p, "first_sound_ms") for p in peers}
        others = {p: v for p, v in others.items() if v is not None}
        if mine is not None and others:
            best = min(others, key=others.get)
            quick.append(f"{name} {mine:.1f} ms vs best peer {others[best]:.1f} ms ({best}): "
                         f"{verdict(mine <= others[best] / 2)}")
    lines.append("- First sound at most half the best peer's: " + "; ".join(quick))
    tails = {c["name"]: median_of(summaries, c["name"], ours, "tail_ms") for c in cases}
    tails = {k: v for k, v in tails.items() if v is not None}
    if tails:
        lines.append(f"- Ends within 10 ms of the last frame heard: {verdict(max(tails.values()) <= 10)} "
                     f"({'; '.join(f'{k} {v:.1f} ms' for k, v in tails.items())})")
    peaks = {c["name"]: median_of(summaries, c["name"], ours, "rss_mib") for c in cases}
    peaks = {k: v for k, v in peaks.items() if v is not None}
    if peaks:
        flat = ""
        if "mp3-cbr" in peaks and "hour-mp3-cbr" in peaks:
            flat = f"; one hour {peaks['hour-mp3-cbr'] - peaks['mp3-cbr']:+.2f} MiB against one minute (CBR)"
        lines.append(f"- Peak RSS under 8 MiB and flat: {verdict(max(peaks.values()) < 8)} "
                     f"(largest {max(peaks.values()):.2f} MiB{flat})")
    cpu = []
    for case in cases:
        mine = median_of(summaries, case["name"], ours, "cpu_per_second")
        reference = median_of(summaries, case["name"], "mpg123", "cpu_per_second")
        if mine is not None and reference is not None:
            cpu.append(f"{case['name']} {mine:.1f} vs {reference:.1f} ms/s: {verdict(mine <= reference)}")
    if cpu:
        lines.append("- CPU per second of audio no more than mpg123's: " + "; ".join(cpu))
    if loop and ours in loop:
        mine = loop[ours]["overhead_ms"]
        best = best_peer_to_beat(loop)
        if mine and best:
            theirs = loop[best]["overhead_ms"]["median"]
            lines.append(f"- Caller's loop, overhead per phrase below every peer's that plays to "
                         f"its end: {verdict(plays_to_the_end(loop[ours]) and mine['median'] < theirs)}"
                         f" ({mine['median']:.0f} ms vs {theirs:.0f} ms, {best})")
    return lines


def sinks_table(paths):
    """The caller's loop of runs on several sinks: per sink, ours and the
    peer to beat (the least overhead among those that play to their end),
    and the peers that ended some plays early."""
    lines = ["# The caller's loop per sink", "",
             "Overhead per phrase (ms, median) in a loop of ten 1-s phrases, one process each, "
             "nothing recording (`bench/run --sinks all`). A peer whose wall time was below "
             "its phrase plus the latency the sink reports (measured once per sink and run; "
             "bench/README.md) ended before its last frame can have been heard and is not "
             "counted as what to beat; failed plays are counted out of all plays. On the combine "
             "and tunnel sinks, whose reported latency misplaces the last frame both ways, a "
             "live recording judges instead (parec at 1 s on the monitors of both the combine "
             "sink's slaves, which holds neither below the streams' latency, at 5 ms on the far "
             "server's sink of the tunnel; three plays per player after the loop): a play ended "
             "early when its last frame was heard (on the slave that plays it last) after it "
             "had exited (the plays "
             "the latency rule would have counted are given in brackets).", "",
             "| stack | sinks | sink latency (ms): ours, peers | ours | ours-alsa | "
             "best peer that plays to its end | ours / ours-alsa below it | "
             "peers that ended early (plays, by how much: median) | "
             "live recording: exit after the last frame heard (ms, median; plays before it) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for path in paths:
        saved = json.load(open(path))
        loop = summarise_loop(saved.get("loop", {}), saved)

        def figure(player):
            row = loop.get(player)
            if not row or not row["overhead_ms"]:
                return "—"
            failed = f", {row['failures']} of {row['plays']} failed" if row["failures"] else ""
            return f"{row['overhead_ms']['median']:.0f}{failed}"

        best = best_peer_to_beat(loop)

        def below(player):
            mine = loop.get(player)
            if not best or not mine or not mine["overhead_ms"]:
                return "—"
            return verdict(plays_to_the_end(mine)
                           and mine["overhead_ms"]["median"] < loop[best]["overhead_ms"]["median"])

        early = ", ".join(f"{p} ({early_cell(row)})" for p, row in loop.items()
                          if not is_ours(p) and row["early"]) or "none"
        peer_latencies = [row["sink_latency_ms"] for p, row in loop.items()
                          if not is_ours(p) and row["sink_latency_ms"] is not None]
        latencies = (f"{latency_cell(loop['ours'])}, {min(peer_latencies):.0f}–"
                     f"{max(peer_latencies):.0f}" if peer_latencies and "ours" in loop
                     else "not measured")
        lines.append(f"| {STACK_TITLES[saved['stack']]} | `{saved.get('sinks') or 'default'}` | "
                     f"{latencies} | {figure('ours')} | {figure('ours-alsa')} | "
                     f"{f'{best} {figure(best)}' if best else '—'} | {below('ours')} / "
                     f"{below('ours-alsa')} | {early} | {live_summary(loop)} |")
    return lines


def live_summary(loop):
    """Every player's live recording in one cell, or '—' when there was none."""
    parts = [f"{p} {row['live_ms']['median']:.0f}"
             + (f" ({row['live_early']} of {row['live_ms']['n']} before)" if row["live_early"] else "")
             for p, row in loop.items() if row.get("live_ms")]
    return ", ".join(parts) or "—"


def versions(ours):
    """One line per player naming the version measured."""
    probes = {"ours": [ours, "--version"], "sox": ["sox", "--version"], "mpv": ["mpv", "--version"],
              "mpg123": ["mpg123", "--version"], "ffplay": ["ffplay", "-version"],
              "pw-play": ["pw-play", "--version"], "paplay": ["paplay", "--version"],
              "aplay": ["aplay", "--version"]}
    lines = []
    for player, argv in probes.items():
        if argv[0] is None:
            continue
        try:
            completed = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        except OSError:
            continue
        output = completed.stdout + completed.stderr
        first = next((line for line in output.splitlines() if line.strip()), "?")
        lines.append(f"- {player}: `{first.strip()}`")
    return lines


def source_version():
    """The commit the player was built from (bench/run builds the committed tree)."""
    return os.environ.get("BENCH_SOURCE_VERSION") or "unknown"


def load_average():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def client_environment(server, stack):
    """The environment of a client of the server in SERVER only, as scripts/sound-server writes it."""
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith(("PIPEWIRE_", "PULSE_", "VESKAR_", "ALSA_"))
                   and k not in ("AUDIODRIVER", "SDL_AUDIODRIVER", "DBUS_SESSION_BUS_ADDRESS")}
    for line in open(os.path.join(server, "env")):
        if line.startswith("export ") and "=" in line:
            key, value = line[len("export "):].strip().split("=", 1)
            environment[key] = value
    environment.update({
        "HOME": f"{server}/home", "XDG_CONFIG_HOME": f"{server}/config",
        "XDG_RUNTIME_DIR": f"{server}/runtime", "PULSE_RUNTIME_PATH": f"{server}/runtime",
    })
    if stack == "pipewire":
        environment["ALSA_CONFIG_PATH"] = os.path.join(server, "alsa.conf")
    return environment


def ours_output(ours, environment):
    """What our player says about the outputs it can reach here."""
    try:
        listed = subprocess.run([ours, "--list-devices"], capture_output=True, text=True,
                                env=environment, timeout=10)
    except OSError:
        return "?"
    return " / ".join(line.strip() for line in (listed.stdout + listed.stderr).splitlines()
                      if line.strip())[:300]


def phrase_case(cases, media):
    """The caller's phrase: 1 s to 2 s of the 60-second CBR file, or its decoded WAV."""
    source = next((c for c in json.load(open(os.path.join(media, "media.json")))
                   if c["name"] == "mp3-cbr"), None)
    wav = os.path.join(media, "phrase-1s.wav")
    if source is None or not os.path.exists(wav):
        return None
    return {"name": "phrase", "path": source["path"], "start": 1, "end": 2, "whole_wav": wav,
            "mpeg_frames": PHRASE_MPEG_FRAMES}


def phrase_seconds(player):
    return PHRASE_MPEG_FRAMES * MPEG_FRAME / RATE if player.startswith("mpg123") else 1.0


def phrase_commands(options, players, phrase):
    """Each player's (argv, environment) for the phrase, in the players' order;
    a player that cannot play it is left out."""
    commands = {}
    for player in players:
        line = command_line(player, options.stack, options.ours, phrase)
        if line is not None:
            commands[player] = line
    return commands


def measure_sink_latencies(options, players, environment, phrase):
    """measure_sink_latency for each player that can play the phrase."""
    latencies = {}
    for player, (argv, extra) in phrase_commands(options, players, phrase).items():
        latencies[player] = measure_sink_latency({**environment, **extra}, argv)
        print(f"sink latency for {player}: "
              + ", ".join(f"{r * 1e3:.0f}" for r in latencies[player]) + " ms",
              file=sys.stderr, flush=True)
    return latencies


def measure_loop(options, players, environment, phrase):
    """The caller's loop, with nothing recording: single phrases, then loops of ten."""
    commands = phrase_commands(options, players, phrase)
    order = list(commands)
    rows = {p: {"single_wall_s": [], "loop_wall_s": [], "loop_phrase_wall_s": [], "cpu_ms": [],
                "status": []} for p in order}
    began = time.monotonic()
    for round_number in range(options.phrase_runs):
        shift = round_number % len(order)
        for player in order[shift:] + order[:shift]:
            argv, extra = commands[player]
            time.sleep(SETTLE_SECONDS)
            run = spawn(options.spawn, argv, {**environment, **extra})[0]
            rows[player]["single_wall_s"].append(run["ended"] - run["started"])
            rows[player]["cpu_ms"].append(run["cpu_seconds"] * 1e3)
            rows[player]["status"].append(run["status"])
        print(f"[{time.monotonic() - began:6.0f} s] phrases, round {round_number + 1}",
              file=sys.stderr, flush=True)
    for round_number in range(options.loops):
        shift = round_number % len(order)
        for player in order[shift:] + order[:shift]:
            argv, extra = commands[player]
            time.sleep(SETTLE_SECONDS)
            runs = spawn(options.spawn, argv, {**environment, **extra}, count=PHRASES_PER_LOOP)
            rows[player]["loop_wall_s"].append(runs[-1]["ended"] - runs[0]["started"])
            rows[player]["loop_phrase_wall_s"] += [r["ended"] - r["started"] for r in runs]
            rows[player]["status"] += [r["status"] for r in runs]
            print(f"[{time.monotonic() - began:6.0f} s] loop {round_number + 1} {player:9} "
                  f"{rows[player]['loop_wall_s'][-1]:.3f} s", file=sys.stderr, flush=True)
    return rows


# How often the sink's latency is read while the probe's stream starts.
LATENCY_PROBE_INTERVAL_SECONDS = 0.02
LATENCY_PROBE_PLAYS = 3


def sink_latency_now(environment):
    """The state and latency (seconds) `pactl list sinks` reports for the
    sink SINK, or (None, None) when it lists no such sink."""
    listed = subprocess.run(["pactl", "list", "sinks"], capture_output=True, text=True,
                            env=environment, timeout=5).stdout
    for block in listed.split("\n\n"):
        if not re.search(rf"^\s*Name: {SINK}$", block, re.MULTILINE):
            continue
        state = re.search(r"^\s*State: (\S+)", block, re.MULTILINE)
        latency = re.search(r"^\s*Latency: (\d+) usec", block, re.MULTILINE)
        if state and latency:
            return state.group(1), int(latency.group(1)) / 1e6
    return None, None


def measure_sink_latency(environment, argv):
    """How long after a player's start the sink plays the first frame of a
    stream like the player's ARGV at the earliest, in seconds, one per
    probe play (started as the caller's loop starts one), from what
    `pactl list sinks` reports: the larger of
    - the sink's latency once the player's stream runs on it (the first
      reading pactl gives), and
    - what the sink had rendered ahead just before the player started (its
      latency then, less the time from that reading to the start): a new
      stream's frames follow what the sink rendered while idle. PulseAudio's
      null sink with its default options renders up to two seconds ahead
      when idle, and with norewinds=1 up to 50 ms.
    Each reading is timed from before pactl is started, and a sink's
    latency only runs down between readings or grows, so the figure errs
    low, never calling a play early that was not."""
    readings = []
    for _ in range(LATENCY_PROBE_PLAYS):
        time.sleep(SETTLE_SECONDS)
        asked = time.monotonic()
        _, before = sink_latency_now(environment)
        started = time.monotonic()
        probe = subprocess.Popen(argv, env=environment, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        running = None
        while running is None and probe.poll() is None:
            state, latency = sink_latency_now(environment)
            if state == "RUNNING":
                running = latency
            else:
                time.sleep(LATENCY_PROBE_INTERVAL_SECONDS)
        probe.wait(timeout=TIMEOUT_SECONDS)
        if running is not None:
            readings.append(max(running, asked + (before or 0.0) - started))
    return readings


# Sinks on which the latency pactl reports cannot show when a play's last
# frame is heard, and what is recorded live there instead: the server (its
# folder below the server's; None: the server's own), the sources, and the
# recorder's latency. The combine sink: the monitors of both its slaves,
# where the frames are heard (the combine sink's own monitor holds what it
# hands its slaves, before they play it), at a latency above any stream's so
# that neither slave is held below what the streams ask (a 5-ms recorder on
# one slave made it play every frame up to a block before the other did);
# the tunnel: the far server's sink (the tunnel's latency leaves out the far
# stream's queue).
LIVE_SINKS = {"combine": (None, [f"{SINK}_a.monitor", f"{SINK}_b.monitor"], 1000),
              "tunnel": ("remote", [f"{SINK}.monitor"], 5)}
LIVE_PLAYS = 3
# How far the live recording can misplace a frame. A null sink renders a
# block at the time its first frame is to be heard and hands it to its
# monitor at once (the monitor holds back only what the sink's latency still
# covers, nothing at a render), so the block's arrival places its first frame
# to within the delivery's delay; an exit sooner than this before the last
# frame's render does not show an early end.
LIVE_TOLERANCE_S = 5 / 1e3


class RecorderSet:
    """Several recorders begun and ended together: a run's capture is the list."""

    def __init__(self, recorders):
        self.recorders = recorders

    def begin(self):
        for recorder in self.recorders:
            recorder.begin()

    def end(self):
        return [recorder.end() for recorder in self.recorders]

    def stop(self):
        for recorder in self.recorders:
            recorder.stop()


def measure_live_endings(options, players, environment, phrase):
    """LIVE_PLAYS plays of each player, interleaved, each recorded live on the
    sinks that play: per player, seconds from the render of its last frame
    on the sink that renders it last to its exit (< 0: it ended before its
    last frame was heard there), None for a play with nothing heard."""
    place, sources, latency_ms = LIVE_SINKS[options.sinks]
    recorded = (environment if place is None else
                client_environment(os.path.join(options.server, place), options.stack))
    commands = phrase_commands(options, players, phrase)
    order = list(commands)
    endings = {p: [] for p in order}
    recorder = RecorderSet([ParecRecorder(recorded, latency_ms, source) for source in sources])
    try:
        for round_number in range(LIVE_PLAYS):
            shift = round_number % len(order)
            for player in order[shift:] + order[:shift]:
                argv, extra = commands[player]
                run = run_once(recorder, options.spawn, argv, {**environment, **extra})
                endings[player].append(ending_after_last_frame(run))
            print(f"live recording, round {round_number + 1}", file=sys.stderr, flush=True)
    finally:
        recorder.stop()
    return endings


def last_frame_rendered(capture):
    """When the capture's last sound frame was rendered (CLOCK_MONOTONIC
    seconds), or None when nothing was heard. The render times come from the
    blocks from the first sound on (the combine sink's slaves render nothing
    for it while idle, so that earlier blocks belong to another stretch of
    its clock): each block's arrival less its first frame's place, their
    lower envelope placing each frame within LIVE_TOLERANCE_S of its render."""
    sound = np.flatnonzero(np.any(capture["frames"] != 0, axis=1))
    stamps = capture.get("stamps", [])
    starts = [(arrival, first) for (arrival, _), (_, first) in zip(stamps[1:], stamps[:-1])
              if first >= (sound[0] if len(sound) else 0)]
    if not len(sound) or not starts:
        return None
    clock = min(arrival - frame / RATE for arrival, frame in starts)
    return clock + (int(sound[-1]) + 1) / RATE


def ending_after_last_frame(run):
    """Seconds from the render of the last sound frame, on the recorded sink
    that renders it last, to the run's exit, or None when nothing was heard."""
    captures = run["capture"] if isinstance(run["capture"], list) else [run["capture"]]
    rendered = [last_frame_rendered(capture) for capture in captures]
    if any(when is None for when in rendered):
        return None
    return run["ended"] - max(rendered)


def ended_early_by(wall_s, sound_s, sink_latency_s, first_write_s=0.0):
    """Seconds by which a play of SOUND_S seconds that took WALL_S ended
    before its last frame can have been heard (<= 0: it can have been): its
    last frame is heard no sooner than its first write (0 when unknown) plus
    the sound plus the latency the sink reports for a stream like it."""
    return first_write_s + sound_s + sink_latency_s - wall_s


def summarise_loop(loop_rows, saved):
    """SAVED: the run's state, whose sink latencies judge which plays ended
    early (a run that did not measure them counts a play early only below
    its sound's length)."""
    summary = {}
    for player, row in loop_rows.items():
        sound = phrase_seconds(player)
        latency = sink_latency_of(saved, player)
        shortfalls = [ended_early_by(wall, sound, latency or 0.0)
                      for wall in row["single_wall_s"] + row.get("loop_phrase_wall_s", [])]
        # Where a live recording ran, it is the judge: the latency that sink
        # reports misplaces the last frame both ways (bench/README.md).
        judged_live = player in (saved.get("live_endings_s") or {})
        live = [e for e in (saved.get("live_endings_s") or {}).get(player, []) if e is not None]
        by_latency = [s * 1e3 for s in shortfalls if s > 0]
        early = ([-e * 1e3 for e in live if e < -LIVE_TOLERANCE_S] if judged_live
                 else by_latency)
        overheads = [(wall - PHRASES_PER_LOOP * sound) / PHRASES_PER_LOOP * 1e3
                     for wall in row["loop_wall_s"]]
        summary[player] = {
            "sound_s": sound,
            "single_ms": summarise([w * 1e3 for w in row["single_wall_s"]]),
            "single_minus_ms": summarise([(w - sound) * 1e3 for w in row["single_wall_s"]]),
            "loop_s": summarise(row["loop_wall_s"]),
            "overhead_ms": summarise(overheads),
            "failures": sum(1 for status in row["status"] if status != 0),
            # Plays that ended before their last frame can have been heard,
            # and by how much.
            "early": len(early),
            "early_by_ms": summarise(early),
            "sink_latency_ms": None if latency is None else latency * 1e3,
            "plays": len(live) if judged_live else
                     len(row["single_wall_s"]) + len(row.get("loop_phrase_wall_s", [])),
            "judged_live": judged_live,
            "early_by_latency": len(by_latency),
            "latency_plays": len(shortfalls),
            # The live recording's plays: from the last frame heard to the
            # exit (ms; negative: before it).
            "live_ms": summarise([e * 1e3 for e in live]),
            "live_early": sum(1 for e in live if e < -LIVE_TOLERANCE_S),
        }
    return summary


def sink_latency_of(saved, player):
    """The sink's latency for PLAYER's stream in a run (seconds, median of
    its readings), or None when the run did not measure it."""
    readings = (saved.get("sink_latency_s") or {}).get(player)
    return statistics.median(readings) if readings else None


def latency_cell(row):
    latency = row["sink_latency_ms"]
    return "not measured" if latency is None else f"{latency:.0f}"


def early_cell(row):
    """'N of M, by X ms (median)' or 'none of M'; for plays judged live, with
    what the latency rule would have said."""
    live = " live" if row.get("judged_live") else ""
    text = (f"none of {row['plays']}{live}" if not row["early"] else
            f"{row['early']} of {row['plays']}{live}, by {row['early_by_ms']['median']:.0f} ms")
    if row.get("judged_live"):
        text += f" (latency rule: {row['early_by_latency']} of {row['latency_plays']})"
    return text


def plays_to_the_end(row):
    """Whether every play of a loop summary ended with status 0, and none
    before its phrase can have been heard."""
    return row["failures"] == 0 and row["early"] == 0


def best_peer_to_beat(loop):
    """The peer of least overhead among those that play to their end, or None."""
    peers = {p: row for p, row in loop.items()
             if not is_ours(p) and row["overhead_ms"] and plays_to_the_end(row)}
    return min(peers, key=lambda p: peers[p]["overhead_ms"]["median"]) if peers else None


def loop_table(players, loop, rounds_loops, state):
    singles = max((row["single_ms"]["n"] for row in loop.values() if row["single_ms"]), default=0)
    lines = ["", "## The caller's loop (nothing recording)", "",
             f"One process playing one phrase: median of {singles} (min–max); a loop of "
             f"{PHRASES_PER_LOOP} phrases, each process waited for before the next starts "
             f"({rounds_loops} loop(s) per player, median); overhead per phrase = "
             f"(loop wall time − {PHRASES_PER_LOOP} × phrase) / {PHRASES_PER_LOOP}.", "",
             "A play ended early when its wall time is below the phrase plus the latency the "
             "sink reports for the player's stream, started as the loop starts one (pactl "
             "around plays of the player itself; the method is in bench/README.md): its last "
             "frame cannot have been heard. "
             "Such a player's figures do not count as what to beat."
             + (f" On this sink a live recording judges instead: a play ended early when the "
                f"recording ({LIVE_PLAYS} plays "
                f"per player after the loop, parec at {LIVE_SINKS[state['sinks']][2]} ms on "
                + ("the far server's sink" if state['sinks'] == "tunnel" else
                   "the monitors of both the combine sink's slaves")
                + ", each block stamped as it arrives) heard its last frame after it had exited"
                + ("" if state['sinks'] == "tunnel" else " on the slave that plays it last")
                + "."
                if state.get("live_endings_s") else ""), "",
             "| player | phrase | one phrase, wall (ms) | wall − phrase (ms) | loop of ten (s) "
             "| overhead per phrase (ms) | failed runs | sink latency (ms) "
             "| ended early (plays, by: median) | live: exit after the last frame heard (ms) |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for player in players:
        if player not in loop:
            continue
        row = loop[player]
        what = ("MP3, frames 38–75 (0.993 s)" if player.startswith("mpg123") else
                "decoded WAV of 1–2 s" if player in WAV_ONLY else "MP3, 1 s to 2 s")
        lines.append(f"| {player} | {what} | {cell(row['single_ms'], '{:.0f}')} | "
                     f"{cell(row['single_minus_ms'], '{:.0f}')} | {cell(row['loop_s'], '{:.3f}')} | "
                     f"{cell(row['overhead_ms'], '{:.0f}')} | {row['failures']} | "
                     f"{latency_cell(row)} | {early_cell(row)} | {live_cell(row)} |")
    return lines


def live_cell(row):
    """'median (min–max), N of M before it' of the live recording, or '—'."""
    live = row.get("live_ms")
    if not live:
        return "—"
    return (f"{cell(live, '{:.0f}')}, {row['live_early']} of {live['n']} before it")


def parse_options():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--stack", choices=sorted(STACK_PLAYERS))
    arguments.add_argument("--media")
    arguments.add_argument("--server")
    arguments.add_argument("--ours")
    arguments.add_argument("--spawn")
    arguments.add_argument("--capture", help="bench-capture, the recorder on PipeWire")
    arguments.add_argument("--results")
    arguments.add_argument("--recorder-latency", type=float,
                           help="ms the recorder asks for (PipeWire 50, PulseAudio 2 by default)")
    arguments.add_argument("--rounds", type=int, default=3)
    arguments.add_argument("--loops", type=int, default=1)
    arguments.add_argument("--phrase-runs", type=int, default=PHRASE_RUNS,
                           help="single phrases per player in the caller's loop")
    arguments.add_argument("--sinks", help="the server's SINKS (scripts/sound-server), for the record")
    arguments.add_argument("--sinks-table", action="store_true",
                           help="tabulate the caller's loop of the runs JSON files given")
    arguments.add_argument("runs", nargs="*", help="runs JSON files, with --sinks-table")
    arguments.add_argument("--players")
    arguments.add_argument("--cases")
    arguments.add_argument("--phases", default="loop,recorded")
    arguments.add_argument("--tag", help="suffix of the result files' names")
    arguments.add_argument("--from-runs", help="tabulate an earlier runs JSON instead of measuring")
    arguments.add_argument("--compare", nargs=2, metavar="RUNS", help="compare two runs JSON files")
    return arguments.parse_args()


DEFAULT_RECORDER_LATENCY_MS = {"pipewire": 50, "pulse": 2}


def main():
    options = parse_options()
    sys.setswitchinterval(0.0005)
    if options.compare:
        print("\n".join(compare(*options.compare)))
        return
    if options.sinks_table:
        text = "\n".join(sinks_table(options.runs))
        with open(os.path.join(options.results, "sinks.md"), "w") as output:
            output.write(text + "\n")
        print(text)
        return
    if options.recorder_latency is None:
        options.recorder_latency = DEFAULT_RECORDER_LATENCY_MS[options.stack]
    cases = json.load(open(os.path.join(options.media, "media.json")))
    if options.cases:
        wanted = options.cases.split(",")
        cases = [c for c in cases if c["name"] in wanted]
    for case in cases:
        if case["path"].endswith(".wav") and case["start"] is None and case["rate"] == RATE:
            case["whole_wav"] = case["path"]
    listed = (SINK_PLAYERS if options.sinks else STACK_PLAYERS)[options.stack]
    available = listed + ON_REQUEST_PLAYERS[options.stack]
    players = options.players.split(",") if options.players else listed
    players = [p for p in players if p in available and (not is_ours(p) or options.ours)]

    began = time.monotonic()
    if options.from_runs:
        saved = json.load(open(options.from_runs))
        state = {"load": saved.get("load", {}), "recorder_latency_ms": saved.get("recorder_latency_ms"),
                 "sinks": saved.get("sinks"), "sink_latency_s": saved.get("sink_latency_s", []),
                 "live_endings_s": saved.get("live_endings_s"),
                 "outputs": saved.get("outputs", ""), "source": saved.get("source", "unknown"),
                 "versions": saved.get("versions", []), "seconds": saved.get("seconds", 0)}
        rows = {}
        for result in saved["recorded"]:
            rows.setdefault((result["case"], result["player"]), []).append(result)
        loop_rows = saved.get("loop", {})
        rounds = max((r["round"] for r in saved["recorded"]), default=-1) + 1
        problems = [f"{r['case']} / {r['player']} / round {r['round'] + 1}: {r['problem']}"
                    for results in rows.values() for r in results if "problem" in r]
    else:
        environment = client_environment(options.server, options.stack)
        state = {"load": {"start": load_average()}, "recorder_latency_ms": options.recorder_latency,
                 "sinks": options.sinks,
                 "outputs": ours_output(options.ours, environment) if options.ours else "",
                 "source": source_version(), "versions": versions(options.ours)}
        phases = options.phases.split(",")
        loop_rows, rows, problems = {}, {}, []
        if "loop" in phases:
            phrase = phrase_case(cases, options.media)
            state["sink_latency_s"] = measure_sink_latencies(options, players, environment,
                                                             phrase)
            loop_rows = measure_loop(options, players, environment, phrase)
            state["load"]["after the loop"] = load_average()
            if options.sinks in LIVE_SINKS:
                # After the loop: the recorder holds the sink at its latency.
                state["live_endings_s"] = measure_live_endings(options, players, environment,
                                                               phrase)
        if "recorded" in phases:
            rows, problems = measure(options, cases, players, environment)
            state["load"]["after the recorded cases"] = load_average()
        rounds = options.rounds if rows else 0
        state["seconds"] = time.monotonic() - began
    report(options, cases, players, rows, problems, rounds, loop_rows, state)


def make_recorder(options, environment):
    if options.stack == "pipewire":
        return PipeWireRecorder(options.capture, environment, options.recorder_latency)
    return ParecRecorder(environment, options.recorder_latency)


def measure(options, cases, players, environment):
    references = {c["name"]: np.load(c["reference"]) for c in cases}
    recorder = make_recorder(options, environment)
    time.sleep(0.5)

    rows, problems = {}, []
    began = time.monotonic()
    for round_number in range(options.rounds):
        for case in cases:
            # Rotate the order each round so that no player always follows the same one.
            shift = round_number % len(players)
            for player in players[shift:] + players[:shift]:
                line = command_line(player, options.stack, options.ours, case)
                if line is None:
                    continue
                argv, extra = line
                run = run_once(recorder, options.spawn, argv, {**environment, **extra})
                result = analyse(run, case, references[case["name"]])
                result.update({"case": case["name"], "player": player, "round": round_number})
                rows.setdefault((case["name"], player), []).append(result)
                if "problem" in result or result["exit"] != 0:
                    problems.append(f"{case['name']} / {player} / round {round_number + 1}: "
                                    f"{result.get('problem', '')} exit status {result['exit']}")
                print(f"[{time.monotonic() - began:6.0f} s] round {round_number + 1} {case['name']:13} "
                      f"{player:9} " + " ".join(f"{k}={result[k]:.1f}" for k in
                                                ("first_sound_ms", "tail_ms", "start_error",
                                                 "length_error", "dropout_ms", "cpu_ms",
                                                 "rss_mib") if k in result),
                      file=sys.stderr, flush=True)
    recorder.stop()
    return rows, problems


def recorder_evidence(rows):
    """How promptly the recorder's buffers came, over every run, and what it lost."""
    delivery = [r["recorder_delivery_ms"] for results in rows.values() for r in results
                if "recorder_delivery_ms" in r]
    if not delivery:
        return []
    lost = sum(1 for results in rows.values() for r in results if "recorder_lost_ms" in r)
    medians = [d[1] for d in delivery]
    worst = [d[3] for d in delivery]
    line = (f"- Recorder: buffers arrived a median {statistics.median(medians):.2f} ms after the "
            f"sink rendered them (per run, median of the runs' medians; worst single buffer "
            f"{max(worst):.1f} ms); runs in which it lost frames inside the sound: {lost}.")
    envelope = [r["recorder_envelope_minus_clock_ms"] for results in rows.values() for r in results
                if "recorder_envelope_minus_clock_ms" in r]
    if envelope:
        line += (f" Arrival envelope minus the driver's clock: median {statistics.median(envelope):.2f} ms"
                 f" ({min(envelope):.2f} to {max(envelope):.2f}).")
    spreads = [r["recorder_clock_spread_ms"] for results in rows.values() for r in results
               if "recorder_clock_spread_ms" in r]
    if spreads:
        steady = sum(1 for spread in spreads if spread < 0.01)
        line += (f" The driver's clock (cycle start − position / 44,100) stayed within 10 µs in "
                 f"{steady} of {len(spreads)} runs and stepped by at most {max(spreads):.2f} ms in the "
                 f"others (a change of quantum: 2048 − 512 frames = 34.83 ms); render times are "
                 f"taken from the cycle that rendered each frame.")
    return [line]


STACK_TITLES = {"pipewire": "PipeWire", "pulse": "PulseAudio"}


def report(options, cases, players, rows, problems, rounds, loop_rows, state):
    summaries = {}
    for key, results in rows.items():
        summaries[key] = {f[0]: summarise([r[f[0]] for r in results if f[0] in r]) for f in FIGURES}
    loop = summarise_loop(loop_rows, state)
    os.makedirs(options.results, exist_ok=True)
    suffix = options.stack + (f"-{options.tag}" if options.tag else "")
    title = STACK_TITLES[options.stack]
    parts = []
    if loop:
        parts += loop_table(players, loop, max(len(r["loop_wall_s"]) for r in loop_rows.values()),
                            state)
    if rows:
        parts += ["", "## Recorded cases", "", table(cases, players, summaries, problems, rounds)]
    for ours in [p for p in players if is_ours(p)]:
        parts += targets(cases, players, rows, summaries, ours, loop)
    outputs = "; ".join(f"{p}: {OUTPUTS[options.stack][p]}" for p in players)
    conditions = ["", "## Conditions", "",
                  f"Run of {time.strftime('%Y-%m-%d %H:%M')}, {state['seconds']:.0f} s; "
                  f"{os.cpu_count()} CPUs, load average (1, 5, 15 min) "
                  + "; ".join(f"{k}: {v}" for k, v in state["load"].items()) + "; "
                  f"private {title} server, "
                  + (f"sinks `{state['sinks']}` (scripts/sound-server)" if state.get("sinks")
                     else "null sink at 44,100 Hz")
                  + f"; recorder asking {state['recorder_latency_ms']} ms.", "",
                  f"- Outputs: {outputs}.",
                  f"- ours, `--list-devices` here: {state['outputs']}"]
    conditions += recorder_evidence(rows)
    conditions += [f"- ours built from `{state['source']}`"] + state["versions"]
    text = "\n".join(parts + conditions)
    with open(os.path.join(options.results, f"results-{suffix}.md"), "w") as output:
        output.write(f"# Benchmark results on {title}\n" + text + "\n")
    saved = {"stack": options.stack, "recorded": [r for results in rows.values() for r in results],
             "loop": loop_rows, **state}
    with open(os.path.join(options.results, f"runs-{suffix}.json"), "w") as output:
        json.dump(saved, output, indent=0)
    if rows:
        chart(cases, players, summaries,
              os.path.join(options.results, f"first_sound_and_tail-{suffix}.png"), title)
    print(text)


def compare(first_path, second_path):
    """A table of medians of two runs JSON files, side by side, for what both measured."""
    runs = []
    for path in (first_path, second_path):
        saved = json.load(open(path))
        grouped = {}
        for result in saved["recorded"]:
            grouped.setdefault((result["case"], result["player"]), []).append(result)
        runs.append((saved.get("recorder_latency_ms"), grouped))
    (first_latency, first), (second_latency, second) = runs
    keys = ("first_sound_ms", "tail_ms", "start_error", "length_error", "dropout_ms")
    lines = [f"| case | player | " + " | ".join(f"{k}: {first_latency} ms → {second_latency} ms"
                                              for k in keys) + " |",
             "|" + "---|" * (len(keys) + 2)]
    for key in sorted(set(first) & set(second)):
        cells = []
        for figure in keys:
            a = [r[figure] for r in first[key] if figure in r]
            b = [r[figure] for r in second[key] if figure in r]
            if a and b:
                cells.append(f"{statistics.median(a):.1f} → {statistics.median(b):.1f}")
            else:
                cells.append("—")
        lines.append(f"| {key[0]} | {key[1]} | " + " | ".join(cells) + " |")
    return lines


if __name__ == "__main__":
    main()
