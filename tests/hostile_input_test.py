#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Files and paths an attacker would hand to a host: playlists, manifests and
scripts disguised as media, URL-shaped paths, and outputs that are not files.

Each case runs the probe host in a child process with a time limit, watched by
strace where it is installed: the library must give its failure value (or a
copy without anything it was not asked to read) and open no file but the one
it was given."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PROBE = os.path.abspath(sys.argv[1])
FIXTURES = os.path.abspath(sys.argv[2])
STRACE = shutil.which("strace")
LIMIT_S = 10          # a hang shows as a time-out
URL_LIMIT_S = 1.0     # a refused path is refused at once


def fixture(name):
    return os.path.join(FIXTURES, name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Outcome:
    def __init__(self, report, opened, elapsed):
        self.report, self.opened, self.elapsed = report, opened, elapsed


def probe(args, cwd, stdin=subprocess.DEVNULL):
    """Runs the probe; returns what it said and the paths it opened."""
    log = os.path.join(cwd, "..", "strace.log")
    command = [PROBE, *args]
    if STRACE:
        command = [STRACE, "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log, *command]
    start = time.monotonic()
    # A session of its own, so that a hang is ended with everything it started.
    env = dict(os.environ)
    if STRACE:
        # LeakSanitizer cannot run under ptrace; the other sanitizers can.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    child = subprocess.Popen(command, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, start_new_session=True, env=env)
    try:
        stdout, _ = child.communicate(timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        raise AssertionError(f"{args[0]}: still running after {LIMIT_S} s")
    elapsed = time.monotonic() - start
    opened = set()
    if STRACE:
        with open(log) as f:
            for line in f:
                if '"' in line and "ENOENT" not in line:
                    opened.add(os.path.normpath(os.path.join(cwd, line.split('"')[1])))
        os.remove(log)
    reports = [line[len(b"probe: "):].decode() for line in stdout.splitlines()
               if line.startswith(b"probe: ")]
    report = reports[-1] if reports else ""
    return Outcome(report, opened, elapsed)


class HostileInput(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="chapters-hostile-")
        # The host's folder of books, and a private folder beside it.
        self.books = os.path.join(self.root, "books")
        self.private = os.path.join(self.root, "private")
        os.mkdir(self.books)
        os.mkdir(self.private)
        self.secret_ts = os.path.join(self.private, "secret.ts")
        shutil.copyfile(fixture("programs.ts"), self.secret_ts)
        self.secret_m4a = os.path.join(self.private, "secret.m4a")
        shutil.copyfile(fixture("plain.m4a"), self.secret_m4a)
        self.sibling = os.path.join(self.books, "someone-elses.m4b")
        shutil.copyfile(fixture("book.m4b"), self.sibling)
        self.notes = os.path.join(self.books, "notes.txt")
        with open(self.notes, "w") as f:
            f.write("private notes\n")

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, name, text):
        path = os.path.join(self.books, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def assert_reads_only(self, outcome, path):
        if not STRACE:
            return
        inside = {p for p in outcome.opened if p.startswith(self.root + os.sep)}
        allowed = {os.path.normpath(path), os.path.join(self.books, "copy.mkv")}
        self.assertEqual(inside - allowed, set())

    def test_disguised_playlists_manifests_and_scripts(self):
        hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:3,\n{}\n#EXT-X-ENDLIST\n"
        cases = [(f"book{ext}", hls.format(target))
                 for ext in [".m4b", ".mp4", ".mkv", ".mp3"]
                 for target in [self.secret_ts, "../private/secret.ts"]]
        cases += [
            ("concat.m4b", "ffconcat version 1.0\nfile 'someone-elses.m4b'\nfile 'notes.txt'\n"),
            ("concat.mp4", f"ffconcat version 1.0\nfile '{self.sibling}'\n"),
            ("manifest.mp4",
             '<?xml version="1.0"?>\n<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" '
             'mediaPresentationDuration="PT3S" minBufferTime="PT1S" '
             'profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"><Period><AdaptationSet '
             'mimeType="audio/mp4"><Representation id="a" bandwidth="32000" codecs="mp4a.40.2">'
             f'<BaseURL>{self.secret_m4a}</BaseURL></Representation></AdaptationSet></Period>'
             '</MPD>\n'),
            # Lists itself: grows without end where playlists are followed.
            ("loop.m4b", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nloop.m4b\n"),
            # A live playlist: never ends where playlists are followed.
            ("live.m4b", f"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n{self.secret_ts}\n"),
        ]
        for name, text in cases:
            with self.subTest(name=name, text=text.splitlines()[-2:]):
                path = self.write(name, text)
                outcome = probe([path, os.path.join(self.books, "copy.mkv")], self.books)
                self.assertIn(outcome.report, ["open=0", "open=1 count=0 copy=0"])
                self.assert_reads_only(outcome, path)
                if os.path.exists(os.path.join(self.books, "copy.mkv")):
                    os.remove(os.path.join(self.books, "copy.mkv"))

    def test_url_shaped_paths_are_refused_at_once(self):
        book = os.path.join(self.books, "book.m4b")
        shutil.copyfile(fixture("book.m4b"), book)
        sock = os.path.join(self.root, "sock")
        paths = [
            f"concat:{book}|/etc/passwd", f"subfile,,start,0,end,4096,,:{book}",
            "data:text/plain;base64,aGVsbG8=", f"cache:{book}", f"async:{book}", "pipe:0",
            "tcp://127.0.0.1:47811?listen=1", "udp://127.0.0.1:47812", f"unix:{sock}",
            "gopher://127.0.0.1:9/x", "rtmp://127.0.0.1:9/x", "ftp://127.0.0.1:9/x",
            f"crypto:{book}", "Part1:Intro.m4b",
        ]
        reader, writer = os.pipe()  # a standard input that never ends
        try:
            for path in paths:
                with self.subTest(path=path):
                    outcome = probe([path], self.books, stdin=reader)
                    self.assertEqual(outcome.report, "open=0")
                    self.assertLess(outcome.elapsed, URL_LIMIT_S + (1.0 if STRACE else 0))
                    self.assertFalse(os.path.exists(sock))
        finally:
            os.close(reader)
            os.close(writer)
        # The same file as a plain path and with the file protocol opens.
        for path in [book, "file:" + book]:
            self.assertEqual(probe([path], self.books).report, "open=1 count=3")

    def test_outputs_that_are_not_files_are_refused(self):
        book = os.path.join(self.books, "book.m4b")
        shutil.copyfile(fixture("book.m4b"), book)
        original = read(book)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        try:
            for output in [f"md5:{book}", f"tee:{book}", "pipe:1.mkv", f"cache:{book}",
                           f"http://127.0.0.1:{port}/x.mkv", f"tcp://127.0.0.1:{port}",
                           f"crypto:{self.books}/x.mkv", "md5:"]:
                with self.subTest(output=output):
                    before = sorted(os.listdir(self.books))
                    outcome = probe([book, output], self.books)
                    self.assertEqual(outcome.report, "open=1 count=3 copy=0")
                    self.assertEqual(read(book), original)
                    self.assertEqual(sorted(os.listdir(self.books)), before)
            listener.settimeout(0)
            with self.assertRaises(BlockingIOError):
                listener.accept()  # nothing was sent
        finally:
            listener.close()
        # A file output, plain or with the file protocol, is written.
        for output in [os.path.join(self.books, "a.mkv"), "file:" + os.path.join(self.books, "b.mkv")]:
            self.assertEqual(probe([book, output], self.books).report, "open=1 count=3 copy=1")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
