#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The in-place editor on MP3, FLAC, Ogg Vorbis and Opus files made here, checked
by independent readers (ffprobe, eyeD3, mid3v2, metaflac, vorbiscomment,
mutagen) and by this test's own small ID3, FLAC and Ogg walks: every frame,
block and comment that is not a chapter's comes through byte for byte, the
audio is untouched, no chapter title is left in the file.

usage: inplace_audio_test.py INPLACE_DRIVER CHAPTERS_TOOL
"""
import base64
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from tool_support import own_stderr

DRIVER = sys.argv[1] if len(sys.argv) > 1 else "inplace_driver"
TOOL = sys.argv[2] if len(sys.argv) > 2 else "chapters"
EDITED, UNTOUCHED = 0, 3
TITLES = [b"FirstChapterTitle", b"SecondChapterTitle"]
# Debian's mutagen belongs to its own interpreter, which may not be this one.
MUTAGEN_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def run(*args, check=True):
    return subprocess.run(list(args), capture_output=True, check=check)


def ffmpeg(*args):
    run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args)


def drive(*args):
    return subprocess.run([DRIVER, *args], capture_output=True, text=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def packets(path):
    """Every audio packet as ffprobe reads it: timestamps, size and a hash of the data."""
    out = run("ffprobe", "-v", "error", "-select_streams", "a", "-show_packets", "-show_data_hash", "MD5",
              "-show_entries", "packet=pts,dts,size,flags,data_hash", "-of", "csv", path).stdout
    return out.decode().splitlines()


def chapter_count(path):
    return len(run("ffprobe", "-v", "error", "-show_chapters", "-of", "csv", path).stdout.splitlines())


def mutagen(script, path):
    return run(MUTAGEN_PYTHON, "-c", "import sys, mutagen\n" + script, path).stdout.decode()


# ---- ID3v2 ------------------------------------------------------------------

def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3_frame(version, kind, content):
    size = syncsafe(len(content)) if version == 4 else struct.pack(">I", len(content))
    return kind + size + b"\0\0" + content


def unsync(data):
    out = bytearray()
    for i, byte in enumerate(data):
        out.append(byte)
        if byte == 0xFF and (i + 1 == len(data) or data[i + 1] == 0 or data[i + 1] >= 0xE0):
            out.append(0)
    return bytes(out)


def id3_tag(version, frames, padding=256, flags=0):
    body = b"".join(frames)
    if flags & 0x80:
        body = unsync(body)
    body += b"\0" * padding
    return b"ID3" + bytes([version, 0, flags]) + syncsafe(len(body)) + body


def podcast_frames(version):
    """A podcast's tag: show notes, transcript, cover, the podcast frames, user
    frames, and two chapters (one with a picture of its own) in a table of contents."""
    f = lambda kind, content: id3_frame(version, kind, content)
    text = lambda kind, value: f(kind, b"\3" + value)
    chapter = lambda ident, start, end, title, extra=b"": f(
        b"CHAP", ident + b"\0" + struct.pack(">IIII", start, end, 0xFFFFFFFF, 0xFFFFFFFF) + text(b"TIT2", title) + extra)
    picture = b"\0image/png\0\3\0" + bytes(range(256)) * 4
    return [
        ("TIT2", text(b"TIT2", b"Episode 12")),
        ("COMM", f(b"COMM", b"\3eng\0Show notes: links and credits")),
        ("CHAP", chapter(b"ch0", 0, 1500, TITLES[0])),
        ("USLT", f(b"USLT", b"\3eng\0The transcript of the episode")),
        ("APIC", f(b"APIC", picture)),
        ("PCST", f(b"PCST", b"\0\0\0\1")),
        ("WFED", f(b"WFED", b"http://example.org/feed.xml\0")),
        ("CTOC", f(b"CTOC", b"toc\0\3\2ch0\0ch1\0" + text(b"TIT2", b"Contents"))),
        ("TXXX", f(b"TXXX", b"\3Producer\0Someone")),
        ("CHAP", chapter(b"ch1", 1500, 3000, TITLES[1], f(b"APIC", picture[:40]) + f(b"WXXX", b"\3\0http://x"))),
        ("WXXX", f(b"WXXX", b"\3Site\0http://example.org")),
    ]


def read_id3(data):
    """(version, flags, size, [(id, bytes)]) of the tag at the start of `data`,
    its frames walked after undoing a v2.3 tag's unsynchronisation."""
    version, flags = data[3], data[5]
    size = sum(b << (7 * (3 - i)) for i, b in enumerate(data[6:10]))
    body = data[10:10 + size]
    if version == 3 and flags & 0x80:
        body = body.replace(b"\xff\x00", b"\xff")
    frames, at = [], 0
    while at + 10 <= len(body) and body[at] != 0:
        length = struct.unpack(">I", body[at + 4:at + 8])[0] if version == 3 else \
            sum(b << (7 * (3 - i)) for i, b in enumerate(body[at + 4:at + 8]))
        frames.append((body[at:at + 4].decode(), body[at:at + 10 + length]))
        at += 10 + length
    return version, flags, 10 + size, frames


