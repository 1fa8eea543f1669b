#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs what README.md and the man page show, as they show it.

README.md marks what is run: a fenced block right after `<!-- file: NAME -->`
is written to NAME, one right after `<!-- example -->` is run by bash. The
man page's examples are the .EX/.EE blocks of its EXAMPLES section, all run.
Every example runs in a fresh folder holding the README's files and the
sample media the examples name (book.m4b, movie.mp4, movie.mkv, talk.mp4,
edited.mp4, audiobooks/*.m4b), with the build installed into a scratch
prefix first: its tool on PATH, its library found by pkg-config, CMake and
the loader.

The host recipes (C, Python, C#) are then built from the README's own text
and run on a file whose name and titles are not ASCII, one of them not UTF-8.

usage: readme_examples_test.py BUILD_DIR SOURCE_DIR FIXTURES_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from tool_support import own_stderr

BUILD, SOURCE, FIXTURES = (sys.argv[1:4] + [None] * 3)[:3]
MARKER = re.compile(r"^<!--\s*(example|file:\s*(\S+))\s*-->\s*$")
FENCE = re.compile(r"^(```+|~~~+)\s*(\S*)")
# The sample media the examples may name, and the fixture each one copies.
SAMPLES = {
    "book.m4b": "book.m4b",
    "movie.mp4": "video.mp4",
    "movie.mkv": "video.mkv",
    "talk.mp4": "video.mp4",
    "edited.mp4": "faststart.mp4",
    "audiobooks/first.m4b": "book.m4b",
    "audiobooks/second.m4b": "long-book.m4b",
}
BAD_BYTE_TITLE = b"Bad \xff byte"
TITLES = ["Kapitel 1 \u2013 \u00dcberblick", "\u7b2c\u4e8c\u7ae0", BAD_BYTE_TITLE, None]
INPUT_NAME = "H\u00f6rbuch \u2013 \u65e5\u672c.mka"
WINDOWS_NAMES = ("chapters.dll", "?ReadChaptersName@@YAPBDPAUChapterContext@@F@Z")


def readme_blocks(text):
    """[(kind, name, body, line)] for every marked fenced block."""
    lines, blocks, pending = text.split("\n"), [], None
    i = 0
    while i < len(lines):
        marker = MARKER.match(lines[i])
        if marker:
            pending = ("file", marker.group(2)) if marker.group(2) else ("example", None)
        elif pending and lines[i].strip():
            fence = FENCE.match(lines[i])
            if not fence:
                raise AssertionError(f"README.md:{i}: a marker not followed by a fenced block")
            start, i = i + 1, i + 1
            while not lines[i].startswith(fence.group(1)):
                i += 1
            blocks.append((pending[0], pending[1], "\n".join(lines[start:i]) + "\n", start))
            pending = None
        i += 1
    return blocks


def man_examples(text):
    """The .EX/.EE blocks of the EXAMPLES section, as a shell reads them."""
    section = re.search(r"^\.SH EXAMPLES\n(.*?)(?=^\.SH )", text, re.S | re.M)
    if not section:
        return []
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE", section.group(1), re.S | re.M)
    roff = [(r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\e", "\\"), (r"\&", ""), (r"\(ti", "~")]
    result = []
    for block in blocks:
        for escaped, plain in roff:
            block = block.replace(escaped, plain)
        result.append(block)
    return result


class Setup:
    """The installed build, the README's files and the environment examples run in."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="readme-examples-")
        self.prefix = os.path.join(self.work, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix],
                       check=True, stdout=subprocess.DEVNULL)
        library = next(os.path.join(d, "libchapters.so.1")
                       for d, _, files in os.walk(self.prefix) if "libchapters.so.1" in files)
        self.libdir = os.path.dirname(library)
        self.env = dict(os.environ)
        self.env["PATH"] = os.path.join(self.prefix, "bin") + os.pathsep + self.env["PATH"]
        self.env["LD_LIBRARY_PATH"] = self.libdir
        self.env["PKG_CONFIG_PATH"] = os.path.join(self.libdir, "pkgconfig")
        self.env["CMAKE_PREFIX_PATH"] = self.prefix
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
            self.blocks = readme_blocks(readme.read())
        self.files = {name: body for kind, name, body, _ in self.blocks if kind == "file"}

    def sandbox(self):
        """A fresh folder with the samples and the README's files."""
        folder = tempfile.mkdtemp(dir=self.work, prefix="run-")
        for name, fixture in SAMPLES.items():
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            shutil.copyfile(os.path.join(FIXTURES, fixture), os.path.join(folder, name))
        for name, body in self.files.items():
            with open(os.path.join(folder, name), "w", encoding="utf-8") as out:
                out.write(body)
        return folder

    def run(self, args, cwd, **kwargs):
        return subprocess.run(args, cwd=cwd, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=300, **kwargs)


SETUP = None


def setUpModule():
    global SETUP
    SETUP = Setup()


def tearDownModule():
    if SETUP:
        shutil.rmtree(SETUP.work, ignore_errors=True)


class Examples(unittest.TestCase):
    def run_examples(self, examples):
        for where, body in examples:
            with self.subTest(example=where):
                folder = SETUP.sandbox()
                result = SETUP.run(["bash", "-euo", "pipefail", "-c", body], folder)
                self.assertEqual(result.returncode, 0,
                                 f"{where} failed:\n{body}\nstdout:\n{result.stdout.decode()}"
                                 f"\nstderr:\n{result.stderr.decode()}")
                print(f"ran {where}: {body.strip().splitlines()[0]}", file=sys.stderr)

    def test_the_recipes_are_marked(self):
        # A marker lost in an edit would quietly leave a recipe untested.
        self.assertLessEqual({"list.c", "CMakeLists.txt", "list_chapters.py", "Chapters.cs"},
                             set(SETUP.files))
        self.assertGreaterEqual(sum(kind == "example" for kind, *_ in SETUP.blocks), 4)

    def test_readme_examples_run_as_written(self):
        self.run_examples([(f"README.md:{line}", body)
                           for kind, _, body, line in SETUP.blocks if kind == "example"])

    def test_man_page_examples_run_as_written(self):
        with open(os.path.join(SOURCE, "doc", "chapters.1"), encoding="utf-8") as page:
            examples = man_examples(page.read())
        self.assertTrue(examples, "the man page shows no examples")
        self.run_examples([(f"chapters.1 example {n}", body)
                           for n, body in enumerate(examples, 1)])


def make_non_ascii_book(folder):
    """An audiobook with a non-ASCII name, non-ASCII titles, one title that is
    not UTF-8 and one chapter without a title (Matroska keeps that apart from
    an empty title)."""
    meta = b";FFMETADATA1\n"
    for index, title in enumerate(TITLES):
        meta += b"[CHAPTER]\nTIMEBASE=1/1000\nSTART=%d\nEND=%d\n" % (index * 500, index * 500 + 500)
        if title is not None:
            meta += b"title=" + (title if isinstance(title, bytes) else title.encode()) + b"\n"
    with open(os.path.join(folder, "chapters.ffmeta"), "wb") as out:
        out.write(meta)
    path = os.path.join(folder, INPUT_NAME)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "sine=duration=2:sample_rate=22050",
                    "-i", os.path.join(folder, "chapters.ffmeta"), "-map_chapters", "1",
                    "-c:a", "aac", "-b:a", "32k", path], check=True)
    return path


def expected_listing(decode):
    lines = []
    for index, title in enumerate(TITLES):
        if title is None:
            text = b"(no title)"
        elif isinstance(title, bytes):
            text = title.decode("utf-8", "replace").encode() if decode else title
        else:
            text = title.encode()
        lines.append(b"%8.3f  %s" % (index * 0.5, text))
    return b"\n".join(lines) + b"\n"


class HostRecipes(unittest.TestCase):
    """Each recipe built from the README's text: (command, decodes titles)."""

    @classmethod
    def setUpClass(cls):
        cls.folder = SETUP.sandbox()
        cls.book = make_non_ascii_book(cls.folder)
        c_flags = subprocess.run(["pkg-config", "--cflags", "--libs", "chapters"], env=SETUP.env,
                                 check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror", "list.c",
                        *c_flags, "-o", "c-list"], cwd=cls.folder, env=SETUP.env, check=True)
        mcs = shutil.which("mcs")
        if not mcs or not shutil.which("mono"):
            raise AssertionError("mcs or mono is missing: scripts/setup-debian.sh installs them")
        subprocess.run([mcs, "-warnaserror", "-out:cs-list.exe", "Chapters.cs"],
                       cwd=cls.folder, check=True, stdout=subprocess.DEVNULL)
        cls.hosts = {
            "C": ([os.path.join(cls.folder, "c-list")], False),
            "Python": ([sys.executable, os.path.join(cls.folder, "list_chapters.py")], True),
            "C#": (["mono", os.path.join(cls.folder, "cs-list.exe")], True),
        }

    def test_non_ascii_names_and_titles(self):
        for name, (command, decodes) in self.hosts.items():
            with self.subTest(host=name):
                self.check_listing_and_copy(name, command, decodes)

    def check_listing_and_copy(self, name, command, decodes):
        copy = os.path.join(self.folder, f"Kopie \u00fc {name}.mka")
        result = SETUP.run(command + [self.book, copy], self.folder)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(result.stdout, expected_listing(decodes))
        self.assertNotIn(b"Traceback", result.stderr)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_chapters",
                                "-show_entries", "stream=codec_name", "-of", "csv=p=0", copy],
                               check=True, capture_output=True, text=True)
        self.assertEqual(probe.stdout.split(), ["aac"])

    def test_failures_are_said_and_exit_1(self):
        missing = os.path.join(self.folder, "n\u00e4mlich nichts.m4b")
        unwritable = os.path.join(self.folder, "no such folder", "x.mka")
        for name, (command, _) in self.hosts.items():
            with self.subTest(host=name):
                self.check_failures(command, missing, unwritable)

    def check_failures(self, command, missing, unwritable):
        result = SETUP.run(command + [missing], self.folder)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertIn(b"cannot open", result.stderr)
        # A false from ClearChapters must read as false: a one-byte bool.
        result = SETUP.run(command + [self.book, unwritable], self.folder)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"the copy failed", result.stderr)
        for crash in (b"Traceback", b"Exception", b"free()"):
            self.assertNotIn(crash, result.stderr)

    def test_python_quiets_ffmpeg(self):
        # The cover makes FFmpeg warn "timescale not set" while it opens the book.
        command, _ = self.hosts["Python"]
        result = SETUP.run(command + ["book.m4b"], self.folder)
        self.assertEqual(result.returncode, 0)
        loaded = os.path.join(SETUP.libdir, "libchapters.so.1")
        self.assertEqual(own_stderr(result.stderr, bare=(sys.executable, "-c", "import ctypes, sys; "
                                                         "ctypes.CDLL(sys.argv[1])", loaded)), b"")
        plain = SETUP.run(self.hosts["C"][0] + ["book.m4b"], self.folder)
        self.assertIn(b"timescale not set", plain.stderr)

    def test_windows_forms_name_the_dll_and_its_exports(self):
        with open(os.path.join(SOURCE, "source", "chapters.def"), encoding="utf-8") as defs:
            exported = defs.read()
        for recipe in ("list_chapters.py", "Chapters.cs"):
            for name in WINDOWS_NAMES:
                self.assertIn(f'"{name}"', SETUP.files[recipe], recipe)
                self.assertIn(name, exported)
        # The 32-bit Windows form of the C# recipe compiles too.
        subprocess.run(["mcs", "-warnaserror", "-define:WINDOWS", "-platform:x86",
                        "-out:cs-list-windows.exe", "Chapters.cs"],
                       cwd=self.folder, check=True, stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
