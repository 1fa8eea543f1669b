#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""`chapters list --format`: each format read back by another program's reader
and compared with the library's own answers."""
import csv
import io
import json
import os
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree
from decimal import ROUND_HALF_UP, Decimal

from tool_support import ToolCase, ffmpeg, fixture, main, own_stderr, run

# Quotes, =, ;, #, a backslash, a newline, non-ASCII text and bytes that are
# not UTF-8; a chapter without a title; starts whose doubles lie just below and
# just above a half millisecond, though their products by 1000 land on it.
TITLES = [b'Say "hi" = ok; #1 \\ back & <b>', None, b"two\nlines caf\xc3\xa9 \xe2\x98\x95",
          b"bad \xf0\x9f\x98 bytes"]
STARTS = [("1/1", 0), ("1/10000", 10005), ("1/10000", 20485), ("1/100", 372325)]
MILLIS = [0, 1000, 2049, 3723250]


def clock_seconds(text):
    hours, minutes, seconds = text.split(":")
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds)


def cue_seconds(text):
    minutes, seconds, frames = (int(part) for part in text.split(":"))
    return minutes * 60 + seconds + frames / 75


class FormatsTest(ToolCase):
    def setUp(self):
        super().setUp()
        chapters = [(timebase, start, title) for (timebase, start), title in zip(STARTS, TITLES)]
        self.source = self.write_ffmeta("book.ffmeta", chapters)
        self.expected = self.chapters_of(self.source)  # the library's answers
        self.assertEqual([c["title"] for c in self.expected],
                         [t.decode("utf-8", errors="replace") if t is not None else None
                          for t in TITLES])

    def export(self, format_name, *files):
        result = run("list", "--format", format_name, *(files or [self.source]))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def saved(self, format_name, name):
        path = self.path(name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(self.export(format_name))
        return path

    def through_mkvmerge(self, chapters_file, *options):
        if shutil.which("mkvmerge") is None:
            self.skipTest("mkvmerge is not installed")
        output = self.path("merged.mkv")
        subprocess.run(["mkvmerge", "-q", "-o", output, "--chapter-charset", "UTF-8", *options,
                        "--chapters", chapters_file, fixture("pcm.mkv")], check=True)
        return [(c["start"], c["title"]) for c in self.chapters_of(output)]

    # Each reader gives (start in seconds, title or None where the format
    # cannot tell a missing title).
    def read_json(self):
        return [(c["start"], c["title"]) for c in json.loads(self.export("json"))[0]["chapters"]]

    def read_ffmetadata(self):
        path = self.saved("ffmetadata", "book.ffmeta.out")
        probed = subprocess.run(["ffprobe", "-v", "error", "-f", "ffmetadata", "-show_chapters",
                                 "-of", "json", path], capture_output=True, text=True, check=True)
        return [(float(c["start_time"]), c.get("tags", {}).get("title"))
                for c in json.loads(probed.stdout)["chapters"]]

    def read_ogm(self):
        return self.through_mkvmerge(self.saved("ogm", "book.chapters.txt"))

    def read_cue(self):
        return self.through_mkvmerge(self.saved("cue", "book.cue"), "--cue-chapter-name-format", "%t")

    def read_podcast(self):
        document = json.loads(self.export("podcast"))
        self.assertEqual(document["version"], "1.2.0")
        return [(c["startTime"], c.get("title")) for c in document["chapters"]]

    def read_psc(self):
        root = ElementTree.fromstring(self.export("psc").encode())
        namespace = "{http://podlove.org/simple-chapters}"
        self.assertEqual((root.tag, root.get("version")), (namespace + "chapters", "1.2"))
        return [(clock_seconds(c.get("start")), c.get("title"))
                for c in root.findall(namespace + "chapter")]

    def read_csv(self):
        rows = list(csv.reader(io.StringIO(self.export("csv"), newline="")))
        self.assertEqual(rows[0], ["index", "start", "title"])
        self.assertEqual([int(r[0]) for r in rows[1:]], list(range(len(TITLES))))
        return [(float(r[1]), r[2]) for r in rows[1:]]

    def read_matroska(self):
        """Into a Matroska file by mkvpropedit, and out of it by mkvextract."""
        if shutil.which("mkvpropedit") is None or shutil.which("mkvextract") is None:
            self.skipTest("mkvtoolnix is not installed")
        target = self.copy_fixture("pcm.mkv", "propedit.mkv")
        subprocess.run(["mkvpropedit", "-q", target, "--chapters", self.saved("matroska", "book.xml")], check=True)
        extracted = subprocess.run(["mkvextract", target, "chapters", "-"], capture_output=True, check=True).stdout
        root = ElementTree.fromstring(extracted.decode("utf-8-sig"))
        self.assertEqual(len(root.findall("EditionEntry")), 1)
        return [(clock_seconds(atom.findtext("ChapterTimeStart")), atom.findtext("ChapterDisplay/ChapterString"))
                for atom in root.iter("ChapterAtom")]

    def read_audacity(self):
        """As Audacity imports a label track: start, end and label, tab-separated."""
        chapters = []
        for line in self.export("audacity").split("\n")[:-1]:
            self.assertRegex(line, r"^\d+\.\d{6}\t\d+\.\d{6}\t[^\t\r\n]*$")
            start, end, label = line.split("\t")
            self.assertGreaterEqual(float(end), float(start))
            chapters.append((float(start), label))
        return chapters

    def read_txt(self):
        chapters = []
        for line in self.export("txt").split("\n")[:-1]:
            clock, _, title = line.partition(" ")
            self.assertRegex(clock, r"^\d\d:\d\d:\d\d\.\d\d\d$")
            chapters.append((clock_seconds(clock), title))
        return chapters

    def test_round_trips(self):
        newline_as_space = lambda t: t.replace("\n", " ")
        cases = [
            # format, start tolerance, what the format does to a title, a missing title reads as
            ("json", 0, None, None),
            ("ffmetadata", 0.0005, None, None),
            ("ogm", 0.0005, newline_as_space, "any"),
            ("cue", 0.5 / 75, lambda t: newline_as_space(t).replace('"', "'"), "any"),
            ("podcast", 0.0005, None, None),
            ("psc", 0.0005, None, ""),
            ("csv", 0.0005, None, ""),
            ("txt", 0.0005, newline_as_space, ""),
            ("matroska", 0.0005, None, None),
            ("audacity", 0.0005, newline_as_space, ""),
        ]
        for name, tolerance, carried, missing in cases:
            with self.subTest(format=name):
                read_back = getattr(self, "read_" + name)()
                self.assertEqual(len(read_back), len(self.expected))
                for (start, title), chapter in zip(read_back, self.expected):
                    self.assertLessEqual(abs(start - chapter["start"]), tolerance + 1e-9,
                                         (start, chapter))
                    if chapter["title"] is None:
                        if missing != "any":
                            self.assertEqual(title, missing)
                        continue
                    self.assertEqual(title, carried(chapter["title"]) if carried else chapter["title"])

    def test_times_are_rounded_from_the_exact_value(self):
        # 1.0005 s is a double just below 1.0005, 2.0485 s one just above 2.0485.
        exact = [Decimal(c["start"]) for c in self.expected]
        self.assertEqual([int((e * 1000).quantize(Decimal(1), ROUND_HALF_UP)) for e in exact], MILLIS)
        ogm = self.export("ogm").splitlines()
        self.assertEqual(ogm[::2], ["CHAPTER01=00:00:00.000", "CHAPTER02=00:00:01.000",
                                    "CHAPTER03=00:00:02.049", "CHAPTER04=01:02:03.250"])
        ffmetadata = self.export("ffmetadata")
        self.assertEqual([int(l[6:]) for l in ffmetadata.splitlines() if l.startswith("START=")],
                         MILLIS)
        # Ends: the next chapter's start; the last one's own start.
        self.assertEqual([int(l[4:]) for l in ffmetadata.splitlines() if l.startswith("END=")],
                         MILLIS[1:] + MILLIS[-1:])
        # 75 frames a second: 2.0485 s is 153.6375 frames, 3723.25 s 279243.75.
        indexes = [l.split()[2] for l in self.export("cue").splitlines() if "INDEX 01" in l]
        self.assertEqual(indexes, ["00:00:00", "00:01:00", "00:02:04", "62:03:19"])

    def test_several_files(self):
        other = self.write_ffmeta("other.ffmeta", [("1/1", 5, b"Only")])
        ffmetadata = self.export("ffmetadata", self.source, other)
        documents = ffmetadata.split(";FFMETADATA1\n")[1:]
        self.assertEqual([d.splitlines()[0] for d in documents], ["; " + self.source, "; " + other])
        cue = self.export("cue", self.source, other).splitlines()
        self.assertEqual([l for l in cue if l.startswith("FILE")],
                         ['FILE "book.ffmeta" WAVE', 'FILE "other.ffmeta" WAVE'])
        self.assertEqual([l.split()[1] for l in cue if "TRACK" in l], ["01", "02", "03", "04", "05"])
        json_documents = json.loads(self.export("json", self.source, other))
        self.assertEqual([d["file"] for d in json_documents], [self.source, other])

    def test_ogm_numbers_take_more_digits_past_99(self):
        many = self.write_ffmeta("many.ffmeta", [("1/1", i, b"t") for i in range(100)])
        lines = self.export("ogm", many).splitlines()
        self.assertEqual((lines[0], lines[-2]), ("CHAPTER001=00:00:00.000", "CHAPTER100=00:01:39.000"))

    def test_refusals(self):
        other = self.write_ffmeta("other.ffmeta", [("1/1", 5, b"Only")])
        negative = self.write_ffmeta("negative.ffmeta", [("1/1000", -1500, b"early")])
        usage = [["--format", "nonsense", self.source], ["--json", "--format", "csv", self.source]]
        usage += [["--format", name, self.source, other]
                  for name in ["ogm", "matroska", "podcast", "psc", "csv", "txt", "audacity"]]
        for args in usage:
            with self.subTest(args=args):
                result = run("list", *args)
                self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
        failures = [(name, negative, f"chapter 0 starts at -1.5 s, which {name} cannot hold")
                    for name in ["cue", "txt", "matroska", "audacity"]]
        for name, path, message in failures:
            with self.subTest(format=name):
                result = run("list", "--format", name, path)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(own_stderr(result.stderr), f"chapters: {path}: {message}\n")
        # A negative start is a plain number where the format has one.
        self.assertIn("START=-1500", self.export("ffmetadata", negative))

    def test_xml_forbidden_characters_become_replacement_characters(self):
        titles = [b"bell\x07", b"fine & <ok>", "no \ufffe or \uffff".encode(), b"tab\tkept"]
        control = self.write_ffmeta("control.ffmeta", [("1/1", i, t) for i, t in enumerate(titles)])
        result = run("list", "--format", "psc", control)
        self.assertEqual(result.returncode, 0, result.stderr)
        # One warning for the file, naming the first title changed.
        self.assertEqual(own_stderr(result.stderr), f"chapters: {control}: chapter 0's title holds "
                                                    "characters XML forbids; they are written as U+FFFD\n")
        root = ElementTree.fromstring(result.stdout.encode())
        self.assertEqual([c.get("title") for c in root],
                         ["bell\ufffd", "fine & <ok>", "no \ufffd or \ufffd", "tab\tkept"])

    def test_ends_follow_time_order_and_the_last_ends_with_the_file(self):
        # Stored out of time order, as an ID3 tag may hold them.
        unsorted = self.write_ffmeta("unsorted.ffmeta", [("1/1000", 2000, b"c"), ("1/1000", 0, b"a"),
                                                         ("1/1000", 1000, b"b")])
        timed = self.path("timed.mkv")
        in_order = self.write_ffmeta("in-order.ffmeta", [("1/1000", t, b"x") for t in [0, 1000, 2000]])
        # A source of its own length: ffmpeg's -t would trim the chapters too.
        ffmpeg("-f", "lavfi", "-i", "aevalsrc=0:s=8000:d=7.5", "-i", in_order,
               "-map", "0", "-map_chapters", "1", "-c:a", "pcm_s16le", timed)
        cases = [
            # file, its chapters' (start, end) in the file's order
            (unsorted, [(2000, 2000), (0, 1000), (1000, 2000)]),  # no length: the last ends at its start
            (timed, [(0, 1000), (1000, 2000), (2000, 7500)]),     # the file lasts 7.5 s
            (self.source, list(zip(MILLIS, MILLIS[1:] + MILLIS[-1:]))),
        ]
        for path, expected in cases:
            with self.subTest(path=os.path.basename(path)):
                lines = self.export("ffmetadata", path).splitlines()
                starts = [int(l[6:]) for l in lines if l.startswith("START=")]
                ends = [int(l[4:]) for l in lines if l.startswith("END=")]
                self.assertEqual(list(zip(starts, ends)), expected)
                # The other formats of ends: a label's, and a ChapterTimeEnd, left out where
                # the chapter ends at its start.
                labels = [l.split("\t") for l in self.export("audacity", path).splitlines()]
                self.assertEqual([(round(float(s) * 1000), round(float(e) * 1000)) for s, e, _ in labels], expected)
                atoms = ElementTree.fromstring(self.export("matroska", path)).iter("ChapterAtom")
                self.assertEqual([(round(clock_seconds(a.findtext("ChapterTimeStart")) * 1000),
                                   a.findtext("ChapterTimeEnd")) for a in atoms],
                                 [(s, None if e == s else "%02d:%02d:%02d.%03d000000" % (
                                     e // 3600000, e // 60000 % 60, e // 1000 % 60, e % 1000)) for s, e in expected])
        # A file shorter than its last chapter's start: the end is the start.
        late = self.write_ffmeta("late.ffmeta", [("1/1", 0, b"a"), ("1/1", 60, b"late")])
        short = self.path("short.mkv")
        ffmpeg("-f", "lavfi", "-i", "aevalsrc=0:s=8000:d=2", "-i", late,
               "-map", "0", "-map_chapters", "1", "-c:a", "pcm_s16le", short)
        ends = [l for l in self.export("ffmetadata", short).splitlines() if l.startswith("END=")]
        self.assertEqual(ends, ["END=60000", "END=60000"])

    def test_txt_is_one_chapter_a_line(self):
        meta = self.write_ffmeta("plain.ffmeta", [("1/1000", 0, b"Intro"), ("1/1000", 61500, None),
                                                  ("1/1000", 3723250, b"two\nlines"),
                                                  ("1/1", 360000, b"")])
        self.assertEqual(self.export("txt", meta),
                         "00:00:00.000 Intro\n00:01:01.500\n01:02:03.250 two lines\n100:00:00.000\n")

    def test_audacity_labels_are_one_a_line(self):
        # A tab and a line end would start another field or label; the last label,
        # of a file of no known length, is a point.
        meta = self.write_ffmeta("labels.ffmeta", [("1/1000", 0, b"tab\there"), ("1/1000", 61500, None),
                                                   ("1/1000", 3723250, b"two\nlines")])
        self.assertEqual(self.export("audacity", meta),
                         "0.000000\t61.500000\ttab here\n61.500000\t3723.250000\t\n"
                         "3723.250000\t3723.250000\ttwo lines\n")

    def test_help_says_how_mkvmerge_reads_cue_titles(self):
        result = run("list", "--help")
        self.assertIn("--cue-chapter-name-format '%t'", result.stdout)
        self.assertIn("txt", result.stdout)


if __name__ == "__main__":
    main()
