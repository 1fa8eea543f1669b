#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""`chapters set` read back by every reader: one table of kinds by lists.
Each cell sets a list on a small file of one kind; the tool's own `list`,
ffprobe and the readers in Debian that are not built on FFmpeg (mutagen,
eyeD3, metaflac, vorbiscomment, opusinfo, mkvextract, mediainfo) must all
read exactly the chapters that were set, as far as the kind holds them.
The cells run in threads: each is a few runs of short-lived tools."""
import json
import os
import shlex
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree
from concurrent.futures import ThreadPoolExecutor

from tool_support import ToolCase, ffmpeg, main, read, run

SECONDS = 4
SINE = ["-f", "lavfi", "-i", f"sine=sample_rate=8000:duration={SECONDS}"]
VIDEO = ["-f", "lavfi", "-i", f"testsrc=size=64x48:rate=5:duration={SECONDS}"]
WITH_VIDEO = ["-map", "0:a", "-map", "1:v", "-c:v", "mpeg4"]

# name: (extension, ffmpeg's arguments, a tool that rewrites the tag after it)
KINDS = {
    "M4B": (".m4b", SINE + ["-c:a", "aac", "-b:a", "16k"], None),
    "MP4": (".mp4", SINE + VIDEO + WITH_VIDEO + ["-c:a", "aac", "-b:a", "16k"], None),
    "MOV": (".mov", SINE + VIDEO + WITH_VIDEO + ["-c:a", "aac", "-b:a", "16k"], None),
    "MKV": (".mkv", SINE + VIDEO + WITH_VIDEO + ["-c:a", "libvorbis"], None),
    "WebM": (".webm", SINE + ["-c:a", "libopus", "-b:a", "16k"], None),
    # ffmpeg's v2.3 tag has no padding (a copy gets a new tag); mutagen's v2.4 has (edited in place).
    "MP3 v2.3": (".mp3", SINE + ["-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "3", "-metadata", "title=Kept"],
                 None),
    "MP3 v2.4": (".mp3", SINE + ["-c:a", "libmp3lame", "-b:a", "32k"], ["mid3v2", "--song", "Kept"]),
    "MP3 untagged": (".mp3", SINE + ["-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "0"], None),
    "FLAC": (".flac", SINE + ["-c:a", "flac"], None),
    "Ogg Vorbis": (".ogg", SINE + ["-c:a", "libvorbis"], None),
    "Opus": (".opus", SINE + ["-c:a", "libopus", "-b:a", "16k"], None),
}
MP4_FAMILY = (".m4b", ".mp4", ".mov")
MOST_MP3_CHAPTERS = 255
# The Nero chpl box: a one-byte count, and titles of up to 255 bytes.
MOST_NERO_CHAPTERS = 255
LONGEST_NERO_TITLE = 255

# 340 bytes of CJK (113 characters of three bytes) and one of ASCII.
CJK = ("\u7b2c\u4e00\u7ae0\u3001\u9577\u3044\u65c5\u306e\u59cb\u307e\u308a" * 11)[:113] + "!"
assert len(CJK.encode()) == 340


def ffmeta(chapters):
    out = ";FFMETADATA1\n"
    for ms, title in chapters:
        out += f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={ms}\nEND={ms}\n" + (f"title={title}\n" if title is not None else "")
    return out


def txt(chapters):
    return "".join(f"00:00:{ms // 1000:02}.{ms % 1000:03}" + (f" {title}" if title else "") + "\n"
                   for ms, title in chapters)


# name: (the list's text, the format it is in, the chapters it holds as (milliseconds, title)),
# None for a chapter the list gives no title. Only Matroska keeps that apart from an empty
# title; the other kinds, and every reader but the tool's own list of a Matroska file, read
# both as "".
LISTS = {
    "untitled (txt)": (txt([(0, "Intro"), (1000, None), (2000, "Outro")]), "txt",
                       [(0, "Intro"), (1000, None), (2000, "Outro")]),
    "untitled (ffmetadata)": (ffmeta([(0, ""), (1000, "Middle"), (2000, None)]), "ffmetadata",
                              [(0, ""), (1000, "Middle"), (2000, None)]),
    "340-byte CJK title": (txt([(0, "Intro"), (1500, CJK), (3000, "End")]), "txt",
                           [(0, "Intro"), (1500, CJK), (3000, "End")]),
    "300 chapters": (txt([(i * 10, f"Chapter {i + 1}") for i in range(300)]), "txt",
                     [(i * 10, f"Chapter {i + 1}") for i in range(300)]),
    "Audacity labels": ("0.000000\t1.000000\tPrologue\n1.000000\t2.500000\tDer \u00c4lteste\n"
                        "2.500000\t2.500000\t\u7d42\u308f\u308a\n", "audacity",
                        [(0, "Prologue"), (1000, "Der \u00c4lteste"), (2500, "\u7d42\u308f\u308a")]),
    "Matroska XML": ("\ufeff<?xml version=\"1.0\"?>\n<!-- <!DOCTYPE Chapters SYSTEM \"matroskachapters.dtd\"> -->\n"
                     "<Chapters>\n  <EditionEntry>\n"
                     + "".join(f"    <ChapterAtom>\n      <ChapterUID>{i + 1}</ChapterUID>\n"
                               f"      <ChapterTimeStart>00:00:0{s}.000000000</ChapterTimeStart>\n"
                               f"      <ChapterTimeEnd>00:00:0{s + 1}.000000000</ChapterTimeEnd>\n"
                               f"      <ChapterDisplay>\n        <ChapterString>{title}</ChapterString>\n"
                               "        <ChapterLanguage>eng</ChapterLanguage>\n      </ChapterDisplay>\n"
                               "    </ChapterAtom>\n"
                               for i, (s, title) in enumerate([(0, "Opening"), (1, "Caf\u00e9 &amp; more"),
                                                               (2, "\u7d42\u308f\u308a")]))
                     + "  </EditionEntry>\n</Chapters>\n", "matroska",
                     [(0, "Opening"), (1000, "Caf\u00e9 & more"), (2000, "\u7d42\u308f\u308a")]),
    "YouTube description": ("Chapters:\n0:00 - Intro\n0:01 \u2013 The middle part\n0:02 | Ending: the credits\n",
                            "youtube", [(0, "Intro"), (1000, "The middle part"), (2000, "Ending: the credits")]),
}


def interpreter_of(program):
    """The interpreter a Python tool's script names: mutagen and eyeD3 are imported by it,
    which may not be the interpreter running this suite."""
    with open(shutil.which(program), "rb") as f:
        first = f.readline().decode()
    return shlex.split(first[2:]) if first.startswith("#!") else ["python3"]


# Prints [[milliseconds, title]] as the module reads them: an MP3's CHAP frames in the
# order of the top-level CTOC, an MP4's Nero chapters, the CHAPTERnnn comments of the others.
MODULE_READER = r"""
import json, sys
reader, path = sys.argv[1], sys.argv[2]
out = []
if reader == "eyed3":
    import eyed3, logging
    logging.getLogger("eyed3").setLevel(logging.ERROR)
    tag = eyed3.load(path).tag
    chapters = {c.element_id: c for c in tag.chapters}
    order = [t.child_ids for t in tag.table_of_contents if t.toplevel]
    ids = order[0] if order else sorted(chapters, key=lambda i: chapters[i].times.start)
    out = [[chapters[i].times.start, chapters[i].title or ""] for i in ids]
