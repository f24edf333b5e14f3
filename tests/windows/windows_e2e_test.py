#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The Windows build through wine into a private PulseAudio (wine's WASAPI
goes through winepulse): segments exact, recorded and compared with the
Windows build's own decode; failures with their lines and statuses; Ctrl+C
fading the sound out; paths and requests in UTF-16, with a character outside
the BMP and an unpaired surrogate; a caller that passes no handles; the
serve mode through a pipe, its segments recorded as the one-shot mode's,
and in a console.

A recorded run that is not exact is run once more, and said so: on two busy
cores wine's PulseAudio stream now and then misses one 10-ms period.

The effects as on Linux (tests/effects_e2e): stretched segments of their
exact length, speech normalized to within 0.5 LU; AAC in MP4 and in ADTS
frames exact, whole and by segment.

Usage: windows_e2e_test.py WINDOWS_BUILD MAKE_FIXTURE SOUND_SERVER SERVER_DIR WINE_DIR EFFECTS_CHECK
"""

import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hardening"))
import harness  # noqa: E402  (the private server's environment, the recorder)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "effects_e2e"))
import effects_signals  # noqa: E402  (the effects' signals and checks, as on Linux)
import large_files  # noqa: E402  (files of gigabytes made here)

WINDOWS_BUILD, MAKE_FIXTURE, SOUND_SERVER, SERVER_DIR, WINE_DIR = sys.argv[1:6]
# A Linux tool: it measures the recordings.
EFFECTS_CHECK = sys.argv[6]
PLAYER = os.path.join(WINDOWS_BUILD, "VeskarAudioPlayer.exe")
CONSOLE_PLAYER = os.path.join(WINDOWS_BUILD, "VeskarAudioPlayerConsole.exe")
LAUNCH = os.path.join(WINDOWS_BUILD, "launch.exe")
SEGMENT_CHECK = os.path.join(WINDOWS_BUILD, "segment_check.exe")
RATE = 44100
TITLE = "Veskar MP3 Player: "
# Wine's start of a process (~0.5 s with a running server), the output's
# latency and its drain.
SLACK_SECONDS = 1.2
# Wine's threads get no real-time priority of their own: on two busy cores
# its PulseAudio stream then misses a period in one run of three. Where the
# tests may (as root), the whole process runs at the priority the player
# asks for on Linux, as Windows runs its audio engine at a real-time one.
REAL_TIME = ["chrt", "-r", "4"] if os.geteuid() == 0 else []
# How wine reports a Windows exit code to Linux: its low byte.
CONTROL_C_EXIT = 0xC000013A & 0xFF


def ticks(seconds):
    return int(round(seconds * 10_000_000))


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def environment():
    variables = harness.route_environment(None, SERVER_DIR)
    variables.update(WINEPREFIX=os.path.join(WINE_DIR, "prefix"), WINEDEBUG="-all",
                     PULSE_CLIENTCONFIG=wine_client_config(variables["PULSE_CLIENTCONFIG"]))
    return variables


def wine_client_config(server_config):
    """The server's client.conf without memfd blocks (nor shared memory at all): PulseAudio 16 aborts
    (its issue 824) after wine's stream has sent it some beside a recorder."""
    path = os.path.join(WINE_DIR, "client.conf")
    with open(server_config) as given, open(path, "w") as config:
        config.write(given.read() + "\nenable-memfd = no\nenable-shm = no\n")
    return path


