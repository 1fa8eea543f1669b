# SPDX-License-Identifier: MIT
"""What the tests of the chapters tool share: the tool, the fixtures, a scratch folder.

Each test script is run as: SCRIPT TOOL FIXTURES_DIR [LIBRARY].
"""
import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "chapters"
FIXTURES = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else "."
LIBRARY = sys.argv[3] if len(sys.argv) > 3 else None


def run(*args, **kwargs):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, **kwargs)


@functools.lru_cache(maxsize=None)
def load_lines(*bare):
    """What the run BARE, which writes nothing to standard error of its own, writes there:
    lines of a library loaded with the program, such as libgcrypt's "Warning: using
    insecure memory!" where mlock is refused. Shown once, and never the tool's own lines."""
    result = subprocess.run(list(bare), capture_output=True, stdin=subprocess.DEVNULL)
    if result.returncode != 0:  # then what it wrote is its failure, not a library's aside
        return frozenset()
    lines = {line for line in result.stderr.split(b"\n") if line and not line.startswith(b"chapters:")}
    for line in sorted(lines):
        print(f"not counted, written by {os.path.basename(bare[0])} as it loads: "
              f"{line.decode(errors='replace')}", file=sys.stderr)
    return frozenset(lines)


def own_stderr(stderr, bare=None):
    """STDERR (bytes or text) without the lines a foreign library wrote as the program
    loaded, so that a test judges the tool's own lines and a quiet run is still an empty
    string. BARE is a run that loads the same libraries (default: TOOL --version)."""
    foreign = load_lines(*(bare or (TOOL, "--version")))
    text = isinstance(stderr, str)
    newline = "\n" if text else b"\n"
    if text:
        foreign = {line.decode(errors="replace") for line in foreign}
    lines = stderr.split(newline)
    return newline.join([line for line in lines[:-1] if line not in foreign] + lines[-1:])


def frames(path):
    """Every packet of every stream but chapter data, as ffmpeg's framemd5 sees them."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-map", "0:a?", "-map", "0:v?",
                             "-c", "copy", "-f", "framemd5", "-"], capture_output=True, check=True)
    return [line for line in result.stdout.splitlines() if not line.startswith(b"#")]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def fixture(name):
    return os.path.join(FIXTURES, name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="chapters-tool-")
        os.chmod(self.dir, 0o755)  # readable by the unprivileged user of some tests

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def copy_fixture(self, name, as_name=None):
        target = self.path(as_name or name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(fixture(name), target)
        return target

    def write_ffmeta(self, name, chapters):
        """An FFmpeg metadata file, itself a media input: (timebase, start, title bytes or None)."""
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(b";FFMETADATA1\n")
            for timebase, start, title in chapters:
                f.write(f"[CHAPTER]\nTIMEBASE={timebase}\nSTART={start}\nEND={start}\n".encode())
                if title is not None:
                    escaped = title
                    for c in [b"\\", b"=", b";", b"#", b"\n"]:
                        escaped = escaped.replace(c, b"\\" + c)
                    f.write(b"title=" + escaped + b"\n")
        return path

    def chapters_of(self, path):
        listed = run("list", "--json", path)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        return json.loads(listed.stdout)[0]["chapters"]

    def assert_no_chapters(self, path):
        self.assertEqual(self.chapters_of(path), [])


def main():
    unittest.main(argv=[sys.argv[0]], verbosity=1)
