#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""AAC in MP4 against mpv and ffplay, and what --normalize adds, on one
private PulseAudio server (each player through its PulseAudio output).

    aac_bench.py --player PATH --make-fixture PATH --sound-server PATH
                 --spawn PATH --work DIR [--rounds N] [--baseline PATH]
                 [--first-write PATH [--first-write-only]]

(--spawn: bench-spawn, built by `c++ -std=c++20 -O2 -static -o bench-spawn
bench/spawn.cpp` as bench/run builds it.)

Media (made in DIR once, by Debian's ffmpeg; benchmark fixtures only): a
1-min .m4a of the tone fixture (AAC-LC, 44.1 kHz stereo, 128 kb/s) and a
10-hour .m4b made by stream copy of 600 copies of it (about 580 MB).
Measures, each run's spawn to the first frame the sink renders (all runs of
a kind in one recording, interleaved, medians; the recorder's own delay
cancels in differences, so absolute values are "+C"):
- first sound of 0.5 s at 0:02 of the 1-min file: ours, mpv, ffplay;
- first sound at 0:02 and at 30:00 of the 10-hour file: ours, mpv, ffplay;
- first sound of a 6-s phrase (0:20 to 0:26 of the 1-min file, and of a
  1-min VBR MP3 of the same tones), with --normalize and without, and the
  same pinned to two cores (taskset -c 0,1); with --baseline PATH, the same
  rows for that build beside ours ("before");
- with --first-write PATH (bench/first_write.c built by `cc -O2 -shared
  -fPIC -o first_write.so bench/first_write.c -ldl`), the phrases again and
  0.5 s at 0:02 and at 30:00 of the 10-hour file, on all cores and on two,
  3 x rounds each, interleaved: spawn to the first large block written to
  the server's socket, which the sink's periods (tens of ms) do not round;
  "first_write_added_ms" sets the medians side by side (--normalize against
  plain, 30:00 against 0:02); --first-write-only measures nothing else;
- peak RSS (wait4, through bench-spawn) of one play of 0.5 s of each file and position.
Prints one JSON object.
"""

import argparse
import itertools
import json
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import effects_bench  # noqa: E402  (the recorder, the runs and their onsets)

HOURS = 10
MINUTE_COPIES = HOURS * 60


def make_media(options):
    wav = os.path.join(options.work, "tones-60s.wav")
    minute = os.path.join(options.work, "tones-60s.m4a")
    long = os.path.join(options.work, f"tones-{HOURS}h.m4b")
    if not os.path.exists(minute):
        subprocess.run([options.make_fixture, wav, "wav", "44100", "2", "60", "tones"], check=True)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "aac", "-aac_pns", "0",
                        "-b:a", "128k", minute], check=True)
    if not os.path.exists(long):
        listing = os.path.join(options.work, "copies.txt")
        with open(listing, "w") as copies:
            copies.write(f"file '{minute}'\n" * MINUTE_COPIES)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", listing,
                        "-c", "copy", "-f", "ipod", long], check=True)
    return minute, long


def ffplay(file, start, end):
    return ["ffplay", "-v", "quiet", "-nodisp", "-autoexit", "-ss", str(start), "-t",
            str(end - start), file]


def peak_rss_mib(spawn, command, env):
    """Through bench-spawn: a player started from Python would start from
    the harness's high-water RSS."""
    line = subprocess.run([spawn, *command], env=env, check=True, capture_output=True,
                          text=True).stdout.split()
    return int(line[-1]) / 1024