class Fixtures:
    """The sample audio every kind is made from, once."""

    def __init__(self, work):
        self.work = work
        self.meta = os.path.join(work, "chapters.ffmeta")
        with open(self.meta, "w") as f:
            f.write(";FFMETADATA1\ntitle=Book\nartist=Reader\n")
            for i, title in enumerate(TITLES):
                f.write("[CHAPTER]\nTIMEBASE=1/1000\nSTART=%d\nEND=%d\ntitle=%s\n" % (i * 1500, (i + 1) * 1500, title.decode()))
        self.cover = os.path.join(work, "cover.png")
        # Noise compresses badly: a cover of some 100 kB, whose comment spans many Ogg pages.
        ffmpeg("-f", "lavfi", "-i", "nullsrc=size=192x192,geq=random(1)*255:random(2)*255:random(3)*255", "-frames:v", "1",
               self.cover)

    def path(self, name):
        return os.path.join(self.work, name)

    def audio(self, name, *codec, chapters=True):
        args = ["-f", "lavfi", "-i", "sine=sample_rate=44100:duration=3", "-i", self.meta, "-map", "0:a",
                "-map_metadata", "1"]
        args += ["-map_chapters", "1" if chapters else "-1"]
        ffmpeg(*args, *codec, self.path(name))
        return self.path(name)