class Server:
    """A --serve under wine: commands through a pipe to its standard input,
    its events read from the file its standard output goes to (wine's
    background processes may hold a pipe of it open)."""

    def __init__(self, folder):
        self.out_path = os.path.join(folder, "serve-stdout")
        self.error_path = os.path.join(folder, "serve-stderr")
        with open(self.out_path, "wb") as out, open(self.error_path, "wb") as error:
            self.process = subprocess.Popen([*REAL_TIME, "wine", CONSOLE_PLAYER, "--serve"],
                                            stdin=subprocess.PIPE, stdout=out, stderr=error,
                                            env=environment())

    def send(self, *commands):
        for command in commands:
            line = command if isinstance(command, str) else json.dumps(command)
            self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def events(self):
        with open(self.out_path, "rb") as out:
            lines = out.read().split(b"\n")[:-1]  # a line still being written waits
        return [json.loads(line) for line in lines]

    def wait_for(self, event, timeout=20):
        """Waits until `event` (a dict) has come; fails with what came."""
        deadline = time.monotonic() + timeout
        while event not in self.events():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError(f"no {event} among {self.events()}")
            time.sleep(0.02)

    def wait_for_final(self, identifier, timeout=20):
        """The ended or stopped event of request `identifier`, waiting for it."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events():
                if event.get("id") == identifier and event["event"] in ("ended", "stopped"):
                    return event
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError(f"no end of {identifier!r} among {self.events()}")
            time.sleep(0.02)

    def close(self, timeout=20):
        """Ends its input; returns its status and its standard error."""
        self.process.stdin.close()
        status = self.process.wait(timeout=timeout)
        with open(self.error_path, "rb") as error:
            return status, error.read()


class Run:
    """A program run under wine. Its output goes to files: wine's background
    processes may inherit the handles and hold a pipe open for seconds."""

    def __init__(self, program, arguments, folder, timeout=60, interrupt_after=None):
        out_path, error_path = os.path.join(folder, "stdout"), os.path.join(folder, "stderr")
        with open(out_path, "wb") as out, open(error_path, "wb") as error:
            started = time.monotonic()
            process = subprocess.Popen([*REAL_TIME, "wine", program, *arguments],
                                       stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=error, env=environment())
            if interrupt_after is not None:
                time.sleep(interrupt_after)
                process.send_signal(signal.SIGINT)
                self.interrupted = time.monotonic()
            self.status = process.wait(timeout=timeout)
            self.ended = time.monotonic()
            self.seconds = self.ended - started
        with open(out_path, "rb") as out, open(error_path, "rb") as error:
            self.stdout, self.stderr = out.read(), error.read()


def inserted_silence(finding):
    """Whether segment_check's finding shows the known fault of wine's
    stream on a busy machine: a period or two of silence inserted into the
    segment, its start exact and nothing lost. Silence inserted within the
    first frames of sound that segment_check compares to find the start
    hides the start: then the segment is not found, and what was heard is
    longer than the segment's sound (its frames from the first to the last
    that is not silent: a decode may end in silence)."""
    try:
        found = json.loads(finding)
    except ValueError:
        return False
    if found.get("found") is False:
        return found.get("length_error_frames", 0) > 0
    return found.get("start_error_frames") == 0 and found.get("length_error_frames", 0) > 0


def adts_packets(path):
    """How many ADTS frames `path` holds (each of one packet, as ffmpeg
    writes them)."""
    with open(path, "rb") as file:
        data = file.read()
    count = offset = 0
    while offset + 6 < len(data) and data[offset] == 0xFF and data[offset + 1] & 0xF0 == 0xF0:
        offset += ((data[offset + 3] & 0x03) << 11) | (data[offset + 4] << 3) | (data[offset + 5] >> 5)
        count += 1
    return count


class WindowsTest(unittest.TestCase):
    retried = []

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="veskar-windows-e2e-")
        cls.fixtures = {}
        for name, form, rate, seconds, kind in [
            ("noise.mp3", "mp3-vbr", 44100, 4, "noise"),
            ("noise48k.wav", "wav", 48000, 3, "noise"),
            ("noise.ogg", "ogg", 44100, 3, "noise"),
            ("noise.flac", "flac", 44100, 3, "noise"),
            ("every.wav", "wav", 44100, 3, "every-value"),
            # Half an hour and more, to play from deep inside.
            ("long.mp3", "mp3-cbr", 44100, 1810, "noise"),
            # Frames of one size, repeated into a file of gigabytes.
            ("frames48k.mp3", "mp3-cbr", 48000, 10, "noise"),
        ]:
            path = os.path.join(cls.folder, name)
            subprocess.run([MAKE_FIXTURE, path, form, str(rate), "2", str(seconds), kind], check=True)
            cls.fixtures[name] = path
        with open(os.path.join(cls.folder, "random.mp3"), "wb") as damaged:
            damaged.write(os.urandom(64 * 1024))
        # AAC in MP4 and in ADTS frames, encoded by ffmpeg from the noise.
        source = os.path.join(cls.folder, "aac-source.wav")
        subprocess.run([MAKE_FIXTURE, source, "wav", "44100", "2", "3", "noise"], check=True)
        for name in ("noise.m4a", "noise.aac"):
            cls.fixtures[name] = os.path.join(cls.folder, name)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", source, "-c:a", "aac",
                            "-aac_pns", "0", cls.fixtures[name]], check=True)
        # The first stream of a fresh prefix and server comes while wine's
        # services still start: it is not the one recorded.
        Run(PLAYER, [f"{windows_path(cls.fixtures['noise.ogg'])}=0#{ticks(0.5)}"], cls.folder)

    @classmethod
    def tearDownClass(cls):
        if cls.retried:
            print("retried after silence inserted by wine: " + ", ".join(cls.retried),
                  file=sys.stderr)

    def run_program(self, program, *arguments, **options):
        return Run(program, list(arguments), self.folder, **options)

    def check(self, recording, file, start_frame, frames, tolerance):
        check = self.run_program(SEGMENT_CHECK, windows_path(file), str(start_frame), str(frames),
                                 windows_path(recording.path), "--tolerance-frames",
                                 str(tolerance))
        return check.status == 0, check.stdout.decode(errors="replace")

    def recorded_exactly(self, case, file, start, frames, tolerance, play):
        """Records while `play()` plays and checks that the recording is
        `frames` frames of `file` from `start` s, within `tolerance`. A run
        that is not exact is run again, up to twice, only when wine's stream
        inserted silence into it (the start exact, the sound longer, never
        shorter): any other fault fails at once. Returns what the last
        `play()` returned."""
        for attempt in range(3):
            recording_path = os.path.join(self.folder, "recording.wav")
            with harness.Recording(SOUND_SERVER, SERVER_DIR, recording_path) as recording:
                played = play()
            exact, finding = self.check(recording, file, round(start * RATE), frames, tolerance)
            if exact or not inserted_silence(finding):
                break
            WindowsTest.retried.append(f"{case}: {finding}")
        self.assertTrue(exact, f"{case}: {finding}")
        return played

    def play_recorded(self, case, file, start, end, frames, tolerance=0, program=None,
                      request=None, slack=SLACK_SECONDS):
        """Plays one request, recorded, and checks that the process ends with
        the sound, `slack` seconds at most after its length."""
        request = request or f"{windows_path(file)}={ticks(start)}#{ticks(end)}"

        def play():
            run = self.run_program(*(program or [PLAYER]), request)
            self.assertEqual((run.status, run.stderr), (0, b""), case)
            return run

        run = self.recorded_exactly(case, file, start, frames, tolerance, play)
        self.assertGreaterEqual(run.seconds, end - start, case)
        self.assertLess(run.seconds, end - start + slack, case)

    def test_segments_are_exact_and_the_process_ends_with_them(self):
        cases = [
            # file, start s, end s, expected frames, tolerance
            ("noise.mp3", 1.0, 3.5, 110250, 0),
            ("noise.ogg", 0.5, 1.25, 33075, 0),
            ("noise.flac", 0.5, 2.0, 66150, 0),
            ("noise48k.wav", 1.0, 2.0, 44100, 1),
            ("every.wav", 0.5, 2.0, 66150, 0),
            ("long.mp3", 1800.0, 1801.0, 44100, 0),
        ]
        for name, start, end, frames, tolerance in cases:
            with self.subTest(name):
                self.play_recorded(name, self.fixtures[name], start, end, frames, tolerance)

    def test_aac_files_are_exact_whole_and_by_segment(self):
        # ADTS states no length: the file's packets but the first, which
        # is the encoder's priming.
        adts_frames = (adts_packets(self.fixtures["noise.aac"]) - 1) * 1024
        cases = [
            # file, start s, end s (None: the whole file), expected frames
            ("noise.m4a", 0.75, 2.25, 66150),
            ("noise.aac", 0.75, 2.25, 66150),
            ("noise.m4a", 0, None, 3 * RATE),
            ("noise.aac", 0, None, adts_frames),
        ]
        for name, start, end, frames in cases:
            file = self.fixtures[name]
            with self.subTest(name, end=end):
                if end is None:
                    self.play_recorded(name + " whole", file, 0, frames / RATE, frames,
                                       request=windows_path(file))
                else:
                    self.play_recorded(name, file, start, end, frames)

    def effects_signals(self):
        """The effects' signals (tests/effects_e2e), made once."""
        signals = WindowsTest.__dict__.get("signals")
        if signals is None:
            signals = {"tone": os.path.join(self.folder, "tone-and-noise.wav"),
                       "speech": effects_signals.speech_copies(self.folder)}
            effects_signals.tone_and_noise(signals["tone"], 3, 0.5, 0.05)
            signals["offline"] = {tempo: effects_signals.offline_stretch(self.folder,
                                                                         signals["tone"], tempo)
                                  for tempo in (0.75, 1.5)}
            WindowsTest.signals = signals
        return signals

    def measure(self, *arguments):
        return effects_signals.measure(self, EFFECTS_CHECK, *arguments)

    def recorded_stretch(self, case, tempo, play):
        """Records while `play()` plays the tone's segment at `tempo` and
        checks the stretch. A run is repeated, up to twice, only when the
        sound is longer than the stretch (wine's stream inserted silence).
        Returns what the last `play()` returned."""
        signals = self.effects_signals()
        longest = round(effects_signals.SEGMENT_FRAMES / tempo) + effects_signals.EDGE_TOLERANCE_FRAMES
        for attempt in range(3):
            with harness.Recording(SOUND_SERVER, SERVER_DIR,
                                   os.path.join(self.folder, "stretched.wav")) as recording:
                played = play()
            found = self.measure("stretch", recording.path, signals["offline"][tempo])
            if found["frames"] <= longest:
                break
            WindowsTest.retried.append(f"{case}: {found}")
        effects_signals.check_stretch(self, found, tempo)
        return played

    def test_a_stretched_segment_is_exact_and_ends_the_process_with_it(self):
        request = windows_path(self.effects_signals()["tone"]) + effects_signals.SEGMENT_REQUEST
        for tempo in (0.75, 1.5):
            with self.subTest(tempo=tempo):
                def play():
                    run = self.run_program(PLAYER, "--tempo", str(tempo), request)
                    self.assertEqual((run.status, run.stderr), (0, b""))
                    return run

                run = self.recorded_stretch(f"tempo {tempo}", tempo, play)
                seconds = effects_signals.SEGMENT_FRAMES / tempo / RATE
                self.assertGreaterEqual(run.seconds, seconds)
                self.assertLess(run.seconds, seconds + SLACK_SECONDS)
        server = Server(self.folder)
        identifiers = iter(range(1, 4))

        def play_served():
            identifier = next(identifiers)
            server.send({"play": request, "id": identifier, "tempo": 0.75})
            return server.wait_for_final(identifier)

        ended = self.recorded_stretch("served tempo", 0.75, play_served)
        self.assertEqual((ended["event"], ended["frames"]),
                         ("ended", round(effects_signals.SEGMENT_FRAMES / 0.75)))
        self.assertEqual(server.close(), (0, b""))

    def test_normalize_brings_a_quiet_and_a_loud_copy_to_the_target(self):
        loudness = {}
        for name, file in self.effects_signals()["speech"].items():
            with self.subTest(name):
                with harness.Recording(SOUND_SERVER, SERVER_DIR,
                                       os.path.join(self.folder, "normalized.wav")) as recording:
                    run = self.run_program(PLAYER, "--normalize", windows_path(file))
                self.assertEqual((run.status, run.stderr), (0, b""))
                found = self.measure("level", recording.path)
                effects_signals.check_normalized(self, found)
                loudness[name] = found["loudness"]
        self.assertLess(abs(loudness["loud"] - loudness["quiet"]), 0.5, loudness)
    def test_files_of_gigabytes_play_exactly(self):
        # The MP3 takes its size: in memory where there is room, else on disk.
        shm = "/dev/shm"
        room = os.path.isdir(shm) and shutil.disk_usage(shm).free > (4 << 30)
        folder = tempfile.mkdtemp(prefix="veskar-windows-large-", dir=shm if room else self.folder)
        try:
            source = self.fixtures["frames48k.mp3"]
            mp3 = os.path.join(folder, "large.mp3")
            length = large_files.make_mp3(mp3, source, 3 << 30)
            # A whole second a minute before the end, past 2 GiB, where
            # 32-bit offsets (libmpg123's wrappers) refuse to go. Its
            # frames are those of the second of three copies, decoded here
            # for reference (decoding 3 GiB up to it would take long).
            start = length // large_files.MP3_RATE - 60
            copy = large_files.mp3_copy_samples(source)
            reference = os.path.join(folder, "reference.mp3")
            large_files.make_mp3(reference, source, 3 * len(large_files.mp3_frames(source)))
            reference_start = (copy + start * large_files.MP3_RATE % copy) / large_files.MP3_RATE

            def play():
                run = self.run_program(PLAYER, f"{windows_path(mp3)}={ticks(start)}#{ticks(start + 1)}")
                self.assertEqual((run.status, run.stderr), (0, b""))
                return run

            run = self.recorded_exactly("large.mp3", reference, reference_start, RATE, 0, play)
            # Its length comes from a scan of 8 million frame headers:
            # seconds under wine.
            self.assertLess(run.seconds, 30)
            os.remove(mp3)
            # Noise past 4 GiB, after silence a wrong offset would find.
            wav = os.path.join(folder, "large.wav")
            start = large_files.make_wav(wav, 4 << 30, 3) // large_files.WAV_RATE + 1
            self.play_recorded("large.wav", wav, start, start + 1, RATE)
        finally:
            shutil.rmtree(folder)

    def test_failures_have_their_line_and_status(self):
        missing = windows_path(os.path.join(self.folder, "missing.mp3"))
        folder = windows_path(self.folder)
        damaged = windows_path(os.path.join(self.folder, "random.mp3"))
        cases = [
            # arguments, status, stderr
            ([missing], 1, f"cannot open '{missing}': No such file or directory."),
            ([folder], 1, f"'{folder}' is a directory."),
            ([damaged], 1, f"'{damaged}' holds no audio that can be decoded."),
            ([f"{damaged}=2s#"], 2, "'2s' ist kein gültiger Integerwert."),
            ([f"{damaged}=-1#"], 2, "the start is negative."),
            (["--device", "jack", missing], 2, "unknown audio backend 'jack': wasapi."),
            (["--device", "wasapi:nosuch", self.fixtures["noise.ogg"]], 1,
             "cannot open audio device 'wasapi:nosuch': no audio output is called 'nosuch'"),
        ]
        for arguments, status, message in cases:
            with self.subTest(arguments):
                run = self.run_program(PLAYER, *arguments)
                self.assertEqual((run.status, run.stderr.decode()), (status, TITLE + message + "\n"))
        empty = self.run_program(PLAYER, " ")
        self.assertEqual((empty.status, empty.stderr),
                         (2, b"Usage: VeskarAudioPlayer FILE[=START#END]  (--help for more)\n"))

    def test_the_serve_mode_plays_reports_and_ends_with_its_input(self):
        file = self.fixtures["noise.ogg"]
        missing = windows_path(os.path.join(self.folder, "missing.mp3"))
        server = Server(self.folder)
        server.wait_for({"event": "ready"})
        identifiers = iter(range(1, 4))

        def play():
            identifier = next(identifiers)
            server.send({"play": f"{windows_path(file)}={ticks(0.5)}#{ticks(1.25)}",
                         "id": identifier})
            return server.wait_for_final(identifier)

        ended = self.recorded_exactly("served", file, 0.5, 33075, 0, play)
        self.assertEqual((ended["event"], ended["frames"]), ("ended", 33075))
        errors = [
            # command, the error event
            ("garbage", {"event": "error", "status": 2,
                         "message": "the command is not valid JSON."}),
            ({"play": missing, "id": "m"},
             {"event": "error", "id": "m", "status": 1,
              "message": f"cannot open '{missing}': No such file or directory."}),
            ({"play": f"{windows_path(file)}=2s#", "id": "s"},
             {"event": "error", "id": "s", "status": 2,
              "message": "'2s' ist kein gültiger Integerwert."}),
        ]
        for command, error in errors:
            with self.subTest(command):
                server.send(command)
                server.wait_for(error)
        server.send({"play": windows_path(file), "id": "cut"})
        server.wait_for({"event": "started", "id": "cut"})
        time.sleep(0.5)
        server.send('{"stop": true}')
        stopped = server.wait_for_final("cut")
        self.assertEqual(stopped["event"], "stopped")
        self.assertGreater(stopped["frames"], 0.3 * RATE)
        self.assertLess(stopped["frames"], 2 * RATE)
        # What is queued when the input ends plays to its end, then the
        # process ends.
        server.send({"play": {"path": windows_path(file), "duration_ms": 250}, "id": "last"})
        self.assertEqual(server.close(), (0, b""))
        self.assertEqual(server.events()[-2:], [{"event": "started", "id": "last"},
                                                {"event": "ended", "id": "last", "frames": 11025}])

    def test_quit_in_the_serve_mode_fades_out_and_ends(self):
        server = Server(self.folder)
        server.send({"play": windows_path(self.fixtures["noise.ogg"]), "id": 1})
        server.wait_for({"event": "started", "id": 1})
        asked = time.monotonic()
        server.send('{"quit": true}', {"play": windows_path(self.fixtures["noise.ogg"]), "id": 2})
        # The input stays open: quit alone ends the process.
        self.assertEqual(server.process.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - asked, SLACK_SECONDS)
        events = server.events()
        self.assertEqual(events[-1]["event"], "stopped", events)
        self.assertNotIn(2, [event.get("id") for event in events])
        self.assertEqual(server.close(), (0, b""))

    # Wine on a terminal gives the player a console: commands are read as
    # UTF-16, so that a path beyond the BMP reaches the file, events are
    # written as UTF-16 and the id comes back as sent, and Ctrl+Z at the
    # start of a line ends the input.
    def test_the_serve_mode_reads_a_console_and_writes_to_it(self):
        beyond_bmp = os.path.join(self.folder, "served-\U0001D11E.ogg")
        shutil.copy(self.fixtures["noise.ogg"], beyond_bmp)
        leader, follower = pty.openpty()
        # Raw, as a terminal emulator hands Ctrl+Z on to a console program.
        tty.setraw(follower)
        process = subprocess.Popen([*REAL_TIME, "wine", CONSOLE_PLAYER, "--serve"], stdin=follower,
                                   stdout=follower, stderr=follower, env=environment())
        os.close(follower)
        shown = b""

        def events_until(last, timeout=20):
            nonlocal shown
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                found = [json.loads(event) for event in
                         re.findall(r'\{"event":[^\r\n]*\}', shown.decode(errors="replace"))]
                if last in found:
                    return found
                if select.select([leader], [], [], 0.05)[0]:
                    try:
                        shown += os.read(leader, 4096)
                    except OSError:
                        break
            raise AssertionError(f"no {last} in {shown!r}")

        try:
            events_until({"event": "ready"})
            command = {"play": {"path": windows_path(beyond_bmp), "duration_ms": 100}, "id": "é"}
            os.write(leader, json.dumps(command, ensure_ascii=False).encode() + b"\r")
            events = events_until({"event": "ended", "id": "é", "frames": 4410})
            self.assertEqual(events, [{"event": "ready"}, {"event": "started", "id": "é"},
                                      {"event": "ended", "id": "é", "frames": 4410}])
            os.write(leader, b"\x1a\r")
            self.assertEqual(process.wait(timeout=10), 0)
        finally:
            if process.poll() is None:
                process.kill()
            os.close(leader)

    def test_devices_are_listed(self):
        run = self.run_program(PLAYER, "--list-devices")
        lines = run.stdout.decode().splitlines()
        self.assertEqual(run.status, 0)
        self.assertTrue(lines[0].startswith("wasapi "), lines)
        self.assertTrue(any(line.startswith("wasapi:{") for line in lines[1:]), lines)

    def test_ctrl_c_fades_the_sound_out_and_ends_the_process_by_it(self):
        file = self.fixtures["noise.ogg"]
        recording_path = os.path.join(self.folder, "interrupted.wav")
        with harness.Recording(SOUND_SERVER, SERVER_DIR, recording_path) as recording:
            run = self.run_program(CONSOLE_PLAYER, windows_path(file), interrupt_after=1.5)
        self.assertEqual(run.status, CONTROL_C_EXIT)
        self.assertLess(run.ended - run.interrupted, 0.6)
        samples = recording.samples()
        sounding = [index for index in range(0, len(samples), 2) if samples[index] or samples[index + 1]]
        heard = (sounding[-1] - sounding[0]) / 2 / RATE
        self.assertLess(heard, 2.5)
        # The last 2 ms before the end are the fade's quiet tail.
        tail = samples[sounding[-1] - 2 * 88:sounding[-1]]
        self.assertLess(max(abs(sample) for sample in tail), 8000)

    def test_paths_in_utf16_reach_the_file_unchanged(self):
        file = self.fixtures["noise.ogg"]
        beyond_bmp = os.path.join(self.folder, "noise-\U0001D11E.ogg")
        with open(file, "rb") as source, open(beyond_bmp, "wb") as copy:
            copy.write(source.read())
        self.play_recorded("a character beyond the BMP", file, 0.5, 1.0, 22050,
                           request=f"{windows_path(beyond_bmp)}={ticks(0.5)}#{ticks(1.0)}")
        # Wine keeps file names as UTF-8 and cannot make one with an unpaired
        # surrogate; that the path reaches CreateFileW unchanged shows in its
        # message, which the same text makes, in WTF-8. Linux cannot pass
        # such a path: a Windows caller does.
        lone = windows_path(os.path.join(self.folder, "noise-")) + "\\uD800.ogg"
        missing = self.run_program(LAUNCH, PLAYER, lone)
        shown = windows_path(os.path.join(self.folder, "noise-")).encode() + b"\xed\xa0\x80.ogg"
        self.assertEqual((missing.status, missing.stderr),
                         (1, TITLE.encode() + b"cannot open '" + shown +
                          b"': No such file or directory.\n"))

    def test_the_request_counts_utf16_code_units(self):
        cases = [
            # END, status, what stdout holds or stderr is
            # Seven code units: a length, malformed, so 2 seconds.
            ("\\uD800234567", 0, b'"start_ticks":0,"duration_ms":2000}'),
            # Nine code units: an end position; dropping four cuts the
            # character beyond the BMP in half, and its first half stays.
            ("1234\\uD834\\uDD1E567", 2,
             TITLE.encode() + b"'1234\xed\xa0\xb4' ist kein g\xc3\xbcltiger Integerwert.\n"),
        ]
        for end, status, expected in cases:
            with self.subTest(end):
                run = self.run_program(LAUNCH, PLAYER, "--print-request", f"x.mp3=0#{end}")
                self.assertEqual(run.status, status, run.stderr)
                if status == 0:
                    self.assertIn(expected, run.stdout)
                else:
                    self.assertEqual(run.stderr, expected)

    def test_a_caller_without_handles_gets_the_status_and_no_wait(self):
        missing = windows_path(os.path.join(self.folder, "missing.mp3"))
        run = self.run_program(LAUNCH, "--no-handles", PLAYER, missing, timeout=10)
        self.assertEqual(run.status, 1)
        self.assertLess(run.seconds, 5)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
