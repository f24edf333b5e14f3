# SPDX-License-Identifier: GPL-2.0-or-later
"""A client of the serve mode, for the end-to-end tests and the benchmarks:
a running `PLAYER [OPTIONS] --serve`, its commands written a line each, its
events read on a thread of their own as they come, each with the moment it
came (time.monotonic()).
"""

import json
import os
import subprocess
import threading
import time


def cpu_seconds(pid):
    """The CPU time process `pid` has used (user and system, all its
    threads), in seconds, at the clock tick's resolution."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def play_command(request, identifier, **fields):
    """A play command: `request` as a string or an object, with its id and
    any fields beside them ("repeat", "gap_ms", "tempo", ...)."""
    return {"play": request, "id": identifier, **fields}


def segment_request(path, start_seconds, end_seconds):
    """A request as an object: `path` from `start_seconds` to `end_seconds`."""
    return {"path": path, "start_ticks": int(round(start_seconds * 10_000_000)),
            "duration_ms": int(round((end_seconds - start_seconds) * 1000))}


def final(identifier):
    """Whether an event is the last of the request `identifier`."""
    return lambda event: event.get("id") == identifier and event["event"] in (
        "ended", "stopped", "error")


def is_output(state):
    """Whether an event says the output is `state` ("lost", "restored")."""
    return lambda event: event["event"] == "output" and event["state"] == state


class Served:
    """`player` [OPTIONS] --serve given `commands` (objects, or text as it
    is) on its input, which then closes, run to its end: its status, events,
    standard error and how long it took."""

    def __init__(self, player, environment, commands, options=(), timeout=60):
        if not isinstance(commands, (str, bytes)):
            commands = "".join(json.dumps(command) + "\n" for command in commands)
        started = time.monotonic()
        process = subprocess.run(
            [player, *options, "--serve"], env=environment, capture_output=True, timeout=timeout,
            input=commands.encode() if isinstance(commands, str) else commands)
        self.seconds = time.monotonic() - started
        self.status = process.returncode
        self.events = [json.loads(line) for line in process.stdout.decode().splitlines()]
        self.stderr = process.stderr.decode(errors="replace")


class ServeSession:
    """A running --serve: its events as they come, with when they came."""

    def __init__(self, player, environment, options=(), stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE):
        """`stdout` other than a pipe: the events go there, unread."""
        self.process = subprocess.Popen(
            [player, *options, "--serve"], stdin=subprocess.PIPE, stdout=stdout, stderr=stderr,
            env=environment)
        self.events = []
        self.arrived = threading.Condition()
        # How many events next() has gone past.
        self._taken = 0
        self.reader = None
        if stdout == subprocess.PIPE:
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            event = json.loads(line)
            with self.arrived:
                self.events.append((time.monotonic(), event))
                self.arrived.notify_all()

    def send(self, command):
        """Writes `command`: an object as one JSON line, text or bytes as they are."""
        if isinstance(command, dict):
            command = json.dumps(command) + "\n"
        self.process.stdin.write(command.encode() if isinstance(command, str) else command)
        self.process.stdin.flush()

    def _wait(self, found, timeout):
        """What `found` (called under the lock) returns first that is not
        None, waiting for events up to `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.arrived:
            while True:
                result = found()
                if result is not None:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no such event among {self.plain()}")
                self.arrived.wait(left)

    def wait_for(self, predicate, timeout=10):
        """The first event that satisfies `predicate`, as (moment, event),
        waiting for it."""
        return self._wait(lambda: next(
            ((moment, event) for moment, event in self.events if predicate(event)), None), timeout)

    def wait_count(self, predicate, count, timeout=30):
        """When the `count`th event that satisfies `predicate` came."""
        def found():
            moments = [moment for moment, event in self.events if predicate(event)]
            return moments[count - 1] if len(moments) >= count else None
        return self._wait(found, timeout)

    def next(self, predicate, timeout=30):
        """The first event after those an earlier next() went past that
        satisfies `predicate`, waiting for it; later calls go on after it."""
        def found():
            for index in range(self._taken, len(self.events)):
                if predicate(self.events[index][1]):
                    self._taken = index + 1
                    return self.events[index][1]
            return None
        return self._wait(found, timeout)

    def after(self, moment):
        """The events that came at `moment` or later."""
        with self.arrived:
            return [event for when, event in self.events if when >= moment]

    def plain(self):
        """The events so far, without their moments."""
        with self.arrived:
            return [event for _, event in self.events]

    def cpu_seconds(self):
        return cpu_seconds(self.process.pid)

    def cpu_percent_over(self, seconds):
        """The CPU it takes over the next `seconds`, in % of a core."""
        before = self.cpu_seconds()
        time.sleep(seconds)
        return 100 * (self.cpu_seconds() - before) / seconds

    def close(self, timeout=30):
        """Closes its input and waits for it to end; returns its status.
        Its standard error, when piped, is then in `stderr`."""
        if not self.process.stdin.closed:
            self.process.stdin.close()
        status = self.process.wait(timeout=timeout)
        if self.reader is not None:
            self.reader.join(timeout=5)
        self.stderr = ""
        if self.process.stderr:
            self.stderr = self.process.stderr.read().decode(errors="replace")
            self.process.stderr.close()
        if self.process.stdout:
            self.process.stdout.close()
        return status
