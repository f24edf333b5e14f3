# SPDX-License-Identifier: GPL-2.0-or-later
"""What the hardening tests share: running the player with a time bound and
its CPU time, a private sound server, the routes from the player to it,
fixtures, and checks that collect every failure before the test ends.

Each test script starts its own sound server (scripts/sound-server) in its
own directory: the fault tests kill and stop servers, and the load test plays
many streams at once, which must disturb neither each other nor the
end-to-end tests that record the shared server.
"""
import argparse
import array
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import typing
import wave

TITLE = "Veskar MP3 Player: "
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these tests

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOUND_SERVER = os.path.join(ROOT, "scripts", "sound-server")


class Outcome:
    """How one run of the player ended."""

    def __init__(self, status, killed_by, stdout, stderr, seconds, cpu_seconds, timed_out):
        self.status = status          # exit status, or None when a signal ended it
        self.killed_by = killed_by    # the signal that ended it, or None
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds        # wall-clock lifetime
        self.cpu_seconds = cpu_seconds
        self.timed_out = timed_out    # killed by the test for running too long

    def describe(self):
        if self.timed_out:
            how = "still running after the bound (killed)"
        elif self.killed_by is not None:
            how = f"killed by {signal.Signals(self.killed_by).name}"
        else:
            how = f"exit {self.status}"
        return (f"{how} after {self.seconds:.3f} s ({self.cpu_seconds:.3f} s CPU), "
                f"stderr {self.stderr!r}")


class Running:
    """A started player: wait for it with a bound, or signal it first."""

    def __init__(self, command, env, cwd=None):
        self._stdout = tempfile.TemporaryFile()
        self._stderr = tempfile.TemporaryFile()
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=self._stdout, stderr=self._stderr)
        self.pid = self.process.pid

    def signal(self, number):
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.pid, number)

    def wait(self, bound_seconds):
        """Reaps the player (killing it once `bound_seconds` have passed)."""
        deadline = self.started + bound_seconds
        timed_out = False
        while True:
            pid, wait_status, usage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                break
            if time.monotonic() > deadline and not timed_out:
                timed_out = True
                self.signal(signal.SIGKILL)
            time.sleep(0.002)
        seconds = time.monotonic() - self.started
        self.process.returncode = os.waitstatus_to_exitcode(wait_status)
        outputs = []
        for stream in (self._stdout, self._stderr):
            stream.seek(0)
            outputs.append(stream.read().decode("utf-8", "backslashreplace"))
            stream.close()
        status = os.WEXITSTATUS(wait_status) if os.WIFEXITED(wait_status) else None
        killed_by = os.WTERMSIG(wait_status) if os.WIFSIGNALED(wait_status) else None
        return Outcome(status, killed_by, outputs[0], outputs[1], seconds,
                       usage.ru_utime + usage.ru_stime, timed_out)


class PlayerRun:
    """`player` run with `arguments` to its end: its status, what it printed
    (decoded, bytes that are not UTF-8 replaced) and how long it took."""

    def __init__(self, player, arguments, environment, timeout=30):
        started = time.monotonic()
        process = subprocess.run([player, *arguments], capture_output=True, env=environment,
                                 timeout=timeout)
        self.seconds = time.monotonic() - started
        self.status = process.returncode
        self.stdout = process.stdout.decode(errors="replace")
        self.stderr = process.stderr.decode(errors="replace")


def run(command, env, bound_seconds, cwd=None):
    return Running(command, env, cwd).wait(bound_seconds)


class Checks:
    """Collects failed expectations, so one run reports every broken case."""

    def __init__(self, name):
        self.name = name
        self.failures = []
        self.passed = 0

    def expect(self, condition, case, message):
        if condition:
            self.passed += 1
        else:
            self.failures.append(f"{case}: {message}")
            print(f"FAIL {case}: {message}", flush=True)
        return condition

    def failure_line(self, case, outcome, message_pattern, status=1):
        """The run failed with `status` and exactly one line matching
        `message_pattern` (a regular expression of the text after the title,
        without the final ".")."""
        expected = re.escape(TITLE) + message_pattern + r"\.\n"
        ok = (not outcome.timed_out and outcome.status == status
              and re.fullmatch(expected, outcome.stderr) is not None)
        return self.expect(ok, case, f"expected exit {status} and /{message_pattern}/, got {outcome.describe()}")

    def played(self, case, outcome, low_seconds, high_seconds):
        ok = (not outcome.timed_out and outcome.status == 0 and outcome.stderr == ""
              and low_seconds <= outcome.seconds <= high_seconds)
        return self.expect(ok, case, f"expected exit 0 within {low_seconds:.2f}..{high_seconds:.2f} s, "
                           f"got {outcome.describe()}")

    def finish(self):
        print(f"{self.name}: {self.passed} checks passed, {len(self.failures)} failed")
        for failure in self.failures:
            print(f"  {failure}")
        sys.exit(1 if self.failures else 0)


