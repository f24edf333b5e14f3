#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Two builds of the player side by side on one private sound server: how
long a process lasts beyond its sound (start-up plus the end) and its peak
RSS, interleaved run by run, medians. For checking that a change of the
code around the sound costs nothing; bench/run is the full benchmark.

Usage: bench/compare_builds.py BEFORE AFTER MAKE_FIXTURE [--stack pulse|pipewire] [--rounds N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "hardening"))
import harness  # noqa: E402  (the private servers and their environments)

SEGMENT_SECONDS = 0.5
# (name, fixture form); each plays 1.0 s to 1.5 s of a 3-s file.
CASES = [("wav", "wav"), ("mp3", "mp3-cbr"), ("ogg", "ogg")]


def run_once(player, request, environment):
    started = time.monotonic()
    process = subprocess.run(["/usr/bin/time", "-f", "%M", player, request],
                             env=environment, capture_output=True, text=True)
    seconds = time.monotonic() - started
    if process.returncode != 0:
        sys.exit(f"compare_builds: {player} failed: {process.stderr.strip()}")
    return seconds - SEGMENT_SECONDS, int(process.stderr.strip().splitlines()[-1])


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("before")
    arguments.add_argument("after")
    arguments.add_argument("make_fixture")
    arguments.add_argument("--stack", choices=["pulse", "pipewire"], default="pulse")
    arguments.add_argument("--rounds", type=int, default=15)
    options = arguments.parse_args()

    with tempfile.TemporaryDirectory(prefix="veskar-compare-") as folder:
        requests = {}
        for name, form in CASES:
            path = os.path.join(folder, f"noise.{name}")
            subprocess.run([options.make_fixture, path, form, "44100", "2", "3"], check=True)
            requests[name] = f"{path}=10000000#15000000"
        server = os.path.join(folder, "server")
        os.mkdir(server)
        with harness.SoundServer(server, kind=options.stack):
            environment = harness.server_environment(server)
            runs = {}
            for _ in range(options.rounds):
                for name, request in requests.items():
                    for build, player in (("before", options.before), ("after", options.after)):
                        runs.setdefault((name, build), []).append(
                            run_once(player, request, environment))

    print(f"| {options.stack} | build | beyond the sound (ms) | peak RSS (MiB) |")
    print("|---|---|---|---|")
    for (name, build), results in sorted(runs.items()):
        beyond = statistics.median(result[0] for result in results) * 1000
        rss = statistics.median(result[1] for result in results) / 1024
        print(f"| {name} | {build} | {beyond:.1f} | {rss:.2f} |")


if __name__ == "__main__":
    main()
