#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Faults of the sound server and the device, and signals at every stage of
the player's life, on one route from the player to a private server (see
harness.ROUTES): each ends the player promptly, with exit 1 and one clear
line for a fault, or by the signal itself.

    faults.py PLAYER MAKE_FIXTURE ROUTE
"""
import os
import re
import signal
import time

import harness

PROMPT = 1.0            # a failure ends within this many seconds
SIGNAL_PROMPT = 0.3     # a signal ends the player within this many seconds ...
HUNG_PROMPT = 2.5       # ... or this, when a hung server blocks the device's calls
STALL_PROMPT = 3.0      # a hung server is given up within this
IDLE_CPU = 0.3          # CPU seconds a failing start may use at most


def lost(route):
    return f"audio device '{re.escape(route.output_name)}' lost[^\n]*"


def cannot_open(route):
    return f"cannot open audio device '{re.escape(route.device)}': [^\n]+"


def no_device_env(work, server):
    """ALSA's default device made a sound card this machine does not have."""
    config = os.path.join(work, "asound-no-device.conf")
    with open(config, "w") as output:
        output.write("</usr/share/alsa/alsa.conf>\npcm.!default { type hw card 7 device 0 }\n")
    return server.env(**harness.NOWHERE, ALSA_CONFIG_PATH=config)


def check_prompt_failure(checks, case, outcome, pattern, bound=PROMPT):
    print(f"{case}: {outcome.describe()}", flush=True)
    if checks.failure_line(case, outcome, pattern):
        checks.expect(outcome.seconds < bound, case, f"took {outcome.seconds:.3f} s")


def server_faults(checks, player, work, route, long_sound):
    with harness.SoundServer(os.path.join(work, "killed"), route) as server:
        # The server runs, but the player is told to look elsewhere.
        outcome = harness.run([player, long_sound], server.env(**harness.NOWHERE), 10)
        check_prompt_failure(checks, "no sound server", outcome, cannot_open(route))
        checks.expect(outcome.cpu_seconds < IDLE_CPU, "no sound server", f"used {outcome.cpu_seconds:.3f} s CPU")
        if route.device == "alsa":
            outcome = harness.run([player, long_sound], no_device_env(work, server), 10)
            check_prompt_failure(checks, "no audio device", outcome, cannot_open(route))
            checks.expect(outcome.cpu_seconds < IDLE_CPU, "no audio device", f"used {outcome.cpu_seconds:.3f} s CPU")

        running = harness.Running([player, long_sound], server.env())
        time.sleep(1.0)
        os.kill(server.pid(), signal.SIGKILL)
        killed_at = time.monotonic()
        outcome = running.wait(10)
        print(f"server killed during play: {outcome.describe()}", flush=True)
        if checks.failure_line("server killed during play", outcome, lost(route)):
            after = outcome.seconds - (killed_at - running.started)
            checks.expect(after < PROMPT, "server killed during play", f"ended {after:.3f} s after the kill")

    with harness.SoundServer(os.path.join(work, "stopped"), route) as server:
        running = harness.Running([player, long_sound], server.env())
        time.sleep(1.0)
        os.kill(server.pid(), signal.SIGSTOP)
        try:
            stopped_at = time.monotonic()
            outcome = running.wait(10)
        finally:
            os.kill(server.pid(), signal.SIGCONT)
        print(f"server stopped during play: {outcome.describe()}", flush=True)
        if checks.failure_line("server stopped during play", outcome, lost(route)):
            after = outcome.seconds - (stopped_at - running.started)
            checks.expect(after < STALL_PROMPT, "server stopped during play", f"ended {after:.3f} s after the stop")


def signal_case(checks, player, argv, env, number, delay, case, prompt=SIGNAL_PROMPT, before=None,
                may_finish=False):
    """With `may_finish`, a signal that comes as the sound ends may find the
    player exiting 0 already."""
    running = harness.Running([player, *argv], env)
    time.sleep(delay)
    if before:
        before()
    running.signal(number)
    signalled_at = time.monotonic() - running.started
    outcome = running.wait(10)
    name = f"{signal.Signals(number).name} {case}"
    after = outcome.seconds - signalled_at
    print(f"{name} (at {signalled_at:.3f} s): {outcome.describe()}", flush=True)
    finished = may_finish and outcome.status == 0 and outcome.stderr == "" and after < 0.03
    checks.expect(outcome.killed_by == number or finished, name,
                  f"expected death by the signal, got {outcome.describe()}")
    checks.expect(after < prompt, name, f"ended {after:.3f} s after the signal")
    checks.expect("Veskar MP3 Player" not in outcome.stderr, name, f"printed {outcome.stderr!r}")


def signals(checks, player, work, route, short_sound, long_sound, scanned_sound):
    with harness.SoundServer(os.path.join(work, "signals"), route) as server:
        env = server.env()
        # How long a one-second play lives, to catch it while it drains.
        lifetime = harness.run([player, short_sound], env, 10).seconds
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            for delay in (0.0, 0.002, 0.01, 0.03):
                signal_case(checks, player, [scanned_sound], env, number, delay, f"while starting ({delay * 1000:.0f} ms)")
            signal_case(checks, player, [long_sound], env, number, 0.5, "while playing")
            signal_case(checks, player, [short_sound], env, number, max(0.0, lifetime - 0.06), "while draining",
                        may_finish=True)

    # A server that takes the connection but never answers blocks the calls
    # into the device, at the open or during play; a signal must still end
    # the player.
    with harness.SoundServer(os.path.join(work, "silent"), route) as server:
        os.kill(server.pid(), signal.SIGSTOP)
        try:
            for number in (signal.SIGTERM, signal.SIGINT):
                signal_case(checks, player, [long_sound], server.env(), number, 0.3,
                            "while opening the device of a hung server", HUNG_PROMPT)
        finally:
            os.kill(server.pid(), signal.SIGCONT)
    with harness.SoundServer(os.path.join(work, "hangs"), route) as server:
        stopped = []

        def hang():
            os.kill(server.pid(), signal.SIGSTOP)
            stopped.append(True)
            time.sleep(0.3)

        try:
            signal_case(checks, player, [long_sound], server.env(), signal.SIGTERM, 0.7,
                        "while playing into a server that hung", HUNG_PROMPT, before=hang)
        finally:
            if stopped:
                os.kill(server.pid(), signal.SIGCONT)


def main():
    player, make_fixture, route = harness.arguments("PLAYER MAKE_FIXTURE ROUTE", 3, routed=True)
    work = harness.work_directory(f"veskar-faults-{route.name}")
    checks = harness.Checks(f"faults ({route.name})")
    short_sound = harness.make_fixture(make_fixture, os.path.join(work, "short.wav"), "wav", 44100, 2, 1.0)
    long_sound = harness.make_fixture(make_fixture, os.path.join(work, "long.flac"), "flac", 48000, 2, 4.0)
    # Without a Xing frame the whole MP3 is scanned at start-up: a longer load.
    scanned_sound = harness.make_fixture(make_fixture, os.path.join(work, "scanned.mp3"), "mp3-vbr-noxing",
                                         44100, 2, 60.0)
    server_faults(checks, player, work, route, long_sound)
    signals(checks, player, work, route, short_sound, long_sound, scanned_sound)
    checks.finish()


if __name__ == "__main__":
    main()
