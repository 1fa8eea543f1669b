#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""`chapters set` into the files that keep chapters in a tag (MP3 with an
ID3v2.3 tag, a v2.4 tag or none, FLAC, Ogg Vorbis, Opus): an untitled chapter
and a 340-byte CJK title, read back by the tool, ffprobe, mutagen, eyeD3,
metaflac, vorbiscomment and opusinfo; each ID3 CHAP's end included."""
import json
import os
import shutil
import subprocess
import unittest

from tool_support import ToolCase, ffmpeg, main, read, run

# Debian's mutagen and eyeD3 belong to its own interpreter, which may not be this one.
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
DRIVER = os.environ.get("SET_DRIVER")
RESTORED = 3

# 113 CJK characters of three bytes and a full stop: 340 bytes, past the 127
# a v2.4 frame size holds alike syncsafe and plain.
LONG = ("\u9577\u3044\u7ae0\u306e\u984c\u540d" * 19)[:113] + "."
assert len(LONG.encode()) == 340

# (list, its text, the chapters it gives: milliseconds and title or None)
LISTS = [
    ("txt with a time alone", "00:00:00.000 Intro\n00:00:01.000\n00:00:02.000 End\n",
     [(0, "Intro"), (1000, None), (2000, "End")]),
    ("ffmetadata with title=", ";FFMETADATA1\n" + "".join(
        f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={ms}\nEND={ms}\ntitle={title}\n"
        for ms, title in [(0, "Intro"), (1000, ""), (2000, "End")]),
     [(0, "Intro"), (1000, None), (2000, "End")]),
    ("a 340-byte CJK title", f"00:00:00.000 Intro\n00:00:01.000 {LONG}\n00:00:02.000 End\n",
     [(0, "Intro"), (1000, LONG), (2000, "End")]),
]

MP3 = ["-c:a", "libmp3lame", "-b:a", "32k"]
# (kind, the file's name, how ffmpeg makes it, whether mid3v2 then tags it,
# the ID3 version the result has)
KINDS = [
    ("MP3 with a v2.3 tag", "v23.mp3", MP3 + ["-id3v2_version", "3", "-metadata", "title=Kept"], False, 3),
    ("MP3 with a v2.4 tag", "v24.mp3", MP3 + ["-metadata", "title=Kept"], False, 4),
    ("MP3 with a padded v2.4 tag", "padded.mp3", MP3 + ["-id3v2_version", "0"], True, 4),
    ("untagged MP3", "bare.mp3", MP3 + ["-id3v2_version", "0"], False, 3),
    ("FLAC", "a.flac", ["-c:a", "flac"], False, None),
    ("Ogg Vorbis", "a.ogg", ["-c:a", "libvorbis"], False, None),
    ("Opus", "a.opus", ["-c:a", "libopus", "-b:a", "16k"], False, None),
]

READERS = ["ffprobe", "mid3v2", "eyeD3", "metaflac", "vorbiscomment", "opusinfo"]


def output(*args):
    return subprocess.run(list(args), capture_output=True, check=True).stdout.decode("utf-8")


def millis(seconds):
    return round(float(seconds) * 1000)


ID3_CHAPTERS = """
import json, sys, mutagen.id3
tag = mutagen.id3.ID3(sys.argv[1])
chaps = {c.element_id: c for c in tag.getall("CHAP")}
toc = [t for t in tag.getall("CTOC") if t.flags & 2]
order = toc[0].child_element_ids if toc else sorted(chaps, key=lambda i: chaps[i].start_time)
out = []
for i in order:
    title = chaps[i].sub_frames.get("TIT2")
    out.append([i, chaps[i].start_time, chaps[i].end_time, str(title.text[0]) if title and title.text else None])
print(json.dumps([tag.version[1], len(chaps), out]))
"""

EYED3_CHAPTERS = """
import json, sys, eyed3
tag = eyed3.load(sys.argv[1]).tag
chaps = {c.element_id: c for c in tag.chapters}
order = [i for t in tag.table_of_contents if t.toplevel for i in t.child_ids]
print(json.dumps([[chaps[i].times.start, chaps[i].times.end, chaps[i].title] for i in order]))
"""

COMMENTS = """
import json, sys, mutagen
print(json.dumps([[k, v] for k, v in mutagen.File(sys.argv[1]).tags]))
"""


def comment_chapters(pairs):
    """(milliseconds, title or None) from CHAPTERnnn and CHAPTERnnnNAME comments."""
    comments = dict((key.upper(), value) for key, value in pairs)
    out = []
    for i in range(1000):
        key = f"CHAPTER{i:03}"
        if key not in comments:
            break
        h, m, s = comments[key].split(":")
        out.append(((int(h) * 3600 + int(m) * 60) * 1000 + millis(s), comments.get(key + "NAME") or None))
    return out