class Route(typing.NamedTuple):
    """One way from the player to a private server's sink."""
    name: str                    # as the tests' command lines and names say it
    server_kind: str             # scripts/sound-server's KIND
    device: str                  # VESKAR_AUDIO_DEVICE, and the name a failed open gives
    through_pipewire_alsa: bool  # ALSA_CONFIG_PATH=DIR/alsa.conf
    output_name: str             # the open output's name, as a failure during play gives it
    stream: tuple                # the player's stream as the server lists it (see playback_streams)


ROUTES = (
    Route("pipewire", "pipewire", "pipewire", False, "pipewire", ("VeskarAudioPlayer", None)),
    Route("pulse", "pulse", "pulse", False, "pulse", ("VeskarAudioPlayer", None)),
    # pipewire-alsa to the PipeWire server.
    Route("alsa_pipewire", "pipewire", "alsa", True, "alsa:default",
          ("PipeWire ALSA [VeskarAudioPlayer]", None)),
    # libasound2-plugins' pulse plugin to the PulseAudio server.
    Route("alsa_pulse", "pulse", "alsa", False, "alsa:default", ("ALSA plug-in [VeskarAudioPlayer]", None)),
)


def route_named(name):
    route = next((route for route in ROUTES if route.name == name), None)
    if route is None:
        sys.exit(f"unknown route {name!r}; the routes are {', '.join(route.name for route in ROUTES)}")
    return route


# What the caller's environment may say about servers and devices: none of
# it reaches the player, so that a route is only what it claims.
SOUND_VARIABLES = ("PULSE_SERVER", "PULSE_CLIENTCONFIG", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR",
                   "ALSA_CONFIG_PATH", "VESKAR_AUDIO_DEVICE")

# Server addresses at which nothing listens, for a route's environment.
NOWHERE = {"PULSE_SERVER": "unix:/nonexistent/native", "PIPEWIRE_REMOTE": "/nonexistent/pipewire-0",
           "PIPEWIRE_RUNTIME_DIR": "/nonexistent"}


def server_variables(directory):
    """What scripts/sound-server exports in DIR/env for a client of the server in DIR."""
    variables = {}
    with open(os.path.join(directory, "env")) as exports:
        for line in exports:
            name, _, value = line.strip().removeprefix("export ").partition("=")
            variables[name] = value
    return variables


def server_environment(directory, **extra):
    """The caller's environment, with what scripts/sound-server exports for
    a client of the server in `directory` and `extra` over it."""
    return {**os.environ, **server_variables(directory), **extra}


def route_environment(route, directory, **extra):
    """The environment of a player that plays to the server in `directory`
    by `route`, or by its own choice of output when `route` is None."""
    environment = {name: value for name, value in os.environ.items() if name not in SOUND_VARIABLES}
    environment.update(server_variables(directory))
    if route is not None:
        environment["VESKAR_AUDIO_DEVICE"] = route.device
        if route.through_pipewire_alsa:
            environment["ALSA_CONFIG_PATH"] = os.path.join(directory, "alsa.conf")
    environment.update(extra)
    return environment


def playback_streams(route, directory):
    """The playback streams the server in `directory` lists now, as pairs of
    their application's name and, on PipeWire, the client API they came
    through (None for a native stream; pipewire-pulse names itself)."""
    return [(found.get("application.name"), found.get("client.api"))
            for found in playback_stream_properties(route, directory)]


def playback_stream_properties(route, directory):
    """The properties of each playback stream the server in `directory`
    lists now ("application.name", "media.name", ...)."""
    environment = route_environment(route, directory)
    if route.server_kind == "pipewire":
        listed = subprocess.run(["pw-dump"], env=environment, check=True, capture_output=True,
                                text=True, timeout=10).stdout
        properties = [(item.get("info") or {}).get("props") or {} for item in json.loads(listed)]
        properties = [found for found in properties if found.get("media.class") == "Stream/Output/Audio"]
    else:
        listed = subprocess.run(["pactl", "--format=json", "list", "sink-inputs"], env=environment,
                                check=True, capture_output=True, text=True, timeout=10).stdout
        properties = [sink_input["properties"] for sink_input in json.loads(listed)]
    return properties


