#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The serve mode through the real binary and a private sound server, on one
route (harness.ROUTES): requests in a row are recorded exactly and without a
gap, each with its events in order and its frames; stop and quit fade and
report; errors are reported and the server goes on; a sound server killed
and started again costs what played and nothing queued; no input, however
broken or large, crashes or hangs it, and a caller that closes its end of
the events ends it quietly.

Usage: serve_e2e_test.py ROUTE PLAYER MAKE_FIXTURE SEGMENT_CHECK SOUND_SERVER SERVER_DIR
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hardening"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402  (the routes and their environments)
import serve_client  # noqa: E402  (the serve mode's client)

ROUTE = harness.route_named(sys.argv[1])
PLAYER, MAKE_FIXTURE, SEGMENT_CHECK, SOUND_SERVER, SERVER_DIR = sys.argv[2:7]
RATE = 44100
# Start-up plus the output's latency: what a run may last beyond its sound.
SLACK_SECONDS = 0.8


def ticks(seconds):
    """A time in ticks as a request's text gives it: in 8 digits or more,
    so that an end is always an end position, never a length."""
    return f"{int(round(seconds * 10_000_000)):08d}"


def start_server_again():
    """Starts the server again, after a test that killed it, unless it runs."""
    if subprocess.run([SOUND_SERVER, "status", SERVER_DIR]).returncode != 0:
        subprocess.run([SOUND_SERVER, "restart", SERVER_DIR], check=True)


def play(request, identifier):
    return json.dumps({"play": request, "id": identifier}) + "\n"


def Recording(path):
    return harness.Recording(SOUND_SERVER, SERVER_DIR, path)


