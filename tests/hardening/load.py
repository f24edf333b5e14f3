#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Load through the real player and a private sound server: 16 players
started at once, each with its own segment, all exit 0 with lifetimes that
match their segments; hundreds in sequence leave nothing behind in the
server; one long play keeps its descriptors and threads steady and sleeps
instead of spinning.

    load.py PLAYER MAKE_FIXTURE
"""
import os
import time

import harness

TICKS_PER_SECOND = 10_000_000
CONCURRENT = 16
IN_SEQUENCE = 200
CROWD_SLACK = 2.0      # 16 start-ups at once on two cores
LONG_SECONDS = 3.0
BUSY_CPU = 0.5         # CPU seconds a play of LONG_SECONDS may use at most


def segment_argument(path, start_seconds, length_seconds):
    start = round(start_seconds * TICKS_PER_SECOND)
    end = round((start_seconds + length_seconds) * TICKS_PER_SECOND)
    return f"{path}={start}#{end:08d}"


def crowd(checks, player, env, sound):
    segments = [(0.25 * index, 0.4 + 0.05 * index) for index in range(CONCURRENT)]
    players = [harness.Running([player, segment_argument(sound, start, length)], env)
               for start, length in segments]
    for index, (running, (start, length)) in enumerate(zip(players, segments)):
        outcome = running.wait(length + 15)
        case = f"player {index + 1} of {CONCURRENT} ({length:.2f} s from {start:.2f} s)"
        print(f"{case}: {outcome.describe()}", flush=True)
        checks.played(case, outcome, length - 0.02, length + CROWD_SLACK)


def clients(server):
    return len(server.pactl("list", "short", "clients").splitlines())


def sequence(checks, player, server, sound):
    before = clients(server)
    failures = 0
    started = time.monotonic()
    for index in range(IN_SEQUENCE):
        # 2,500,000 units of 1/50,000 ms: 50 ms from a start that moves along.
        outcome = harness.run([player, f"{sound}={index * 200_000}#2500000"], server.env(), 10)
        if outcome.status != 0 or outcome.stderr:
            failures += 1
            checks.expect(False, f"player {index + 1} in sequence", outcome.describe())
    print(f"{IN_SEQUENCE} players in sequence took {time.monotonic() - started:.1f} s", flush=True)
    checks.expect(failures == 0, "players in sequence", f"{failures} of {IN_SEQUENCE} failed")
    time.sleep(0.2)
    after = clients(server)
    checks.expect(after == before, "players in sequence", f"the server had {before} clients before, {after} after")


def counts(pid):
    descriptors = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as status:
        threads = next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
    return descriptors, threads


def steady_play(checks, player, env, sound):
    running = harness.Running([player, segment_argument(sound, 0.0, LONG_SECONDS)], env)
    samples = []
    time.sleep(0.5)
    while time.monotonic() - running.started < LONG_SECONDS - 0.3:
        try:
            samples.append(counts(running.pid))
        except (FileNotFoundError, ProcessLookupError, StopIteration):
            break
        time.sleep(0.1)
    outcome = running.wait(LONG_SECONDS + 10)
    print(f"a long play: {outcome.describe()}; descriptors and threads {sorted(set(samples))}", flush=True)
    checks.played("a long play", outcome, LONG_SECONDS - 0.02, LONG_SECONDS + 1.0)
    checks.expect(len(samples) > 5 and len(set(samples)) == 1, "a long play",
                  f"descriptors and threads changed while playing: {samples}")
    checks.expect(outcome.cpu_seconds < BUSY_CPU, "a long play",
                  f"used {outcome.cpu_seconds:.3f} s CPU for {LONG_SECONDS} s of sound")


def main():
    player, make_fixture = harness.arguments("PLAYER MAKE_FIXTURE", 2)
    work = harness.work_directory("veskar-load")
    checks = harness.Checks("load")
    sound = harness.make_fixture(make_fixture, os.path.join(work, "long.mp3"), "mp3-cbr", 44100, 2, 10.0)
    with harness.SoundServer(os.path.join(work, "server")) as server:
        crowd(checks, player, server.env(), sound)
        sequence(checks, player, server, sound)
        steady_play(checks, player, server.env(), sound)
    checks.finish()


if __name__ == "__main__":
    main()