def first_write_ms(shim, command, env):
    """Spawn to the first large block written to a socket (bench/first_write.c):
    on PulseAudio the first frames the server gets; the process is then ended."""
    reading, writing = os.pipe()
    process = subprocess.Popen(command, env=dict(env, LD_PRELOAD=shim, FIRST_WRITE_FD=str(writing)),
                               pass_fds=(writing,), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    spawned = time.monotonic()
    os.close(writing)
    line = os.read(reading, 100).decode()
    os.close(reading)
    process.send_signal(signal.SIGTERM)
    process.wait()
    return 1000 * (float(line.split()[1]) - spawned)


def added_medians(medians):
    """The cost of each target's variant against its reference, from medians:
    --normalize against the plain phrase, 30:00 against 0:02."""
    added = {}
    for name, value in medians.items():
        if " --normalize" in name:
            reference = name.replace(" --normalize", "")
        elif " 30:00" in name:
            reference = name.replace(" 30:00", " 0:02")
        else:
            continue
        added[name] = {"reference": medians[reference], "variant": value,
                       "added": value - medians[reference]}
    return added


def main():
    parser = argparse.ArgumentParser()
    for option in ("--player", "--make-fixture", "--sound-server", "--spawn", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--baseline", help="another build of the player, for the phrases beside ours")
    parser.add_argument("--first-write", help="bench/first_write.c built as a shared object")
    parser.add_argument("--first-write-only", action="store_true",
                        help="with --first-write: no recordings, no RSS")
    options = parser.parse_args()
    os.makedirs(options.work, exist_ok=True)
    options.server_dir = os.path.join(options.work, "server")
    minute, long = make_media(options)
    minute_mp3 = os.path.join(options.work, "tones-60s.mp3")
    if not os.path.exists(minute_mp3):
        subprocess.run([options.make_fixture, minute_mp3, "mp3-vbr", "44100", "2", "60", "tones"],
                       check=True)
    subprocess.run([options.sound_server, "start", options.server_dir, "pulse"], check=True)
    try:
        env = effects_bench.environment(options.server_dir)
        env["SDL_AUDIODRIVER"] = "pulseaudio"
        ours, mpv = effects_bench.ours, effects_bench.mpv
        player = options.player
        pinned = ["taskset", "-c", "0,1"]
        deep = 30 * 60
        plays = {
            "ours 1-min m4a 0:02": ours(player, minute, 2, 2.5),
            "mpv 1-min m4a 0:02": mpv(minute, 2, 2.5),
            "ffplay 1-min m4a 0:02": ffplay(minute, 2, 2.5),
            "ours 10-h m4b 0:02": ours(player, long, 2, 2.5),
            "ours 10-h m4b 30:00": ours(player, long, deep, deep + 0.5),
            "mpv 10-h m4b 0:02": mpv(long, 2, 2.5),
            "mpv 10-h m4b 30:00": mpv(long, deep, deep + 0.5),
            "ffplay 10-h m4b 0:02": ffplay(long, 2, 2.5),
            "ffplay 10-h m4b 30:00": ffplay(long, deep, deep + 0.5),
        }
        players = [("ours", player)] + ([("before", options.baseline)] if options.baseline else [])
        phrases = []
        for (name, program), (kind, file), (cores, prefix), options_given in itertools.product(
                players, (("m4a", minute), ("mp3", minute_mp3)), (("", []), (", 2 cores", pinned)),
                ([], ["--normalize"])):
            label = f"{name} 6-s {kind} phrase{' --normalize' if options_given else ''}{cores}"
            phrases.append((label, prefix + ours(program, file, 20, 26, *options_given), 1.0))
        results = {}
        if not options.first_write_only:
            results["first_sound_ms"] = effects_bench.first_sounds(
                options, env, [(name, command, None) for name, command in plays.items()] + phrases,
                pause=0.4)
        if options.first_write:
            depths = [(f"ours 10-h m4b {at}{cores}", prefix + ours(player, long, start, start + 0.5))
                      for cores, prefix in (("", []), (", 2 cores", pinned))
                      for at, start in (("0:02", 2), ("30:00", deep))]
            writes = {}
            for _ in range(3 * options.rounds):
                for name, command in [(name, command) for name, command, _ in phrases] + depths:
                    writes.setdefault(name, []).append(
                        first_write_ms(options.first_write, command, env))
                    time.sleep(0.1)
            medians = {name: statistics.median(values) for name, values in writes.items()}
            results["first_write_ms"] = medians
            results["first_write_added_ms"] = added_medians(medians)
        if not options.first_write_only:
            results["peak_rss_mib"] = {name: peak_rss_mib(options.spawn, command, env)
                                       for name, command in plays.items()}
        print(json.dumps(results, indent=1))
    finally:
        subprocess.run([options.sound_server, "stop", options.server_dir], check=False)


if __name__ == "__main__":
    sys.exit(main())
