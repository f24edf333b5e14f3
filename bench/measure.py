#!/usr/bin/python3
"""Plays every case with every player, records the sink, and tabulates.

    measure.py --media DIR --server DIR --ours PATH --results DIR [--rounds N]
               [--players a,b] [--cases a,b]

How the times are measured. One recorder (parec, raw, 2 ms fragments) reads
the monitor of the private server's null sink for the whole run; a thread
stamps every chunk with time.monotonic() as it arrives. The null sink runs
on CLOCK_MONOTONIC at exactly 44,100 frames a second, so the time frame k
was rendered is C + k / 44100 for one constant C; a chunk can only arrive
after its last frame was rendered, so C is the lower envelope
min(arrival - end_frame / 44100) over the chunks of one run (it is refitted
for each run). A frame is heard when the sink renders it, up to one sink
block (the 2 ms the recorder asks for) before the nominal time a real device
would play it. The player is started by bench-spawn (spawn.cpp), which
stamps CLOCK_MONOTONIC (the clock of time.monotonic()) just before fork
and just after wait4, and reports the player's user and system CPU time
and peak RSS from wait4.

What was heard is the recording's run from its first to its last non-zero
frame. Windows of 8192 frames near its head and its tail are located in the
reference decode by FFT cross-correlation; the head gives the start frame in
the file, the length is the number of frames heard.
"""

import argparse
import json
import math
import os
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
SETTLE_SECONDS = 0.15
AFTER_EXIT_SECONDS = 0.25
TIMEOUT_SECONDS = 60
TICKS_PER_SECOND = 10_000_000

PEERS = ["sox", "mpv", "mpg123", "ffplay"]
PLAYERS = ["ours"] + PEERS
MPEG_FRAME = 1152