class Common(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="inplace-audio-")
        cls.fx = Fixtures(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def edit(self, path, expect=EDITED):
        result = drive("edit", path)
        self.assertEqual(result.returncode, expect, result.stdout + result.stderr)
        return result.stdout

    def edit_safely(self, path):
        """The edit the tool makes: where the file lies when a cut power leaves
        the old file or the new one, else in a copy renamed over it."""
        before = read(path)
        result = drive("edit", path)
        if result.returncode == EDITED:
            return result.stdout
        self.assertEqual(result.returncode, UNTOUCHED, result.stdout + result.stderr)
        self.assertEqual(read(path), before)
        copy = path + ".copy"
        result = drive("copy", path, copy)
        self.assertEqual(result.returncode, EDITED, result.stdout + result.stderr)
        os.replace(copy, path)
        return result.stdout

    def assert_no_titles(self, path):
        data = read(path)
        for title in TITLES:
            self.assertNotIn(title, data, path)

    def assert_only_range_changed(self, before, after, start, end):
        """Same size, and every byte outside [start, end) as it was."""
        self.assertEqual(len(before), len(after))
        self.assertEqual(before[:start], after[:start])
        self.assertEqual(before[end:], after[end:])


class Mp3(Common):
    def mp3(self, name, version, flags=0, padding=256):
        raw = self.fx.path("raw.mp3")
        if not os.path.exists(raw):
            ffmpeg("-f", "lavfi", "-i", "sine=sample_rate=44100:duration=3", "-c:a", "libmp3lame", "-b:a", "64k",
                   "-id3v2_version", "0", raw)
        path = self.fx.path(name)
        write(path, id3_tag(version, [frame for _, frame in podcast_frames(version)], padding, flags) + read(raw))
        return path

    def test_podcast_tags_kept_byte_for_byte(self):
        for version in (3, 4):
            with self.subTest(version=version):
                path = self.mp3("podcast-v2%d.mp3" % version, version)
                before = read(path)
                before_packets = packets(path)
                self.assertEqual(chapter_count(path), 2)
                out = self.edit_safely(path)
                self.assertIn("2 CHAP frame(s), 1 CTOC frame(s)", out)
                after = read(path)
                v0, flags0, size0, frames0 = read_id3(before)
                v1, flags1, size1, frames1 = read_id3(after)
                self.assertEqual((v1, flags1, size1), (v0, flags0, size0))  # version, flags and size kept
                self.assertEqual(frames1, [f for f in frames0 if f[0] not in ("CHAP", "CTOC")])
                self.assert_only_range_changed(before, after, 0, size0)
                self.assertEqual(after[10 + sum(len(f) for _, f in frames1):size0].strip(b"\0"), b"")  # padding
                self.assert_no_titles(path)
                self.assertEqual(chapter_count(path), 0)
                self.assertEqual(packets(path), before_packets)
                # Two independent readers still find the show notes and the podcast frames.
                listed = run("mid3v2", "--list-raw", path).stdout.decode()
                for kind in ("COMM", "USLT", "APIC", "PCST", "WFED", "TXXX", "WXXX"):
                    self.assertIn(kind, listed)
                self.assertNotIn("CHAP", listed)
                eyed3 = run("eyeD3", "--no-color", path).stdout.decode()
                self.assertIn("Show notes: links and credits", eyed3)
                self.assertIn("The transcript of the episode", eyed3)
                self.assertIn("ID3 v2.%d" % version, eyed3)

    def test_ffmpeg_written_chapters_through_the_tool(self):
        for version in ("3", "4"):
            with self.subTest(version=version):
                path = self.fx.audio("ffmpeg-v2%s.mp3" % version, "-c:a", "libmp3lame", "-b:a", "64k",
                                     "-id3v2_version", version)
                before, before_packets = read(path), packets(path)
                result = run(TOOL, "strip", "--in-place", "--verbose", path)
                self.assertIn(b"edited in place", result.stderr)
                after = read(path)
                self.assert_only_range_changed(before, after, 0, read_id3(before)[2])
                self.assertEqual(chapter_count(path), 0)
                self.assertEqual(packets(path), before_packets)
                tags = mutagen("print(sorted(mutagen.File(sys.argv[1]).tags.keys()))", path)
                self.assertIn("TIT2", tags)
                self.assertNotIn("CHAP", tags)

    def test_unsynchronised_v23_tag_is_left_untouched(self):
        path = self.mp3("unsync.mp3", 3, flags=0x80)
        before = read(path)
        self.assertIn("CHAP", run("mid3v2", "--list-raw", path).stdout.decode())
        out = self.edit(path, UNTOUCHED)
        self.assertIn("an unsynchronised ID3v2.3 tag", out)
        self.assertEqual(read(path), before)

    def test_a_tag_that_cannot_be_placed_gets_a_copy_with_a_new_tag(self):
        """A v2.4 tag with a footer (which forbids padding) cannot shrink where it
        lies: in place and to another name alike, the file is copied with a new
        tag and its audio as bytes, never remuxed."""
        raw = self.mp3("footer-source.mp3", 4)
        frames = [frame for _, frame in podcast_frames(4)]
        body = b"".join(frames)
        footer_tag = (b"ID3" + bytes([4, 0, 0x10]) + syncsafe(len(body)) + body +
                      b"3DI" + bytes([4, 0, 0x10]) + syncsafe(len(body)))
        audio = read(raw)[read_id3(read(raw))[2]:]
        for target in ("in-place", "copy"):
            with self.subTest(target):
                path = self.fx.path("footer-%s.mp3" % target)
                write(path, footer_tag + audio)
                self.assertEqual(chapter_count(path), 2)
                before_packets = packets(path)
                out = self.fx.path("footer-out.mp3")
                command = ["--in-place", path] if target == "in-place" else [path, out]
                result = run(TOOL, "--verbose", "strip", "--force", *command)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(b"copied with a new tag", result.stderr)
                done = path if target == "in-place" else out
                self.assertEqual(chapter_count(done), 0)
                self.assertEqual(packets(done), before_packets)
                self.assertTrue(read(done).endswith(audio), "the audio is copied as bytes")
                listed = run("mid3v2", "--list-raw", done).stdout.decode()
                for kind in ("COMM", "USLT", "APIC", "PCST", "WFED", "TXXX", "WXXX"):
                    self.assertIn(kind, listed)
                self.assertNotIn("CHAP", listed)

    def test_same_kind_copy_is_an_edit(self):
        path = self.mp3("copy-in.mp3", 4)
        before = read(path)
        out = self.fx.path("copy-out.mp3")
        result = run(TOOL, "strip", "--verbose", path, out)
        self.assertIn(b"edited in place", result.stderr)
        self.assertEqual(read(path), before)
        self.assertEqual(len(read(out)), len(before))
        self.assertEqual(chapter_count(out), 0)


# ---- FLAC -------------------------------------------------------------------

def flac_blocks(data):
    """[(type, last, bytes)] of the metadata blocks, and where the frames begin."""
    assert data[:4] == b"fLaC"
    blocks, at = [], 4
    while True:
        kind, last, length = data[at] & 0x7F, bool(data[at] & 0x80), int.from_bytes(data[at + 1:at + 4], "big")
        blocks.append((kind, last, data[at:at + 4 + length]))
        at += 4 + length
        if last:
            return blocks, at


def flac_comments(path):
    return run("metaflac", "--export-tags-to=-", path).stdout.decode().splitlines()


def is_chapter_comment(comment):
    key = comment.split("=", 1)[0].upper()
    if not key.startswith("CHAPTER"):
        return False
    rest = key[7:]
    digits = len(rest) - len(rest.lstrip("0123456789"))
    return digits > 0 and rest[digits:] in ("", "NAME", "URL")


CHAPTER_COMMENTS = ["CHAPTER001=00:00:00.000", "CHAPTER001NAME=%s" % TITLES[0].decode(),
                    "chapter002=00:00:01.500", "Chapter002Name=%s" % TITLES[1].decode()]
# libavformat reads this one as a tag of the file, not as part of a chapter.
URL_COMMENT = "CHAPTER002URL=http://example.org/2"


class Flac(Common):
    def flac(self, name, padding=True, cuesheet=False, comments=True):
        path = self.fx.audio(name, "-c:a", "flac", chapters=False)
        args = ["metaflac", "--set-tag=COMMENT=kept before", *("--set-tag=" + c for c in CHAPTER_COMMENTS + [URL_COMMENT] if comments),
                "--set-tag=CHAPTERS=not a chapter", "--import-picture-from=" + self.fx.cover]
        run(*args, path)
        if cuesheet:
            sheet = self.fx.path("sheet.cue")
            with open(sheet, "w") as f:
                f.write('FILE "x.wav" WAVE\n  TRACK 01 AUDIO\n    TITLE "%s"\n    INDEX 01 00:00:00\n'
                        '  TRACK 02 AUDIO\n    TITLE "%s"\n    INDEX 01 00:01:00\n' % (TITLES[0].decode(), TITLES[1].decode()))
            run("metaflac", "--import-cuesheet-from=" + sheet, path)
        if not padding:
            run("metaflac", "--remove", "--block-type=PADDING", "--dont-use-padding", path)
        return path

    def check(self, path):
        before = read(path)
        blocks0, frames0 = flac_blocks(before)
        comments0, packets0 = flac_comments(path), packets(path)
        self.assertGreater(chapter_count(path), 0)
        self.edit_safely(path)
        after = read(path)
        blocks1, frames1 = flac_blocks(after)
        self.assert_only_range_changed(before, after, 0, frames0)
        self.assertEqual(frames1, frames0)
        # Every block but the comments, the cue sheet and the padding byte for byte, in order.
        others = lambda blocks: [b[2] for b in blocks if b[0] not in (1, 4, 5)]
        self.assertEqual(others(blocks1), others(blocks0))
        self.assertNotIn(5, [b[0] for b in blocks1])
        self.assertEqual(flac_comments(path), [c for c in comments0 if not is_chapter_comment(c)])
        self.assertIn("CHAPTERS=not a chapter", flac_comments(path))
        self.assertEqual(packets(path), packets0)
        self.assertEqual(chapter_count(path), 0)
        self.assert_no_titles(path)
        listed = run("metaflac", "--list", path).stdout.decode()
        self.assertIn("type: 6 (PICTURE)", listed)
        return blocks0, blocks1

    def test_comments_with_padding(self):
        blocks0, blocks1 = self.check(self.flac("padded.flac"))
        # The freed bytes join the padding after the comments, or become a block of their own.
        kinds0, kinds1 = [b[0] for b in blocks0], [b[0] for b in blocks1]
        added = 1 if kinds0[kinds0.index(4) + 1] != 1 else 0
        self.assertEqual(kinds1, kinds0[:kinds0.index(4) + 1] + [1] * added + kinds0[kinds0.index(4) + 1:])
        padding = lambda blocks: sum(len(b[2]) - 4 for b in blocks if b[0] == 1)
        self.assertEqual(padding(blocks1), padding(blocks0) + sum(len(c) + 4 for c in CHAPTER_COMMENTS + [URL_COMMENT]) - 4 * added)

    def test_padding_right_after_the_comments_grows(self):
        path = self.flac("grown.flac")
        data = read(path)
        blocks, frames = flac_blocks(data)
        # Reorder: the comments, then the padding, then the rest, as many encoders leave them.
        order = [b for b in blocks if b[0] == 0] + [b for b in blocks if b[0] == 4] + [b for b in blocks if b[0] == 1] + \
            [b for b in blocks if b[0] not in (0, 1, 4)]
        body = b"".join(bytes([b[0] | (0x80 if i == len(order) - 1 else 0)]) + b[2][1:] for i, b in enumerate(order))
        write(path, b"fLaC" + body + data[frames:])
        blocks0, blocks1 = self.check(path)
        self.assertEqual([b[0] for b in blocks1], [b[0] for b in blocks0])

    def test_comments_without_padding_get_a_padding_block(self):
        blocks0, blocks1 = self.check(self.flac("unpadded.flac", padding=False))
        self.assertNotIn(1, [b[0] for b in blocks0])
        self.assertIn(1, [b[0] for b in blocks1])

    def test_cuesheet_becomes_padding(self):
        for comments in (True, False):
            with self.subTest(comments=comments):
                self.check(self.flac("cue-%d.flac" % comments, cuesheet=True, comments=comments))

    def test_a_cuesheet_comment_goes_in_place_and_by_copy(self):
        """EAC and foobar2000 keep the cue sheet as a CUESHEET comment too, every
        title in it: the edit in place and the library's copy both remove it."""
        sheet = ('FILE "x.wav" WAVE\n  TRACK 01 AUDIO\n    TITLE "%s"\n    INDEX 01 00:00:00\n'
                 '  TRACK 02 AUDIO\n    TITLE "%s"\n    INDEX 01 00:01:00\n' % tuple(t.decode() for t in TITLES))
        for way in ("in place", "copy"):
            with self.subTest(way):
                path = self.flac("eac-%s.flac" % way.replace(" ", "-"), cuesheet=True)
                run("metaflac", "--set-tag=CUESHEET=" + sheet, path)
                self.assertIn(b"CUESHEET=", read(path))
                if way == "in place":
                    result = run(TOOL, "--verbose", "strip", "--in-place", path, check=False)
                    self.assertIn(b"edited in place", result.stderr)
                    out = path
                else:
                    out = self.fx.path("eac-copied.flac")
                    result = run(TOOL, "strip", "--remux", path, out, check=False)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertFalse(b"CUESHEET=" in read(out).upper(), "the CUESHEET comment is left in " + out)
                self.assert_no_titles(out)
                self.assertIn("CHAPTERS=not a chapter", flac_comments(out))
                self.assertEqual(chapter_count(out), 0)

    def test_no_chapters_no_write(self):
        path = self.flac("plain.flac", comments=False)
        before, stat = read(path), os.stat(path)
        out = self.edit(path)
        self.assertIn("no chapters", out)
        self.assertEqual(read(path), before)
        self.assertEqual(os.stat(path).st_mtime_ns, stat.st_mtime_ns)


# ---- Ogg --------------------------------------------------------------------

def ogg_pages(data):
    """[(offset, header type, granule, sequence, lacing, body)] of every page."""
    pages, at = [], 0
    while at < len(data):
        assert data[at:at + 4] == b"OggS"
        flags, granule, _, sequence = struct.unpack("<BqII", data[at + 5:at + 22])
        count = data[at + 26]
        lacing = data[at + 27:at + 27 + count]
        size = 27 + count + sum(lacing)
        pages.append((at, flags, granule, sequence, lacing, data[at + 27 + count:at + size]))
        at += size
    return pages


def picture_comment(cover):
    """A FLAC picture block, base64 in a comment: a cover large enough to span pages."""
    image = read(cover)
    block = struct.pack(">II", 3, 9) + b"image/png" + struct.pack(">I", 0) + struct.pack(">IIIII", 192, 192, 24, 0, len(image))
    return "METADATA_BLOCK_PICTURE=" + base64.b64encode(block + image).decode()


class Ogg(Common):
    def check(self, path, comments):
        before = read(path)
        pages0, packets0 = ogg_pages(before), packets(path)
        self.assertGreater(chapter_count(path), 0)
        # A comment header with a cover spans sectors: the same edit, made on a copy.
        self.edit_safely(path)
        after = read(path)
        pages1 = ogg_pages(after)
        # Every page where it was, with its layout; the ones after the comment header byte for byte.
        self.assertEqual([p[:5] for p in pages1], [p[:5] for p in pages0])
        changed = [i for i, (a, b) in enumerate(zip(pages0, pages1)) if a[5] != b[5]]
        self.assertTrue(changed)
        self.assertEqual(changed, list(range(1, changed[-1] + 1)))
        self.assert_only_range_changed(before, after, 0, pages0[changed[-1] + 1][0])
        self.assertEqual(packets(path), packets0)
        self.assertEqual(chapter_count(path), 0)
        self.assert_no_titles(path)
        self.assertEqual(comments(path), [c for c in comments(path + ".before") if not is_chapter_comment(c)])
        self.assertTrue(any(c.startswith("METADATA_BLOCK_PICTURE=") for c in comments(path)))
        # ffmpeg decodes it whole, with no complaint about a page.
        result = run("ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-")
        self.assertEqual(own_stderr(result.stderr, bare=("ffmpeg", "-version")), b"")

    def vorbis(self, name, chapter_comments):
        path = self.fx.audio(name, "-c:a", "libvorbis", chapters=False)
        run("vorbiscomment", "-a", "-t", "COMMENT=kept", *sum((["-t", c] for c in chapter_comments), []),
            "-t", picture_comment(self.fx.cover), "-t", "ARTIST=Second artist", path)
        shutil.copy(path, path + ".before")
        listed = lambda p: run("vorbiscomment", "-l", p).stdout.decode().splitlines()
        self.check(path, listed)

    def test_vorbis(self):
        self.vorbis("book.ogg", CHAPTER_COMMENTS)

    def test_vorbis_chapter_url(self):
        # The URL comment is a tag of the stream to libavformat: the check must let it go.
        self.vorbis("url.ogg", CHAPTER_COMMENTS + [URL_COMMENT])

    def test_opus(self):
        path = self.fx.audio("book.opus", "-c:a", "libopus", "-b:a", "32k")  # ffmpeg writes CHAPTERnnn comments
        run(MUTAGEN_PYTHON, "-c", "import sys, mutagen\nf = mutagen.File(sys.argv[1])\n"
            "f['METADATA_BLOCK_PICTURE'] = [sys.argv[2].split('=', 1)[1]]\nf.save()", path, picture_comment(self.fx.cover))
        shutil.copy(path, path + ".before")
        listed = lambda p: mutagen("for k, v in mutagen.File(sys.argv[1]).tags:\n    print(k + '=' + v)", p).splitlines()
        self.check(path, listed)

    def test_no_chapters_no_write(self):
        path = self.fx.audio("plain.opus", "-c:a", "libopus", chapters=False)
        before, stat = read(path), os.stat(path)
        self.assertIn("no chapters", self.edit(path))
        self.assertEqual(read(path), before)
        self.assertEqual(os.stat(path).st_mtime_ns, stat.st_mtime_ns)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
