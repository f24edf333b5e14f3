#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Unusual paths through the real player and a private sound server: each
plays, or is refused with exit 1 and its one line, and none hangs.

    paths.py PLAYER MAKE_FIXTURE
"""
import errno
import os
import re
import shutil
import stat
import subprocess

import harness

SECONDS = 0.3
BOUND = 10.0
PROMPT = 1.0  # a refusal ends within this


def long_directory(base, total_length):
    """A chain of directories under `base` whose path is longer than
    `total_length`, made by descending, since no single call may name it."""
    component = "d" * 200
    descriptor = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    path = base
    try:
        while len(path) <= total_length:
            os.mkdir(component, dir_fd=descriptor)
            child = os.open(component, os.O_RDONLY | os.O_DIRECTORY, dir_fd=descriptor)
            os.close(descriptor)
            descriptor = child
            path += "/" + component
        return path, descriptor
    except BaseException:
        os.close(descriptor)
        raise


def can_drop_privileges():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


def main():
    player, make_fixture = harness.arguments("PLAYER MAKE_FIXTURE", 2)
    work = harness.work_directory("veskar-paths")
    checks = harness.Checks("paths")
    sound = harness.make_fixture(make_fixture, os.path.join(work, "sound.wav"), "wav", 44100, 2, SECONDS)
    with open(sound, "rb") as source:
        content = source.read()

    def place(name):
        path = os.path.join(work, name) if isinstance(name, str) else os.path.join(work.encode(), name)
        with open(path, "wb") as output:
            output.write(content)
        return path

    def plays(case, *argv, cwd=None):
        outcome = harness.run([player, *argv], server.env(), BOUND, cwd=cwd)
        print(f"{case}: {outcome.describe()}", flush=True)
        checks.played(case, outcome, SECONDS - 0.05, SECONDS + 1.2)

    def refused(case, argv, pattern, cwd=None):
        outcome = harness.run([player, *argv], server.env(), BOUND, cwd=cwd)
        print(f"{case}: {outcome.describe()}", flush=True)
        if checks.failure_line(case, outcome, pattern):
            checks.expect(outcome.seconds < PROMPT, case, f"took {outcome.seconds:.3f} s")

    with harness.SoundServer(os.path.join(work, "server")) as server:
        spaced = place("Unit 3.wav")
        plays("a blank, one argument", spaced)
        plays("a blank, two arguments", os.path.join(work, "Unit"), "3.wav")
        plays("a blank, two arguments with a segment", os.path.join(work, "Unit"), "3.wav=0#03000000")
        plays("a hash in the path", place("take#2.wav"))
        plays("a hash in the path and a segment", os.path.join(work, "take#2.wav") + "=0#10000000")
        place("-x.wav")
        plays("a leading '-' (relative path)", "-x.wav", cwd=work)
        plays("a leading '-' after '--'", "--", "-x.wav", cwd=work)
        plays("bytes that are not UTF-8", place(b"\xff\xfe-\xc3(.wav"))
        plays("a newline in the path", place("two\nlines.wav"))

        link = os.path.join(work, "link.wav")
        os.symlink(spaced, link)
        plays("a symbolic link to a file", link)
        loop = os.path.join(work, "loop.wav")
        os.symlink(os.path.join(work, "loop-back.wav"), loop)
        os.symlink(loop, os.path.join(work, "loop-back.wav"))
        refused("a symbolic link loop", [loop],
                f"cannot open '{re.escape(loop)}': {re.escape(os.strerror(errno.ELOOP))}")
        dangling = os.path.join(work, "dangling.wav")
        os.symlink(os.path.join(work, "nowhere.wav"), dangling)
        refused("a dangling symbolic link", [dangling],
                f"cannot open '{re.escape(dangling)}': {re.escape(os.strerror(errno.ENOENT))}")

        directory = os.path.join(work, "folder.wav")
        os.mkdir(directory)
        refused("a directory", [directory], f"'{re.escape(directory)}' is a directory")
        fifo = os.path.join(work, "pipe.wav")
        os.mkfifo(fifo)
        refused("a FIFO with no writer", [fifo], f"'{re.escape(fifo)}' is not a regular file")
        refused("/dev/zero", ["/dev/zero"], "'/dev/zero' is not a regular file")
        refused("/dev/null", ["/dev/null"], "'/dev/null' is not a regular file")

        long_name = os.path.join(work, "n" * 300 + ".wav")
        refused("a component longer than NAME_MAX", [long_name],
                f"cannot open '{re.escape(long_name)}': {re.escape(os.strerror(errno.ENAMETOOLONG))}")
        deep, descriptor = long_directory(work, 4200)
        try:
            with open(os.open("deep.wav", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=descriptor), "wb") as output:
                output.write(content)
        finally:
            os.close(descriptor)
        deep_file = deep + "/deep.wav"
        refused("a path longer than PATH_MAX", [deep_file],
                f"cannot open '{re.escape(deep_file)}': {re.escape(os.strerror(errno.ENAMETOOLONG))}")
        relative = os.path.relpath(deep_file, work)
        refused("a relative path longer than PATH_MAX", [relative],
                f"cannot open '{re.escape(relative)}': {re.escape(os.strerror(errno.ENAMETOOLONG))}", cwd=work)

        locked = place("locked.wav")
        os.chmod(locked, 0)
        if can_drop_privileges():
            # The player runs as nobody, so it needs to reach the server and the file's folder.
            for path in (work, server.directory):
                os.chmod(path, os.stat(path).st_mode | stat.S_IXOTH | stat.S_IROTH)
            os.chmod(os.path.join(server.directory, "client.conf"), 0o644)
            # The server takes anyone; a cookie of nobody's only keeps libpulse from complaining.
            cookie = os.path.join(work, "cookie")
            with open(cookie, "wb") as output:
                output.write(bytes(256))
            os.chmod(cookie, 0o644)
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", player, locked]
            outcome = harness.run(command, server.env(HOME="/nonexistent", PULSE_COOKIE=cookie), BOUND)
            print(f"a file without read permission: {outcome.describe()}", flush=True)
            checks.failure_line("a file without read permission", outcome,
                                f"cannot open '{re.escape(locked)}': {re.escape(os.strerror(errno.EACCES))}")
        elif os.geteuid() != 0:
            refused("a file without read permission", [locked],
                    f"cannot open '{re.escape(locked)}': {re.escape(os.strerror(errno.EACCES))}")
        else:
            print("a file without read permission: skipped (root, and no setpriv)")
    checks.finish()


if __name__ == "__main__":
    main()
