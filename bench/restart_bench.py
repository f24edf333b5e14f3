#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The serve mode across a restart of its sound server, on a private server
of each kind (scripts/sound-server), through the player's automatic choice.

    restart_bench.py --player PATH --make-fixture PATH --segment-check PATH
                     --sound-server PATH --work DIR [--stacks pipewire,pulse]
                     [--rounds N]

Each round, on one --serve session:
- CPU while idle: a short request played, then the CPU time used over
  CPU_SECONDS of idle (utime + stime of /proc/PID/stat);
- the server killed (SIGKILL, `sound-server kill`) while a 4-s request plays
  and a 1-s one waits: kill -> the "lost" event; the cut request's frames;
- a third 1-s request sent while lost, then the CPU time over CPU_SECONDS
  of waiting for a server;
- the server started again with the player held (SIGSTOP) until the server
  and a recorder of its sink run, then let go: SIGCONT -> "restored" (the
  open itself), and the two queued requests recorded and compared, as one
  segment of the file (1-3 s), with segment_check: the next request after
  "restored" exact and nothing queued lost;
- killed and started again once more without holding the player: the
  server's socket taking connections again (polled every 5 ms) ->
  "restored", which the back-off (100 ms doubling to 1 s) bounds, and the
  request sent while lost heard in full.