def key_values(lines):
    return [line.split("=", 1) for line in lines if "=" in line]


class UntitledAndLongTitles(ToolCase):
    def make(self, name, args, tagged):
        path = self.path(name)
        ffmpeg("-f", "lavfi", "-i", "sine=d=3", *args, path)
        if tagged:  # mutagen's v2.4 tag, with its padding: the chapters go there in place
            subprocess.run(["mid3v2", "--song", "Kept", path], check=True, capture_output=True)
        return path

    def write_list(self, text):
        path = self.path("list")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def listed(self, path):
        return [(millis(c["start"]), c["title"]) for c in self.chapters_of(path)]

    def ffprobe(self, path, stand_ins):
        """(milliseconds, title or None) as ffprobe reads them; libavformat names an ID3
        CHAP without a title by its element ID, which is read here as no title."""
        chapters = json.loads(output("ffprobe", "-v", "error", "-show_chapters", "-of", "json", path))["chapters"]
        return [(millis(c["start_time"]), None if stand_ins and title == stand_ins[i] else title)
                for i, (c, title) in enumerate((c, c.get("tags", {}).get("title")) for c in chapters)]

    def check_id3(self, path, expected, version, duration):
        # Each end is where the next chapter starts, the last one's where the file ends.
        ends = [ms for ms, _ in expected[1:]] + [duration]
        want = [(ms, end, title) for (ms, title), end in zip(expected, ends)]
        got_version, count, chapters = json.loads(output(SYSTEM_PYTHON, "-c", ID3_CHAPTERS, path))
        self.assertEqual(read(path)[:4], b"ID3" + bytes([version]))
        self.assertEqual((got_version, count), (version, len(expected)))
        self.assertEqual([tuple(c[1:]) for c in chapters], want, "mutagen")
        self.assertEqual([tuple(c) for c in json.loads(output(SYSTEM_PYTHON, "-c", EYED3_CHAPTERS, path))], want,
                         "eyeD3")
        listing = output("mid3v2", "-l", path)
        for _, _, title in want:
            if title:
                self.assertIn("TIT2=" + title + "\n", listing)
        return [c[0] for c in chapters]

    def check_comments(self, path, expected):
        extension = os.path.splitext(path)[1]
        self.assertEqual(comment_chapters(json.loads(output(SYSTEM_PYTHON, "-c", COMMENTS, path))), expected,
                         "mutagen")
        if extension == ".flac":
            lines = output("metaflac", "--export-tags-to=-", path).splitlines()
        elif extension == ".ogg":
            lines = output("vorbiscomment", "-l", "-R", path).splitlines()
        else:
            lines = [line.lstrip("\t") for line in output("opusinfo", path).splitlines() if line.startswith("\t")]
        self.assertEqual(comment_chapters(key_values(lines)), expected, extension[1:] + " tools")

    @unittest.skipUnless(all(shutil.which(r) for r in READERS), "a reader is not installed")
    def test_every_kind_reads_back_what_was_set(self):
        for kind, name, args, tagged, version in KINDS:
            for list_name, text, expected in LISTS:
                with self.subTest(kind=kind, list=list_name):
                    path = self.make(name, args, tagged)
                    duration = millis(output("ffprobe", "-v", "error", "-show_entries", "format=duration",
                                             "-of", "csv=p=0", path))
                    result = run("set", path, self.write_list(text))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    stand_ins = None
                    if version:
                        stand_ins = self.check_id3(path, expected, version, duration)
                    else:
                        self.check_comments(path, expected)
                    self.assertEqual(self.ffprobe(path, stand_ins), expected, "ffprobe")
                    self.assertEqual(self.listed(path), expected, "chapters list")

    @unittest.skipUnless(DRIVER and shutil.which("mid3v2"), "SET_DRIVER names the writer's driver; mutagen tags the file")
    def test_the_check_compares_every_chapters_end(self):
        # Every CHAP's end written 1 ms early: the check finds it and undoes the edit.
        path = self.make("padded.mp3", MP3 + ["-id3v2_version", "0"], True)
        before = read(path)
        listed = self.write_list(LISTS[0][1])
        result = subprocess.run([DRIVER, "short", path, listed], capture_output=True, text=True)
        self.assertEqual(result.returncode, RESTORED, result.stdout + result.stderr)
        # The first CHAP's ID is written in a phase of its own, apart from its end.
        self.assertRegex(result.stdout, r"the tag holds chapter \d+ with another end")
        self.assertEqual(read(path), before)
        result = subprocess.run([DRIVER, "inplace", path, listed], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    main()