class Recorder:
    """Reads the sink's monitor and keeps what arrives while a capture is open."""

    def __init__(self, environment):
        self.process = subprocess.Popen(
            ["parec", "--raw", "--device=veskar.monitor", f"--rate={RATE}", "--channels=2",
             "--format=s16le", "--latency-msec=2"],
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
        with self.lock:
            self.capturing = False
            raw = bytes(self.data[(BYTES_PER_FRAME - self.skip) % BYTES_PER_FRAME:])
            first = self.capture_first_frame + (1 if self.skip else 0)
            frames = np.frombuffer(raw[:len(raw) // BYTES_PER_FRAME * BYTES_PER_FRAME],
                                   dtype="<i2").reshape(-1, 2)
            return first, frames, list(self.stamps)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def frame_clock(stamps):
    """C such that frame k (counted from the recorder's start) was rendered at C + k / RATE."""
    return min(arrival - frame / RATE for arrival, frame in stamps)


def mpg123_frames(seconds):
    return str(round(seconds * RATE / MPEG_FRAME))


def command_line(player, ours, case):
    path, start, end = case["path"], case["start"], case["end"]
    whole = start is None
    if player == "ours":
        request = path if whole else f"{path}={start * TICKS_PER_SECOND}#{end * TICKS_PER_SECOND}"
        return [ours, request]
    if player == "sox":
        return ["play", "-q", path] + ([] if whole else ["trim", str(start), f"={end}"])
    if player == "mpv":
        return (["mpv", "--no-config", "--no-video", "--really-quiet", "--ao=alsa"]
                + ([] if whole else [f"--start={start}", f"--end={end}"]) + [path])
    if player == "mpg123":
        if not path.endswith(".mp3"):
            return None
        return (["mpg123", "-q", "-o", "alsa"]
                + ([] if whole else ["-k", mpg123_frames(start), "-n", mpg123_frames(end - start)])
                + [path])
    if player == "ffplay":
        return (["ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet"]
                + ([] if whole else ["-ss", str(start), "-t", str(end - start)]) + [path])
    raise ValueError(player)


def run_once(recorder, spawn, argv, environment):
    """Plays once; returns exec and exit times, the recording and the rusage."""
    time.sleep(SETTLE_SECONDS)
    recorder.begin()
    time.sleep(0.05)
    launcher = subprocess.run([spawn] + argv, env=environment, stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=TIMEOUT_SECONDS, check=True)
    started, ended, status, user, system, rss = launcher.stdout.split()
    time.sleep(AFTER_EXIT_SECONDS)
    first_frame, frames, stamps = recorder.end()
    return {"started": float(started), "ended": float(ended), "status": int(status),
            "cpu_seconds": float(user) + float(system), "rss_kib": int(rss),
            "first_frame": first_frame, "frames": frames, "stamps": stamps}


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
    frames = run["frames"]
    loud = np.flatnonzero(np.any(frames != 0, axis=1))
    result = {"exit": run["status"], "cpu_ms": run["cpu_seconds"] * 1e3,
              "cpu_per_second": run["cpu_seconds"] * 1e3 / (case["expected_frames"] / RATE),
              "rss_mib": run["rss_kib"] / 1024.0,
              "wall_minus_ms": ((run["ended"] - run["started"])
                                - case["expected_frames"] / RATE) * 1e3}
    if len(loud) < 2 * (WINDOW + INSET):
        result["problem"] = "nothing heard" if len(loud) == 0 else "too little heard"
        return result
    first, last = int(loud[0]), int(loud[-1])
    clock = frame_clock(run["stamps"])
    heard_at = clock + (run["first_frame"] + first) / RATE
    last_heard_at = clock + (run["first_frame"] + last + 1) / RATE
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
        if "ours" in players and (name, "ours") in summaries:
            peers = [summaries[(name, p)] for p in players if p != "ours" and (name, p) in summaries]
            cells = [ratio_cell(summaries[(name, "ours")].get(f[0]), [p.get(f[0]) for p in peers], f[3])
                     for f in FIGURES]
            lines.append(f"| {name} | **ours / best peer** | " + " | ".join(cells) + " |")
    if problems:
        lines += ["", "Runs with a problem (left out of the figures they lack):", ""]
        lines += [f"- {p}" for p in problems]
    return "\n".join(lines)


def chart(cases, players, summaries, results):
    data = os.path.join(results, "chart.dat")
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
    png = os.path.join(results, "first_sound_and_tail.png")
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
set title 'Time from exec to the first frame heard (median, ms)'
set ylabel 'ms'
plot for [i=0:{count - 1}] '{data}' using 2*i+2:xtic(1) title word(names, i+1)
set title 'Process life after the last frame heard (median, ms)'
plot for [i=0:{count - 1}] '{data}' using 2*i+3:xtic(1) title word(names, i+1)
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=False)
    os.remove(data)
    return png


def median_of(summaries, case, player, key):
    summary = summaries.get((case, player), {}).get(key)
    return None if summary is None else summary["median"]


def verdict(passed):
    return "met" if passed else "**not met**"


def targets(cases, rows, summaries):
    """The issue's targets, judged on our medians (and every run for the errors)."""
    if not any(player == "ours" for _, player in rows):
        return []
    lines = ["", "## Targets", ""]
    exact = []
    for case in cases:
        runs = rows.get((case["name"], "ours"), [])
        allowed = 1 if case["rate"] != RATE else 0
        errors = [max(abs(r["start_error"]), abs(r["length_error"])) for r in runs if "start_error" in r]
        unmeasured = len(runs) - len(errors)
        note = f", {unmeasured} run(s) not located" if unmeasured else ""
        exact.append(f"{case['name']} {verdict(bool(errors) and max(errors) <= allowed and not unmeasured)}"
                     f" (worst {max(errors) if errors else '—'} frames{note})")
    lines.append("- Start and length error 0 frames (±1 resampled), every run: " + "; ".join(exact))
    quick = []
    for name in ("short-3s", "hour-mp3-cbr", "hour-mp3-vbr"):
        ours = median_of(summaries, name, "ours", "first_sound_ms")
        peers = [median_of(summaries, name, p, "first_sound_ms") for p in PEERS]
        peers = [p for p in peers if p is not None]
        if ours is not None and peers:
            quick.append(f"{name} {ours:.1f} ms vs best peer {min(peers):.1f} ms: "
                         f"{verdict(ours <= min(peers) / 2)}")
    lines.append("- First sound at most half the best peer's: " + "; ".join(quick))
    tails = [f"{c['name']} {median_of(summaries, c['name'], 'ours', 'tail_ms'):.1f} ms"
             for c in cases if median_of(summaries, c["name"], "ours", "tail_ms") is not None]
    worst_tail = max((median_of(summaries, c["name"], "ours", "tail_ms") or 0) for c in cases)
    lines.append(f"- Ends within 10 ms of the last frame heard: {verdict(worst_tail <= 10)} "
                 f"({'; '.join(tails)})")
    peaks = {c["name"]: median_of(summaries, c["name"], "ours", "rss_mib") for c in cases}
    peaks = {k: v for k, v in peaks.items() if v is not None}
    if peaks:
        flat = ""
        if "mp3-cbr" in peaks and "hour-mp3-cbr" in peaks:
            flat = f"; one hour {peaks['hour-mp3-cbr'] - peaks['mp3-cbr']:+.2f} MiB against one minute (CBR)"
        lines.append(f"- Peak RSS under 8 MiB and flat: {verdict(max(peaks.values()) < 8)} "
                     f"(largest {max(peaks.values()):.2f} MiB{flat})")
    cpu = []
    for case in cases:
        ours = median_of(summaries, case["name"], "ours", "cpu_per_second")
        reference = median_of(summaries, case["name"], "mpg123", "cpu_per_second")
        if ours is not None and reference is not None:
            cpu.append(f"{case['name']} {ours:.1f} vs {reference:.1f} ms/s: {verdict(ours <= reference)}")
    lines.append("- CPU per second of audio no more than mpg123's: " + "; ".join(cpu))
    return lines


def from_saved_runs(path, cases):
    """Rows of an earlier run's runs.json, brought to the current figures."""
    lengths = {c["name"]: c["expected_frames"] / RATE for c in cases}
    rows = {}
    for result in json.load(open(path)):
        if "continuity_error" in result:
            result["length_error"] += result["continuity_error"]
            result["dropout_ms"] = -result.pop("continuity_error") * 1e3 / RATE
        result.setdefault("cpu_per_second", result["cpu_ms"] / lengths[result["case"]])
        rows.setdefault((result["case"], result["player"]), []).append(result)
    return rows


def versions(ours):
    """One line per player naming the version measured."""
    probes = {"ours": [ours, "--version"], "sox": ["sox", "--version"], "mpv": ["mpv", "--version"],
              "mpg123": ["mpg123", "--version"], "ffplay": ["ffplay", "-version"]}
    lines = []
    for player, argv in probes.items():
        if argv[0] is None:
            continue
        try:
            output = subprocess.run(argv, capture_output=True, text=True, timeout=10).stdout
        except OSError:
            continue
        first = next((line for line in output.splitlines() if line.strip()), "?")
        lines.append(f"- {player}: `{first.strip()}`")
    return lines


def source_version():
    """The commit the player was built from, and whether the tree differed from it."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    described = subprocess.run(["git", "-C", root, "describe", "--always", "--dirty"],
                               capture_output=True, text=True).stdout.strip()
    return described or "unknown"


def load_average():
    return open("/proc/loadavg").read().split()[0]


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--media", required=True)
    arguments.add_argument("--server", required=True)
    arguments.add_argument("--ours")
    arguments.add_argument("--spawn")
    arguments.add_argument("--results", required=True)
    arguments.add_argument("--rounds", type=int, default=5)
    arguments.add_argument("--players", default=",".join(PLAYERS))
    arguments.add_argument("--cases")
    arguments.add_argument("--from-runs", help="tabulate an earlier runs.json instead of measuring")
    options = arguments.parse_args()
    sys.setswitchinterval(0.0005)

    cases = json.load(open(os.path.join(options.media, "media.json")))
    if options.cases:
        wanted = options.cases.split(",")
        cases = [c for c in cases if c["name"] in wanted]
    players = [p for p in options.players.split(",") if p != "ours" or options.ours]

    environment = dict(os.environ)
    environment.update({
        "PULSE_SERVER": f"unix:{options.server}/native",
        "PULSE_CLIENTCONFIG": f"{options.server}/client.conf",
        "HOME": f"{options.server}/home", "XDG_CONFIG_HOME": f"{options.server}/config",
        "XDG_RUNTIME_DIR": f"{options.server}/runtime",
        "AUDIODRIVER": "alsa", "SDL_AUDIODRIVER": "alsa",
    })
    began = time.monotonic()
    load_before = load_average()
    if options.from_runs:
        rows = from_saved_runs(options.from_runs, cases)
        problems = [f"{r['case']} / {r['player']} / round {r['round'] + 1}: {r['problem']}"
                    for results in rows.values() for r in results if "problem" in r]
        rounds = max(r["round"] for results in rows.values() for r in results) + 1
    else:
        rows, problems = measure(options, cases, players, environment)
        rounds = options.rounds
    report(options, cases, players, rows, problems, rounds, began, load_before)


def measure(options, cases, players, environment):
    references = {c["name"]: np.load(c["reference"]) for c in cases}
    recorder = Recorder(environment)
    time.sleep(0.5)

    rows, problems = {}, []
    began = time.monotonic()
    for round_number in range(options.rounds):
        for case in cases:
            # Rotate the order each round so that no player always follows the same one.
            shift = round_number % len(players)
            for player in players[shift:] + players[:shift]:
                argv = command_line(player, options.ours, case)
                if argv is None:
                    continue
                run = run_once(recorder, options.spawn, argv, environment)
                result = analyse(run, case, references[case["name"]])
                result.update({"case": case["name"], "player": player, "round": round_number})
                rows.setdefault((case["name"], player), []).append(result)
                if "problem" in result or result["exit"] != 0:
                    problems.append(f"{case['name']} / {player} / round {round_number + 1}: "
                                    f"{result.get('problem', '')} exit status {result['exit']}")
                print(f"[{time.monotonic() - began:6.0f} s] round {round_number + 1} {case['name']:13} "
                      f"{player:7} " + " ".join(f"{k}={result[k]:.1f}" for k in
                                                ("first_sound_ms", "tail_ms", "start_error",
                                                 "length_error", "dropout_ms", "cpu_ms",
                                                 "rss_mib") if k in result),
                      file=sys.stderr, flush=True)
    recorder.stop()
    return rows, problems


def report(options, cases, players, rows, problems, rounds, began, load_before):
    summaries = {}
    for key, results in rows.items():
        summaries[key] = {f[0]: summarise([r[f[0]] for r in results if f[0] in r]) for f in FIGURES}
    os.makedirs(options.results, exist_ok=True)
    text = table(cases, players, summaries, problems, rounds)
    conditions = [f"Run of {time.strftime('%Y-%m-%d %H:%M')}, {time.monotonic() - began:.0f} s; "
                  f"{os.cpu_count()} CPUs, load average {load_before} before and {load_average()} after; "
                  "every player on ALSA `default` (the PulseAudio plugin) into a null sink at 44,100 Hz.",
                  "", f"- ours built from `{source_version()}`"] + versions(options.ours)
    text = text + "\n" + "\n".join(targets(cases, rows, summaries)) + "\n\n" + "\n".join(conditions)
    with open(os.path.join(options.results, "results.md"), "w") as output:
        output.write("# Benchmark results\n\n" + text + "\n")
    with open(os.path.join(options.results, "runs.json"), "w") as output:
        json.dump([r for results in rows.values() for r in results], output, indent=0)
    chart(cases, players, summaries, options.results)
    print(text)


if __name__ == "__main__":
    main()
