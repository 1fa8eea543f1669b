# SPDX-License-Identifier: MIT
"""What the tests of the chapters tool share: the tool, the fixtures, a scratch folder.

Each test script is run as: SCRIPT TOOL FIXTURES_DIR [LIBRARY].
"""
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