def Server(stdout=subprocess.PIPE, options=(), route=ROUTE):
    """A running --serve on the route (None: the player's automatic choice)."""
    return serve_client.ServeSession(PLAYER, harness.route_environment(route, SERVER_DIR), options,
                                     stdout)


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="veskar-serve-e2e-")
        cls.mp3 = harness.make_fixture(MAKE_FIXTURE, os.path.join(cls.folder, "noise.mp3"),
                                       "mp3-vbr", RATE, 2, 6, "noise")
        cls.wav = harness.make_fixture(MAKE_FIXTURE, os.path.join(cls.folder, "noise.wav"), "wav",
                                       RATE, 2, 3, "noise")

    def path(self, name):
        return os.path.join(self.folder, name)

    def check_segment(self, recording, file, start_frame, frames):
        check = harness.check_segment(SEGMENT_CHECK, file, start_frame, frames, recording.path)
        self.assertTrue(check.exact, check.report)

    def test_requests_in_a_row_are_heard_exactly_and_without_a_gap(self):
        server = None
        with Recording(self.path("sequence.wav")) as recording:
            started = time.monotonic()
            server = Server()
            server.send(play(f"{self.mp3}={ticks(1.0)}#{ticks(2.5)}", 1)
                        + play({"path": self.mp3, "start_ticks": 25_000_000, "duration_ms": 1000},
                               "two")
                        + play(f"{self.mp3}={ticks(3.5)}#{ticks(4.0)}", [3]))
            status = server.close()
            seconds = time.monotonic() - started
        self.assertEqual((status, server.stderr), (0, ""))
        self.assertEqual(server.plain(), [
            {"event": "ready"},
            {"event": "started", "id": 1}, {"event": "ended", "id": 1, "frames": 66150},
            {"event": "started", "id": "two"}, {"event": "ended", "id": "two", "frames": 44100},
            {"event": "started", "id": [3]}, {"event": "ended", "id": [3], "frames": 22050},
        ])
        self.check_segment(recording, self.mp3, RATE, 3 * RATE)
        self.assertGreaterEqual(seconds, 3.0)
        self.assertLess(seconds, 3.0 + SLACK_SECONDS)
        # Each segment is reported about when it is heard: the events of
        # the second come 1.5 s after the first started, and 1 s apart.
        moments = {(event["event"], json.dumps(event.get("id"))): moment
                   for moment, event in server.events}
        first = moments[("started", "1")]
        self.assertAlmostEqual(moments[("started", '"two"')] - first, 1.5, delta=0.15)
        self.assertAlmostEqual(moments[("ended", '"two"')] - first, 2.5, delta=0.15)

    def test_a_request_after_an_idle_time_is_heard_exactly(self):
        for options in ((), ("--pause-when-idle",)):
            with self.subTest(options):
                server = Server(options=options)
                server.send(play(f"{self.wav}=0#{ticks(0.2)}", 1))
                server.wait_for(lambda event: event.get("event") == "ended")
                time.sleep(0.5)
                with Recording(self.path("after-idle.wav")) as recording:
                    server.send(play(f"{self.mp3}={ticks(2.0)}#{ticks(3.0)}", 2))
                    _, ended = server.wait_for(lambda event: event.get("id") == 2
                                               and event["event"] == "ended")
                    time.sleep(0.1)
                self.assertEqual(ended["frames"], RATE)
                self.check_segment(recording, self.mp3, 2 * RATE, RATE)
                self.assertEqual(server.close(), 0)

    def test_stop_fades_out_empties_the_queue_and_the_server_plays_on(self):
        server = Server()
        server.send(play(f"{self.mp3}={ticks(0.0)}#{ticks(4.0)}", "a")
                    + play(f"{self.mp3}={ticks(4.0)}#{ticks(5.0)}", "b"))
        heard, _ = server.wait_for(lambda event: event.get("event") == "started")
        time.sleep(1.0)
        asked = time.monotonic()
        server.send('{"stop": true}\n')
        _, stopped = server.wait_for(lambda event: event.get("id") == "a"
                                     and event["event"] != "started")
        self.assertEqual(stopped["event"], "stopped")
        # About a second was heard, and the fade, no more.
        self.assertGreater(stopped["frames"], 0.8 * RATE)
        self.assertLess(stopped["frames"], (asked - heard + 0.3) * RATE)
        server.wait_for(lambda event: event == {"event": "stopped", "id": "b", "frames": 0})
        server.send(play(f"{self.mp3}={ticks(1.0)}#{ticks(1.5)}", "c"))
        server.wait_for(lambda event: event == {"event": "ended", "id": "c", "frames": 22050})
        quit_asked = time.monotonic()
        server.send('{"quit": true}\n')
        self.assertEqual(server.close(timeout=5), 0)
        self.assertLess(time.monotonic() - quit_asked, 1.0)
        self.assertEqual(server.stderr, "")

    def test_quit_fades_out_reports_and_ends(self):
        server = Server()
        server.send(play(f"{self.mp3}={ticks(0.0)}#{ticks(5.0)}", 7))
        server.wait_for(lambda event: event.get("event") == "started")
        time.sleep(0.5)
        asked = time.monotonic()
        server.send('{"quit": true}\n' + play(self.mp3, 8))
        self.assertEqual(server.close(timeout=5), 0)
        self.assertLess(time.monotonic() - asked, 1.0)
        events = server.plain()
        self.assertEqual(events[-1]["event"], "stopped", events)
        self.assertGreater(events[-1]["frames"], 0)
        self.assertNotIn(8, [event.get("id") for event in events])

    def test_a_repeated_request_is_heard_exactly_with_its_gaps(self):
        start, frames, gap = RATE // 2, RATE // 2, RATE // 4
        expected, length = harness.write_repeated(self.wav, start, frames, 3, gap,
                                                  self.path("repeated-expected.wav"))
        server = None
        with Recording(self.path("repeated.wav")) as recording:
            started = time.monotonic()
            server = Server()
            server.send(json.dumps({"play": f"{self.wav}={ticks(0.5)}#{ticks(1.0)}", "id": 1,
                                    "repeat": 3, "gap_ms": 250}) + "\n")
            status = server.close()
            seconds = time.monotonic() - started
        self.assertEqual((status, server.stderr), (0, ""))
        self.assertEqual(server.plain(), [{"event": "ready"}] + [
            event for k in (1, 2, 3) for event in (
                {"event": "started", "id": 1, "repetition": k},
                {"event": "ended", "id": 1, "repetition": k, "frames": frames})])
        self.check_segment(recording, expected, 0, length)
        self.assertGreaterEqual(seconds, length / RATE)
        self.assertLess(seconds, length / RATE + SLACK_SECONDS)
        # Each repetition is reported when it is heard: 0.75 s apart.
        moments = [moment for moment, event in server.events if event["event"] == "started"]
        self.assertAlmostEqual(moments[1] - moments[0], 0.75, delta=0.15)
        self.assertAlmostEqual(moments[2] - moments[1], 0.75, delta=0.15)

    def test_stop_during_repetitions_stops_them_all(self):
        def of(identifier):
            return [event for event in server.plain() if event.get("id") == identifier]

        server = Server()
        # Cut in the second repetition, and in the gap before the second.
        for identifier, gap_ms, wait_for in (("r", 100, ("started", 2)),
                                             ("g", 2000, ("ended", 1))):
            with self.subTest(identifier):
                server.send(json.dumps({"play": f"{self.mp3}={ticks(1.0)}#{ticks(2.0)}",
                                        "id": identifier, "repeat": 3, "gap_ms": gap_ms}) + "\n"
                            + play(f"{self.wav}=0#{ticks(0.5)}", identifier + "-after"))
                server.wait_for(lambda event: event.get("id") == identifier
                                and (event["event"], event.get("repetition")) == wait_for)
                time.sleep(0.3)
                server.send('{"stop": true}\n')
                server.wait_for(lambda event: event == {"event": "stopped",
                                                        "id": identifier + "-after", "frames": 0})
                events = of(identifier)
                self.assertEqual(events[:-1], [
                    {"event": "started", "id": identifier, "repetition": 1},
                    {"event": "ended", "id": identifier, "repetition": 1, "frames": RATE},
                ] + ([{"event": "started", "id": identifier, "repetition": 2}]
                     if identifier == "r" else []))
                last = events[-1]
                self.assertEqual((last["event"], last["repetition"]), ("stopped", 2))
                if identifier == "r":
                    self.assertGreater(last["frames"], 0.2 * RATE)
                    self.assertLess(last["frames"], 0.8 * RATE)
                else:
                    self.assertEqual(last["frames"], 0)
        # The server plays on; a tempo stretches each repetition, not the gap.
        server.send(json.dumps({"play": f"{self.wav}=0#{ticks(1.0)}", "id": "t", "repeat": 2,
                                "gap_ms": 100, "tempo": 2}) + "\n")
        self.assertEqual(server.close(), 0)
        self.assertEqual(of("t"), [
            event for k in (1, 2) for event in (
                {"event": "started", "id": "t", "repetition": k},
                {"event": "ended", "id": "t", "repetition": k, "frames": RATE // 2})])
        self.assertEqual(server.stderr, "")

    def test_errors_are_reported_and_the_server_goes_on(self):
        undecodable = self.path("random.mp3")
        with open(undecodable, "wb") as out:
            out.write(os.urandom(20000))
        missing = self.path("missing.mp3")
        cases = [
            # line, id, status, message
            (b"garbage\n", None, 2, "the command is not valid JSON."),
            (b"\xff\xfe\x00\x80 binary\n", None, 2, "the command is not valid JSON."),
            (b'{"play": "\xc3\x28.mp3", "id": 1}\n', None, 2, "the command is not valid JSON."),
            (b"[" * 100_000 + b"\n", None, 2, "the command is nested more than 32 levels deep."),
            (b'{"pauze": true, "id": 2}\n', 2, 2,
             'unknown command: expected "play", "stop", "quit", "pause", "resume" or "position"'),
            (b'{"pause": 1, "id": 10}\n', 10, 2, '"pause" must be true.'),
            (b'{"resume": {"back_ms": -5}, "id": 11}\n', 11, 2,
             '"back_ms" must be a whole number from 0 to 86400000.'),
            (b'{"position": true, "at": 1}\n', None, 2, 'a position command has no field "at"'),
            (play(f"{missing}=0#{ticks(1)}", 3).encode(), 3, 1,
             f"cannot open '{missing}': No such file or directory."),
            (play(self.folder, 4).encode(), 4, 1, f"'{self.folder}' is a directory."),
            (play(undecodable, 5).encode(), 5, 1,
             f"'{undecodable}' holds no audio that can be decoded."),
            (play(f"{self.mp3}=2s#{ticks(5.0)}", 6).encode(), 6, 2,
             "'2s' ist kein gültiger Integerwert."),
            (play(f"{self.mp3}=-1#", 7).encode(), 7, 2, "the start is negative."),
            (play(f"{self.mp3}={ticks(3.0)}#{ticks(1.0)}", 8).encode(), 8, 2,
             "the segment ends before it starts."),
            (play({"path": self.mp3, "start_ticks": 70_000_000}, 9).encode(), 9, 1,
             "the start (7.000 s) lies at or beyond the end of the file (6.000 s)"),
            (b"x" * (3 << 20) + b"\n", None, 2, "the command is longer than 1048576 bytes."),
            (b'{"play": "a.mp3", "id": 10, "repeat": 0}\n', 10, 2,
             '"repeat" must be a whole number from 1 to 100.'),
            (b'{"play": "a.mp3", "id": 11, "repeat": 2, "gap_ms": 0.5}\n', 11, 2,
             '"gap_ms" must be a whole number of ms from 0 to 60000.'),
        ]
        server = Server()
        for line, identifier, status, message in cases:
            server.send(line)
        server.send(play(f"{self.wav}=0#{ticks(0.25)}", "ok"))
        self.assertEqual(server.close(), 0)
        expected = [{"event": "ready"}]
        for _, identifier, status, message in cases:
            event = {"event": "error", "status": status, "message": message}
            if identifier is not None:
                event = {"event": "error", "id": identifier, "status": status,
                         "message": message}
            expected.append(event)
        expected += [{"event": "started", "id": "ok"},
                     {"event": "ended", "id": "ok", "frames": 11025}]
        self.assertEqual(server.plain(), expected)
        self.assertEqual(server.stderr, "")

    def test_ten_thousand_commands_at_once(self):
        commands = "".join(play({"path": self.wav, "duration_ms": 1}, number)
                           for number in range(10_000))
        server = Server()
        # Once the output has played, it holds all it needs.
        server.send(play({"path": self.wav, "duration_ms": 100}, "first"))
        server.wait_for(lambda event: event.get("id") == "first" and event["event"] == "ended")
        descriptors = len(os.listdir(f"/proc/{server.process.pid}/fd"))
        writer = threading.Thread(target=lambda: server.send(commands + '{"stop": true}\n'))
        writer.start()
        writer.join(timeout=60)
        server.wait_for(lambda event: event.get("id") == 9_999
                        and event["event"] in ("ended", "stopped"), timeout=60)
        # The queue holds no file open beyond the next few, and keeps none
        # (an ALSA plugin may close some of its own once drained).
        self.assertLessEqual(len(os.listdir(f"/proc/{server.process.pid}/fd")), descriptors)
        self.assertEqual(server.close(timeout=60), 0)
        finals = {}
        for event in server.plain():
            if event["event"] in ("ended", "stopped"):
                self.assertNotIn(event["id"], finals)
                finals[event["id"]] = event
            else:
                self.assertIn(event["event"], ("ready", "started"), event)
        self.assertEqual(sorted(finals, key=str), sorted(["first", *range(10_000)], key=str))
        for identifier, event in finals.items():
            if identifier != "first":
                self.assertLessEqual(event["frames"], 44, event)

    def test_input_closed_in_the_middle_of_a_line(self):
        cases = [
            # the unfinished line, the events after ready
            (play(f"{self.wav}=0#{ticks(0.1)}", 1).rstrip("\n"),
             [{"event": "started", "id": 1}, {"event": "ended", "id": 1, "frames": 4410}]),
            ('{"play": "' + self.wav,
             [{"event": "error", "status": 2, "message": "the command is not valid JSON."}]),
        ]
        for line, events in cases:
            with self.subTest(line):
                server = Server()
                server.send(line)
                self.assertEqual(server.close(timeout=10), 0)
                self.assertEqual(server.plain(), [{"event": "ready"}] + events)

    def test_output_closed_by_the_caller_ends_it_quietly(self):
        reading, writing = os.pipe()
        server = Server(stdout=writing)
        os.close(writing)
        with os.fdopen(reading, "rb") as events:
            self.assertEqual(json.loads(events.readline()), {"event": "ready"})
        server.send(play(f"{self.mp3}=0#{ticks(3.0)}", 1))
        self.assertEqual(server.close(timeout=5), 0)
        self.assertEqual(server.stderr, "")

    def test_a_server_killed_and_started_again_costs_only_what_played(self):
        # The automatic choice takes the route's own server again, rather
        # than ALSA's default while no server answers.
        automatic = (None,) if ROUTE.device == ROUTE.server_kind else ()
        for route in (ROUTE, *automatic):
            with self.subTest("automatic" if route is None else route.device):
                self.killed_and_started_again(route)

    def killed_and_started_again(self, route):
        server = Server(route=route)
        server.send(play(f"{self.mp3}={ticks(0.0)}#{ticks(4.0)}", "cut")
                    + play(f"{self.mp3}={ticks(1.0)}#{ticks(2.0)}", "queued"))
        heard, _ = server.wait_for(lambda event: event.get("event") == "started")
        # Killed once the output says half a second has been heard: a fixed
        # sleep could kill it before its last answer said 0.4 s.
        for asked in range(200):
            server.send(f'{{"position": true, "id": "position {asked}"}}\n')
            _, position = server.wait_for(lambda event: event.get("id") == f"position {asked}")
            if position["frames"] is not None and position["frames"] >= 0.5 * RATE:
                break
            time.sleep(0.02)
        killed = time.monotonic()
        self.addCleanup(start_server_again)
        subprocess.run([SOUND_SERVER, "kill", SERVER_DIR], check=True)
        lost_at, lost = server.wait_for(lambda event: event.get("event") == "output")
        self.assertEqual((lost["state"], sorted(lost)), ("lost", ["event", "message", "state"]))
        self.assertRegex(lost["message"], f"^audio device '{ROUTE.output_name}' lost: ")
        self.assertLess(lost_at - killed, 3.5)
        _, cut = server.wait_for(lambda event: event.get("id") == "cut" and event["event"] != "started")
        self.assertEqual(cut["event"], "stopped")
        # What was heard until the loss was seen, as the output last said.
        self.assertGreater(cut["frames"], 0.4 * RATE)
        self.assertLess(cut["frames"], (lost_at - heard + 0.2) * RATE)
        # Queued while no output is open; the session waits, idle.
        server.send(play(f"{self.mp3}={ticks(2.0)}#{ticks(3.0)}", "while lost"))
        time.sleep(0.5)
        before = serve_client.cpu_seconds(server.process.pid)
        time.sleep(2.0)
        self.assertLess(serve_client.cpu_seconds(server.process.pid) - before, 0.04)
        self.assertIsNone(server.process.poll())
        # Held still while the server starts and the recorder with it, so
        # that the recording holds what plays after the restore from its
        # first frame.
        server.process.send_signal(signal.SIGSTOP)
        try:
            subprocess.run([SOUND_SERVER, "restart", SERVER_DIR], check=True)
            with Recording(self.path("restored.wav")) as recording:
                server.process.send_signal(signal.SIGCONT)
                server.wait_for(lambda event: event.get("id") == "while lost"
                                and event["event"] == "ended", timeout=15)
        finally:
            server.process.send_signal(signal.SIGCONT)
        self.assertEqual(harness.playback_streams(ROUTE, SERVER_DIR), [ROUTE.stream])
        self.assertEqual(server.close(), 0)
        self.assertEqual(server.stderr, "")
        after = server.plain()[server.plain().index(lost) + 1:]
        after = [event for event in after if event.get("id") != "cut"]
        self.assertEqual(after, [
            {"event": "output", "state": "restored"},
            {"event": "started", "id": "queued"}, {"event": "ended", "id": "queued", "frames": RATE},
            {"event": "started", "id": "while lost"},
            {"event": "ended", "id": "while lost", "frames": RATE},
        ])
        self.check_segment(recording, self.mp3, RATE, 2 * RATE)

    def test_a_server_restarted_while_idle_is_found_again_by_the_next_request(self):
        server = Server()
        server.send(play(f"{self.wav}=0#{ticks(0.2)}", "before"))
        server.wait_for(lambda event: event.get("id") == "before" and event["event"] == "ended")
        self.addCleanup(start_server_again)
        subprocess.run([SOUND_SERVER, "kill", SERVER_DIR], check=True)
        subprocess.run([SOUND_SERVER, "restart", SERVER_DIR], check=True)
        with Recording(self.path("after-restart.wav")) as recording:
            server.send(play(f"{self.mp3}={ticks(2.0)}#{ticks(3.0)}", "after"))
            server.wait_for(lambda event: event.get("id") == "after" and event["event"] == "ended")
        self.assertEqual(server.close(), 0)
        events = server.plain()[3:]
        self.assertEqual([event["state"] for event in events[:2]], ["lost", "restored"], events)
        self.assertEqual(events[2:], [{"event": "started", "id": "after"},
                                      {"event": "ended", "id": "after", "frames": RATE}])
        self.check_segment(recording, self.mp3, 2 * RATE, RATE)

    def test_while_the_output_is_lost_stop_empties_the_queue_and_quit_ends(self):
        for ending in ('{"stop": true}\n{"quit": true}\n', '{"quit": true}\n', ""):
            with self.subTest(ending):
                server = Server()
                server.send(play(f"{self.mp3}={ticks(0.0)}#{ticks(4.0)}", 1))
                server.wait_for(lambda event: event.get("event") == "started")
                subprocess.run([SOUND_SERVER, "kill", SERVER_DIR], check=True)
                try:
                    server.wait_for(lambda event: event.get("event") == "output")
                    server.send(play(f"{self.wav}=0#{ticks(0.5)}", 2))
                    asked = time.monotonic()
                    server.send(ending)
                    # The end of input, with something queued that cannot be heard.
                    expected_status = 1 if not ending else 0
                    self.assertEqual(server.close(timeout=5), expected_status)
                    self.assertLess(time.monotonic() - asked, 1.0)
                finally:
                    start_server_again()
                self.assertEqual(server.plain()[-1], {"event": "stopped", "id": 2, "frames": 0})
                self.assertEqual(server.stderr, "")

    def test_a_signal_fades_out_and_ends_it_by_the_signal(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(number.name):
                server = Server()
                server.send(play(f"{self.mp3}=0#{ticks(4.0)}", 1))
                server.wait_for(lambda event: event.get("event") == "started")
                sent = time.monotonic()
                server.process.send_signal(number)
                self.assertEqual(server.close(timeout=5), -number)
                self.assertLess(time.monotonic() - sent, 0.8)

    def check_pieces(self, recording, reference, pieces):
        """Checks that `recording` holds the frames of the WAV `reference`
        in `pieces` ((first, end) each, as the paused and resumed events
        said), one after the other, each frame for frame outside the fades
        that end one piece and begin the next, and nothing else: silence
        between them."""
        with open(reference, "rb") as wav_file:
            wav = wav_file.read()[44:]
        with open(recording.path, "rb") as recorded_file:
            recorded = recorded_file.read()[44:]
        fade = 220 * 4
        found_end = None
        for number, (first, end) in enumerate(pieces):
            begin = first * 4 + (fade if number > 0 else 0)
            stop = end * 4 - (fade if number < len(pieces) - 1 else 0)
            probe = wav[begin:begin + 4096 * 4]
            place = recorded.find(probe, found_end or 0)
            while place >= 0 and place % 4:
                place = recorded.find(probe, place + 1)
            self.assertGreaterEqual(place, 0, f"piece {number} ({first}, {end}) not recorded")
            got = recorded[place:place + stop - begin]
            if got != wav[begin:stop]:
                differs = next((index for index in range(0, min(len(got), stop - begin), 4)
                                if got[index:index + 4] != wav[begin + index:begin + index + 4]),
                               len(got))
                self.fail(f"piece {number} ({first}, {end}) differs from its frame "
                          f"{first + (begin - first * 4 + differs) // 4} on")
            if found_end is not None:
                between = recorded[found_end + fade:place - fade]
                self.assertEqual(between, bytes(len(between)), f"sound before piece {number}")
            found_end = place + stop - begin

    def test_pause_and_resume_are_heard_exactly_outside_the_fades(self):
        with Recording(self.path("paused.wav")) as recording:
            server = Server()
            server.send(play(f"{self.wav}=0#{ticks(3.0)}", "p"))
            server.wait_for(lambda event: event.get("event") == "started")
            time.sleep(0.8)
            server.send('{"pause": true}\n')
            _, first = server.wait_for(lambda event: event.get("event") == "paused")
            self.assertAlmostEqual(first["frames"] / RATE, 0.8, delta=0.3)
            time.sleep(0.3)
            server.send('{"position": true, "id": "where"}\n{"resume": true}\n')
            server.wait_for(lambda event: event == {"event": "position", "id": "where",
                                                    "frames": first["frames"]})
            server.wait_for(lambda event: event == {"event": "resumed", "id": "p",
                                                    "frames": first["frames"]})
            time.sleep(0.6)
            server.send('{"pause": true}\n')
            _, second = server.wait_for(lambda event: event.get("event") == "paused"
                                        and event is not first)
            time.sleep(0.3)
            server.send('{"resume": {"back_ms": 500}}\n')
            back = second["frames"] - RATE // 2
            server.wait_for(lambda event: event == {"event": "resumed", "id": "p", "frames": back})
            server.wait_for(lambda event: event.get("event") == "ended")
            time.sleep(0.1)
        self.assertEqual(server.close(), 0)
        self.assertEqual(server.plain(), [
            {"event": "ready"}, {"event": "started", "id": "p"},
            {"event": "paused", "id": "p", "frames": first["frames"]},
            {"event": "position", "id": "where", "frames": first["frames"]},
            {"event": "resumed", "id": "p", "frames": first["frames"]},
            {"event": "paused", "id": "p", "frames": second["frames"]},
            {"event": "resumed", "id": "p", "frames": back},
            {"event": "ended", "id": "p", "frames": 3 * RATE},
        ])
        self.check_pieces(recording, self.wav, [(0, first["frames"]),
                                                (first["frames"], second["frames"]),
                                                (back, 3 * RATE)])

    def test_what_pause_resume_and_position_answer_in_each_state(self):
        server = Server()
        server.send('{"pause": true, "id": 1}\n{"resume": true, "id": 2}\n'
                    '{"position": true, "id": 3}\n')
        server.send(play(f"{self.wav}=0#{ticks(3.0)}", "a"))
        server.wait_for(lambda event: event.get("event") == "started")
        time.sleep(0.3)
        server.send('{"position": true, "id": 4}\n')
        _, playing = server.wait_for(lambda event: event.get("id") == 4)
        server.send('{"pause": true}\n{"pause": true, "id": 5}\n' + play(self.wav, "b"))
        _, paused = server.wait_for(lambda event: event.get("event") == "paused")
        server.wait_for(lambda event: event.get("id") == 5)
        server.send('{"stop": true}\n')
        server.wait_for(lambda event: event.get("id") == "b")
        # Paused when the input ends: nothing could resume it, so it stops.
        server.send(play(f"{self.wav}=0#{ticks(3.0)}", "c"))
        server.wait_for(lambda event: event == {"event": "started", "id": "c"})
        server.send('{"pause": true}\n')
        _, last = server.wait_for(lambda event: event.get("event") == "paused"
                                  and event.get("id") == "c")
        self.assertEqual(server.close(timeout=5), 0)
        self.assertEqual(server.plain(), [
            {"event": "ready"},
            {"event": "error", "id": 1, "status": 2, "message": "nothing plays that could be paused."},
            {"event": "error", "id": 2, "status": 2,
             "message": "nothing is paused that could be resumed."},
            {"event": "position", "id": 3, "frames": None},
            {"event": "started", "id": "a"},
            {"event": "position", "id": 4, "frames": playing["frames"]},
            {"event": "paused", "id": "a", "frames": paused["frames"]},
            {"event": "error", "id": 5, "status": 2, "message": "the sound is paused already."},
            {"event": "stopped", "id": "a", "frames": paused["frames"]},
            {"event": "stopped", "id": "b", "frames": 0},
            {"event": "started", "id": "c"},
            {"event": "paused", "id": "c", "frames": last["frames"]},
            {"event": "stopped", "id": "c", "frames": last["frames"]},
        ])
        # The output said what had been heard some milliseconds before.
        self.assertAlmostEqual(playing["frames"] / RATE, 0.3, delta=0.15)
        self.assertGreaterEqual(paused["frames"], playing["frames"])
        self.assertEqual(server.stderr, "")

    @unittest.skipIf(ROUTE.device.startswith("alsa"), "ALSA names no media")
    def test_each_request_names_its_file_in_the_mixer_while_it_plays(self):
        renamed = self.path("second name.wav")
        if not os.path.exists(renamed):
            os.link(self.wav, renamed)
        server = Server()
        server.send(play(f"{self.wav}=0#{ticks(1.0)}", 1) + play(f"{renamed}=0#{ticks(1.0)}", 2))
        for identifier, name in ((1, "noise.wav"), (2, "second name.wav")):
            server.wait_for(lambda event, wanted=identifier: event == {"event": "started",
                                                                      "id": wanted})
            time.sleep(0.3)
            names = [found.get("media.name")
                     for found in harness.playback_stream_properties(ROUTE, SERVER_DIR)
                     if found.get("application.name") == "VeskarAudioPlayer"]
            self.assertEqual(names, [name])
        self.assertEqual(server.close(), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