Prints one JSON object: the rounds and their medians per stack.
"""

import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "hardening"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402  (the private servers and their environments)
import serve_client  # noqa: E402  (the serve mode's client)
from serve_client import final, is_output  # noqa: E402

RATE = 44100
CPU_SECONDS = 5.0


class Session(serve_client.ServeSession):
    """A --serve session, once it is ready."""

    def __init__(self, player, environment):
        super().__init__(player, environment, stderr=None)
        self.wait(lambda event: event["event"] == "ready")

    def play(self, file, start, end, identifier):
        self.send(serve_client.play_command(serve_client.segment_request(file, start, end),
                                            identifier))

    def wait(self, predicate, timeout=30):
        return self.wait_for(predicate, timeout)


def listening_after(path, since):
    """Waits until the unix socket `path` takes connections; returns when."""
    while True:
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(path)
            return time.monotonic()
        except OSError:
            time.sleep(0.005)
        finally:
            probe.close()
        if time.monotonic() - since > 60:
            raise RuntimeError(f"nothing listens at {path}")


def one_round(arguments, server, environment, file, number):
    sound_server = arguments.sound_server
    session = Session(arguments.player, environment)
    result = {}
    try:
        session.play(file, 5.0, 5.2, "warm")
        session.wait(final("warm"))
        time.sleep(0.5)
        result["cpu_idle_percent"] = round(session.cpu_percent_over(CPU_SECONDS), 2)

        session.play(file, 0.0, 4.0, "cut")
        session.play(file, 1.0, 2.0, "queued")
        session.wait(lambda event: event.get("id") == "cut" and event["event"] == "started")
        time.sleep(0.5)
        killed = time.monotonic()
        subprocess.run([sound_server, "kill", server], check=True)
        lost_at, _ = session.wait(is_output("lost"))
        _, cut = session.wait(final("cut"))
        result["kill_to_lost_ms"] = round((lost_at - killed) * 1e3, 1)
        result["cut"] = cut
        session.play(file, 2.0, 3.0, "while lost")
        time.sleep(0.5)
        result["cpu_waiting_percent"] = round(session.cpu_percent_over(CPU_SECONDS), 2)

        recording = os.path.join(arguments.work, f"restored-{number}.wav")
        session.process.send_signal(signal.SIGSTOP)
        try:
            subprocess.run([sound_server, "restart", server], check=True)
            subprocess.run([sound_server, "record", server, recording], check=True)
            let_go = time.monotonic()
        finally:
            session.process.send_signal(signal.SIGCONT)
        restored_at, _ = session.wait(is_output("restored"), timeout=15)
        session.wait(final("while lost"))
        time.sleep(0.3)
        subprocess.run([sound_server, "stop-record", server], check=True)
        result["let_go_to_restored_ms"] = round((restored_at - let_go) * 1e3, 1)
        result["finals_after_restored"] = [
            event for event in session.after(restored_at)
            if event["event"] in ("ended", "stopped", "error")]
        check = harness.check_segment(arguments.segment_check, file, RATE, 2 * RATE, recording)
        result["queued_recorded"] = {key: check.finding.get(key) for key in (
            "found", "start_error_frames", "length_error_frames", "mismatched_frames", "error")
            if key in check.finding}
        result["queued_exact"] = check.exact

        session.play(file, 0.0, 4.0, "cut again")
        session.wait(lambda event: event.get("id") == "cut again" and event["event"] == "started")
        subprocess.run([sound_server, "kill", server], check=True)
        session.wait_count(is_output("lost"), 2)
        session.play(file, 3.0, 3.5, "after")
        time.sleep(1.0)
        # The socket the player's first choice connects to.
        socket_path = os.path.join(server, "pipewire-0" if arguments.stack == "pipewire"
                                   else "native")
        started = time.monotonic()
        restarting = subprocess.Popen([sound_server, "restart", server])
        answered = listening_after(socket_path, started)
        restored = session.wait_count(is_output("restored"), 2, timeout=15)
        if restarting.wait(timeout=60) != 0:
            raise RuntimeError("the server did not start again")
        result["answers_to_restored_ms"] = round((restored - answered) * 1e3, 1)
        _, after = session.wait(final("after"))
        result["after_second_restart"] = after
        result["status"] = session.close()
    finally:
        if session.process.poll() is None:
            session.process.kill()
    return result


def summary(rounds):
    def median(key):
        values = [round_[key] for round_ in rounds if round_.get(key) is not None]
        return round(statistics.median(values), 2) if values else None

    return {
        "median_kill_to_lost_ms": median("kill_to_lost_ms"),
        "median_let_go_to_restored_ms": median("let_go_to_restored_ms"),
        "median_answers_to_restored_ms": median("answers_to_restored_ms"),
        "median_cpu_idle_percent": median("cpu_idle_percent"),
        "median_cpu_waiting_percent": median("cpu_waiting_percent"),
        "rounds_queued_exact": sum(1 for round_ in rounds if round_.get("queued_exact")),
        "rounds_nothing_lost": sum(1 for round_ in rounds if round_.get("finals_after_restored") == [
            {"event": "ended", "id": "queued", "frames": RATE},
            {"event": "ended", "id": "while lost", "frames": RATE}]),
        "rounds_heard_after_second_restart": sum(
            1 for round_ in rounds if round_.get("after_second_restart") == {
                "event": "ended", "id": "after", "frames": RATE // 2}),
        "rounds": len(rounds),
    }


def main():
    arguments = harness.bench_arguments(
        ("--player", "--make-fixture", "--segment-check", "--sound-server"),
        {"--stacks": {"default": "pipewire,pulse"}, "--rounds": {"type": int, "default": 5}})
    file = harness.make_fixture(arguments.make_fixture, os.path.join(arguments.work, "noise.mp3"),
                                "mp3-vbr", RATE, 2, 6, "noise")
    results = {}
    for stack in arguments.stacks.split(","):
        arguments.stack = stack
        server = os.path.join(arguments.work, stack)
        with harness.SoundServer(server, kind=stack, script=arguments.sound_server):
            # The player's automatic choice: no device or ALSA configuration
            # of the caller's.
            environment = harness.route_environment(None, server)
            rounds = [one_round(arguments, server, environment, file, number)
                      for number in range(arguments.rounds)]
        results[stack] = {**summary(rounds), "each": rounds}
        print(json.dumps({stack: results[stack]}), file=sys.stderr, flush=True)
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