elif path.endswith(".mp3"):
    from mutagen.id3 import ID3, CTOCFlags
    tag = ID3(path)
    chapters = {c.element_id: c for c in tag.getall("CHAP")}
    order = [t.child_element_ids for t in tag.getall("CTOC") if t.flags & CTOCFlags.TOP_LEVEL]
    ids = order[0] if order else sorted(chapters, key=lambda i: chapters[i].start_time)
    titles = lambda c: [str(t) for f in c.sub_frames.getall("TIT2") for t in f.text]
    out = [[chapters[i].start_time, (titles(chapters[i]) or [""])[0]] for i in ids]
elif path.endswith((".m4b", ".mp4", ".mov")):
    from mutagen.mp4 import MP4
    out = [[round(c.start * 1000), c.title] for c in MP4(path).chapters or []]
else:
    import mutagen
    out = [key + "=" + value for key, values in mutagen.File(path).tags.items() for value in values]
print(json.dumps(out))
"""


def comment_chapters(lines):
    """(milliseconds, title) of the CHAPTERnnn Vorbis comments among `lines` (KEY=value)."""
    comments = {}
    for line in lines:
        key, sep, value = line.partition("=")
        if sep:
            comments.setdefault(key.upper(), value)
    out = []
    for i in range(1000):
        key = f"CHAPTER{i:03}"
        if key not in comments:
            break
        h, m, s = comments[key].split(":")
        out.append((round((int(h) * 3600 + int(m) * 60 + float(s)) * 1000), comments.get(key + "NAME", "")))
    return out


def output(*args):
    return subprocess.run(args, capture_output=True, check=True, text=True).stdout


def module_reader(reader, path):
    """What mutagen or eyeD3 reads, by their own interpreter."""
    got = json.loads(output(*interpreter_of("eyeD3" if reader == "eyed3" else "mid3v2"), "-c", MODULE_READER,
                            reader, path))
    if got and isinstance(got[0], str):
        return comment_chapters(got)
    return [(ms, title) for ms, title in got]


def ffprobe_reader(path):
    chapters = json.loads(output("ffprobe", "-v", "error", "-show_chapters", "-of", "json", path))["chapters"]
    return [(round(float(c["start_time"]) * 1000), c.get("tags", {}).get("title", "")) for c in chapters]


def tool_reader(path):
    """(milliseconds, title), None where the file gives a chapter no title."""
    listed = run("list", "--json", path)
    if listed.returncode != 0:
        raise AssertionError(listed.stderr)
    return [(round(c["start"] * 1000), c["title"]) for c in json.loads(listed.stdout)[0]["chapters"]]


def clock(ms):
    return f"{ms // 3600000:02}:{ms // 60000 % 60:02}:{ms // 1000 % 60:02}.{ms % 1000:03}"


def untitled_as_empty(chapters):
    """`chapters` with no title and an empty one alike."""
    return [(ms, title or "") for ms, title in chapters]


def mkvextract_reader(path):
    """(start, end, title) of every chapter, in nanoseconds: the XML mkvextract gives."""
    text = output("mkvextract", path, "chapters", "-")
    root = ElementTree.fromstring(text.lstrip("\ufeff").encode())

    def nanoseconds(clock):
        h, m, s = clock.split(":")
        whole, _, fraction = s.partition(".")
        return ((int(h) * 60 + int(m)) * 60 + int(whole)) * 10**9 + int(fraction.ljust(9, "0"))

    out = []
    for atom in root.iter("ChapterAtom"):
        end = atom.findtext("ChapterTimeEnd")
        out.append((nanoseconds(atom.findtext("ChapterTimeStart")), nanoseconds(end) if end else None,
                    atom.findtext("ChapterDisplay/ChapterString") or ""))
    return out


def mediainfo_menus(path):
    """Each Menu mediainfo shows: [(milliseconds, title)], and whether it names a track it is for
    (an MP4's chapter track; the Nero box's Menu names none)."""
    info = json.loads(output("mediainfo", "--Output=JSON", path))
    menus = []
    for track in info["media"]["track"]:
        if track["@type"] != "Menu":
            continue
        extra = track.get("extra", {})
        chapters = []
        for key, value in extra.items():
            parts = key.lstrip("_").split("_")
            if len(parts) == 4 and all(p.isdigit() for p in parts):
                h, m, s, ms = map(int, parts)
                chapters.append((((h * 60 + m) * 60 + s) * 1000 + ms, value))
        menus.append((sorted(chapters), "Menu_For" in extra))
    return menus


def nero(expected):
    """The chapters a Nero chpl box holds of `expected`: the first 255, each title cut to
    255 bytes where a character begins."""
    return [(ms, title.encode()[:LONGEST_NERO_TITLE].decode("utf-8", "ignore"))
            for ms, title in expected[:MOST_NERO_CHAPTERS]]


def readers_for(extension):
    """The independent readers of a kind, by name."""
    readers = {"ffprobe": ffprobe_reader}
    if extension in (".mp3", ".flac", ".ogg", ".opus") + MP4_FAMILY:
        readers["mutagen"] = lambda p: module_reader("mutagen", p)
    if extension == ".mp3":
        readers["eyeD3"] = lambda p: module_reader("eyed3", p)
    if extension == ".flac":
        readers["metaflac"] = lambda p: comment_chapters(output("metaflac", "--export-tags-to=-", p).splitlines())
    if extension == ".ogg":
        readers["vorbiscomment"] = lambda p: comment_chapters(output("vorbiscomment", "-l", "-R", p).splitlines())
    if extension == ".opus":
        readers["opusinfo"] = lambda p: comment_chapters(
            line.strip() for line in output("opusinfo", p).splitlines() if line.startswith("\t"))
    return readers


def expected_by(reader, extension, expected):
    """What `reader` must see of `expected` in a file of `extension`: all of it, but where
    the reader reads a form of the kind that holds less."""
    if reader == "mutagen" and extension in MP4_FAMILY:
        return nero(expected)  # mutagen reads the Nero box
    if reader == "ffprobe" and extension == ".mp3":
        # libavformat names a CHAP without a title by its element ID, as the tool writes them.
        return [(ms, title or f"chp{i}") for i, (ms, title) in enumerate(expected)]
    return expected


class SetReadersTest(ToolCase):
    READERS = ("mid3v2", "eyeD3", "metaflac", "vorbiscomment", "opusinfo", "mkvextract", "mkvmerge", "mediainfo")

    def set_formats(self):
        """The list formats `set --format` takes."""
        usage = run("set", "--help").stdout
        start = usage.index("FORMAT:{") + len("FORMAT:{")
        return usage[start:usage.index("}", start)].split(",")

    def make_kind(self, name):
        extension, args, retag = KINDS[name]
        path = self.path("kinds", name.replace(" ", "-") + extension)
        ffmpeg(*args, path)
        if retag:
            subprocess.run([*retag, path], check=True, capture_output=True)
        return path

    def cell(self, kind, list_name, plain):
        """Sets the list on a copy of `plain`; returns (what went wrong, {reader: (got, expected)})."""
        text, _, given = LISTS[list_name]
        expected = untitled_as_empty(given)
        extension = KINDS[kind][0]
        folder = self.path("cells", f"{kind}-{list_name}".replace(" ", "-"))
        os.makedirs(folder)
        listing = os.path.join(folder, "list")
        with open(listing, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        target = os.path.join(folder, "target" + extension)
        shutil.copyfile(plain, target)
        result = run("--verbose", "set", target, listing)
        if extension == ".mp3" and len(expected) > MOST_MP3_CHAPTERS:
            # An MP3's table of contents counts its entries in a byte: the list is refused, nothing written.
            refused = (result.returncode == 1 and f"more than an MP3 chapter list holds ({MOST_MP3_CHAPTERS})"
                       in result.stderr and read(target) == read(plain))
            return (None if refused else f"not refused as too long for an MP3: {result.stderr.strip()}"), {}
        if result.returncode != 0:
            return f"set failed: {result.stderr.strip()}", {}
        listed = tool_reader(target)
        seen = {"list": (listed, given) if extension in (".mkv", ".webm") else (untitled_as_empty(listed), expected)}
        for reader, read_chapters in readers_for(extension).items():
            seen[reader] = (read_chapters(target), expected_by(reader, extension, expected))
        if extension in MP4_FAMILY:
            menus = mediainfo_menus(target)
            track = [chapters for chapters, named in menus if named]
            box = [chapters for chapters, named in menus if not named]
            # mediainfo shows no line for a chapter without a title.
            titled = [c for c in expected if c[1]]
            seen["mediainfo (chapter track)"] = (track, [titled])
            seen["mediainfo (Nero box)"] = (box, [[c for c in nero(expected) if c[1]]])
        elif extension in (".mkv", ".webm"):
            # mediainfo shows a Matroska chapter without a display by its start's clock.
            shown = [(ms, title if title is not None else clock(ms)) for ms, title in given if title != ""]
            seen["mediainfo"] = (mediainfo_menus(target), [(shown, False)])
        elif extension != ".mp3":  # mediainfo shows no chapters of an MP3
            seen["mediainfo"] = (mediainfo_menus(target), [([c for c in expected if c[1]], False)])
        if extension in (".mkv", ".webm"):
            # Each chapter ends where the next starts, the last where the file ends.
            duration = json.loads(output("mkvmerge", "-J", target))["container"]["properties"]["duration"]
            starts = [ms * 1000000 for ms, _ in expected]
            seen["mkvextract"] = (mkvextract_reader(target),
                                  [(start, end, title) for start, end, (_, title)
                                   in zip(starts, starts[1:] + [duration], expected)])
        return None, seen

    def guarded_cell(self, kind, list_name, plain):
        """The cell, a reader that fails (or a tool that cannot read the file) reported as its failure."""
        try:
            return self.cell(kind, list_name, plain)
        except (subprocess.CalledProcessError, AssertionError, ValueError, KeyError) as error:
            detail = error.stderr if isinstance(error, subprocess.CalledProcessError) else ""
            return f"{type(error).__name__}: {error} {detail or ''}".strip(), {}

    @unittest.skipUnless(all(shutil.which(r) for r in READERS),
                         "mutagen, eyeD3, flac, vorbis-tools, opus-tools, mkvtoolnix or mediainfo is not installed")
    def test_every_reader_reads_what_set_wrote(self):
        formats = self.set_formats()
        os.makedirs(self.path("kinds"))
        os.makedirs(self.path("cells"))
        workers = min(8, os.cpu_count() or 1)
        with ThreadPoolExecutor(workers) as pool:
            plains = dict(zip(KINDS, pool.map(self.make_kind, KINDS)))
            cells = [(kind, list_name) for list_name in LISTS for kind in KINDS
                     if LISTS[list_name][1] in formats]
            outcomes = dict(zip(cells, pool.map(lambda c: self.guarded_cell(c[0], c[1], plains[c[0]]), cells)))
        for list_name, (_, format_name, _) in LISTS.items():
            for kind in KINDS:
                with self.subTest(kind=kind, list=list_name):
                    if format_name not in formats:
                        self.skipTest(f"set does not read the {format_name} format yet")
                    failure, seen = outcomes[(kind, list_name)]
                    self.assertIsNone(failure)
                    wrong = [f"{reader} reads {str(got)[:300]}, not {str(want)[:300]}"
                             for reader, (got, want) in seen.items() if got != want]
                    if wrong:
                        self.fail("\n".join(wrong))


if __name__ == "__main__":
    main()