class SoundServer:
    """A private sound server in `directory`, started by `script` (scripts/
    sound-server) and stopped on exit: of `kind`, else the kind `route` plays
    to, else PulseAudio."""

    def __init__(self, directory, route=None, kind=None, script=SOUND_SERVER):
        self.directory = os.path.abspath(directory)
        self.route = route
        self.kind = kind or (route.server_kind if route else "pulse")
        self.script = script

    def __enter__(self):
        subprocess.run([self.script, "start", self.directory, self.kind], check=True)
        return self

    def __exit__(self, *exception):
        self.stop()

    def stop(self):
        subprocess.run([self.script, "stop", self.directory], check=False)

    def pid(self):
        """The server proper: pulseaudio, or the pipewire daemon."""
        with open(os.path.join(self.directory, "pid")) as pid_file:
            return int(pid_file.read())

    def env(self, **extra):
        return route_environment(self.route, self.directory, **extra)

    def pactl(self, *arguments):
        return subprocess.run(["pactl", *arguments], env=self.env(), check=True,
                              capture_output=True, text=True, timeout=10).stdout



class Recording:
    """Records the sink's monitor of the server in `directory` (started by
    `sound_server`, scripts/sound-server) for as long as the block runs."""

    def __init__(self, sound_server, directory, path):
        self.sound_server = sound_server
        self.directory = directory
        self.path = path

    def __enter__(self):
        subprocess.run([self.sound_server, "record", self.directory, self.path], check=True)
        return self

    def __exit__(self, *exception):
        subprocess.run([self.sound_server, "stop-record", self.directory], check=True)

    def samples(self):
        with wave.open(self.path) as recording:
            return array.array("h", recording.readframes(recording.getnframes()))

    def loudest(self):
        return max((abs(sample) for sample in self.samples()), default=0)


class SegmentCheck(typing.NamedTuple):
    """segment_check's verdict on a recording."""
    exact: bool    # the recording holds the segment, frame for frame
    report: str    # what it printed: its finding, or why it found none
    finding: dict  # its finding, or {"error": what it printed} when it printed none


def check_segment(segment_check, file, start_frame, frames, recording_path, tolerance_frames=None):
    """Runs `segment_check` (tests/tools): whether the recording holds the
    `frames` frames of `file` from `start_frame`, its edges within
    `tolerance_frames` (None: the tool's own, 0)."""
    command = [segment_check, file, str(start_frame), str(frames), recording_path]
    if tolerance_frames is not None:
        command += ["--tolerance-frames", str(tolerance_frames)]
    check = subprocess.run(command, capture_output=True, text=True)
    report = check.stdout + check.stderr
    try:
        finding = json.loads(check.stdout)
    except ValueError:
        finding = {"error": report}
    return SegmentCheck(check.returncode == 0, report, finding)


def make_fixture(tool, path, kind, rate, channels, seconds, signal_kind="tones"):
    subprocess.run([tool, path, kind, str(rate), str(channels), str(seconds), signal_kind], check=True)
    return path


def write_repeated(source, start_frame, frames, count, gap_frames, path):
    """Writes to `path` what a segment of `source` (a 16-bit WAV file at the
    output's rate) played `count` times sounds like: its frames
    [start_frame, start_frame + frames), each repetition after `gap_frames`
    of silence but the first. Returns `path` and its length in frames, for
    segment_check."""
    with wave.open(source) as reader:
        reader.setpos(start_frame)
        segment = reader.readframes(frames)
        channels, width, rate = reader.getnchannels(), reader.getsampwidth(), reader.getframerate()
    gap = bytes(gap_frames * channels * width)
    with wave.open(path, "wb") as writer:
        writer.setnchannels(channels)
        writer.setsampwidth(width)
        writer.setframerate(rate)
        writer.writeframes(gap.join([segment] * count))
    return path, count * frames + (count - 1) * gap_frames


def work_directory(name):
    """A fresh directory for one test script's files."""
    base = os.environ.get("VESKAR_HARDENING_DIR") or tempfile.gettempdir()
    directory = os.path.join(base, name)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    return directory


def bench_arguments(tools, options):
    """The command line of a benchmark script: the paths `tools` names
    ("--player", "--make-fixture", ...) and --work DIR, each required, and
    `options`, the script's own (a name and add_argument's keywords). DIR is
    made and given as an absolute path: the player runs in other folders."""
    parser = argparse.ArgumentParser()
    for tool in (*tools, "--work"):
        parser.add_argument(tool, required=True)
    for option, keywords in options.items():
        parser.add_argument(option, **keywords)
    parsed = parser.parse_args()
    parsed.work = os.path.abspath(parsed.work)
    os.makedirs(parsed.work, exist_ok=True)
    return parsed


def arguments(usage, count, routed=False):
    """The command line's paths; with `routed`, a route's name follows them."""
    if len(sys.argv) != count + 1:
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} {usage}")
    # The tests run the player from other working directories.
    paths = [os.path.abspath(argument) for argument in sys.argv[1:count + 1 - routed]]
    return [*paths, route_named(sys.argv[count])] if routed else paths
