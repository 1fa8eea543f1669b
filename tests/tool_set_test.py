#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""`chapters set`: lists in every format written into chapter-free MP4-family,
Matroska, MP3, FLAC and Ogg files, read back by the library, ffprobe,
mediainfo, mkvtoolnix, mutagen, metaflac, vorbiscomment and walks of our own;
in place where the new chapters fit, a copy of the same kind where they do
not, and bad lists refused with the line named and nothing written."""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import unittest
import zlib

from tool_support import TOOL, ToolCase, ffmpeg, frames, main, read, run

# Non-ASCII text and the characters some formats escape; no double quote,
# which a CUE sheet cannot hold.
TITLES = ["Intro", "Caf\u00e9 = #2; \\ & <b>", "\u2615 three, with a comma"]
MILLIS = [0, 1234, 2500]
DURATION = 3

FORMATS = ["ffmetadata", "ogm", "matroska", "cue", "podcast", "psc", "csv", "json", "txt", "audacity", "youtube"]
CONTAINERS = [".m4b", ".mp4", ".mov", ".mkv", ".mka"]
# The audio files whose chapters live in a tag, and the encoder ffmpeg makes each with.
AUDIO = {".mp3": ["libmp3lame", "-b:a", "32k"], ".flac": ["flac"], ".opus": ["libopus", "-b:a", "16k"],
         ".ogg": ["libvorbis"]}

# The writer's own driver (set_driver), which shows what the tool's fallbacks hide.
DRIVER = os.environ.get("SET_DRIVER")
RESTORED = 3

CONTAINER_BOXES = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"udta", b"tref", b"dinf", b"edts"}


def boxes(data, start=0, end=None):
    """{type: [(offset, size, children or payload)]} of the boxes in data[start:end], in order."""
    end = len(data) if end is None else end
    out = []
    while end - start >= 8:
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack(">Q", data[start + 8:start + 16])[0], 16
        elif size == 0:
            size = end - start
        if size < header:
            break
        inner = boxes(data, start + header, start + size) if kind in CONTAINER_BOXES else data[start + header:start + size]
        out.append((kind, start, size, inner))
        start += size
    return out


def find(tree, *path):
    """Every box at the end of `path` (types) below `tree`."""
    if not path:
        return []
    found = [b for b in tree if b[0] == path[0]]
    if len(path) == 1:
        return found
    return [deeper for b in found if isinstance(b[3], list) for deeper in find(b[3], *path[1:])]


def nero_chapters(data):
    """The Nero chpl box's chapters: (milliseconds, title)."""
    chpl = find(boxes(data), b"moov", b"udta", b"chpl")
    assert len(chpl) == 1, "one chpl box"
    payload = chpl[0][3]
    count = payload[8]
    at, out = 9, []
    for _ in range(count):
        start, length = struct.unpack(">QB", payload[at:at + 9])
        out.append((start // 10000, payload[at + 9:at + 9 + length].decode("utf-8")))
        at += 9 + length
    return out


def track_handlers(data):
    """{track ID: (handler, chap references)} of the moov's tracks."""
    out = {}
    for trak in find(boxes(data), b"moov", b"trak"):
        tkhd = find(trak[3], b"tkhd")[0][3]
        track_id = struct.unpack(">I", tkhd[12:16] if tkhd[0] == 0 else tkhd[20:24])[0]
        handler = find(trak[3], b"mdia", b"hdlr")[0][3][8:12]
        chap = find(trak[3], b"tref", b"chap")
        refs = [struct.unpack(">I", chap[0][3][i:i + 4])[0] for i in range(0, len(chap[0][3]), 4)] if chap else []
        out[track_id] = (handler, refs)
    return out


def ffprobe_chapters(path):
    result = subprocess.run(["ffprobe", "-v", "error", "-show_chapters", "-of", "json", path],
                            capture_output=True, check=True, text=True)
    return [(round(float(c["start_time"]) * 1000), c.get("tags", {}).get("title"))
            for c in json.loads(result.stdout)["chapters"]]


def audio_start(data, container):
    """Where the audio of an MP3, FLAC or Ogg file begins: after the ID3v2 tag,
    the FLAC metadata blocks, or the Ogg pages of granule position 0."""
    if container == ".mp3":
        if data[:3] != b"ID3":
            return 0
        size = data[6] << 21 | data[7] << 14 | data[8] << 7 | data[9]
        return 10 + size + (10 if data[5] & 0x10 else 0)
    if container == ".flac":
        at = 4
        while True:
            last, length = data[at] & 0x80, int.from_bytes(data[at + 1:at + 4], "big")
            at += 4 + length
            if last:
                return at
    at = 0
    while struct.unpack("<q", data[at + 6:at + 14])[0] == 0:
        segments = data[at + 26]
        at += 27 + segments + sum(data[at + 27:at + 27 + segments])
    return at


def media_ranges(data):
    """Where the media of a file made by ffmpeg lies: its mdat boxes."""
    return [(offset, size) for kind, offset, size, _ in boxes(data) if kind == b"mdat"]


class SetTest(ToolCase):
    def setUp(self):
        super().setUp()
        meta = self.path("source.ffmeta")
        with open(meta, "w", encoding="utf-8") as f:
            f.write(";FFMETADATA1\n")
            for start, title in zip(MILLIS, TITLES):
                escaped = title
                for c in "\\=;#":
                    escaped = escaped.replace(c, "\\" + c)
                f.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={start}\nEND={start}\ntitle={escaped}\n")
        self.meta = meta

    def make(self, name, *, video=False, faststart=False, chapters=False, duration=DURATION, extra=()):
        """A short file of the kind `name` names, made by ffmpeg."""
        path = self.path(name)
        inputs = ["-f", "lavfi", "-i", f"sine=sample_rate=8000:duration={duration}"]
        if video:
            inputs += ["-f", "lavfi", "-i", f"testsrc=size=64x48:rate=10:duration={DURATION}"]
        args = list(inputs)
        if chapters:
            args += ["-i", self.meta, "-map_chapters", str(2 if video else 1)]
        args += ["-map", "0:a"] + (["-map", "1:v", "-c:v", "mpeg4"] if video else [])
        extension = os.path.splitext(name)[1]
        args += ["-c:a", *AUDIO[extension]] if extension in AUDIO else ["-c:a", "aac", "-b:a", "16k"]
        args += extra
        if faststart:
            args += ["-movflags", "faststart"]
        ffmpeg(*args, path)
        return path

    def listed(self, path):
        return [(round(c["start"] * 1000), c["title"]) for c in self.chapters_of(path)]

    def set(self, *args):
        return run("--verbose", "set", *args)

    def export(self, source, format_name):
        """`list --format F` of the source; txt written from the JSON where the tool has no such
        export, and a YouTube description (whole seconds, a separator, a heading) that it has not."""
        if format_name == "youtube":
            lines = ["Chapters:"]
            for c, separator in zip(self.chapters_of(source), ["-", "\u2013", "|"]):
                seconds = int(c["start"])
                lines.append(f"{seconds // 60}:{seconds % 60:02} {separator} {c['title']}")
            return "\n".join(lines) + "\n"
        result = run("list", "--format", format_name, source)
        if result.returncode == 0:
            return result.stdout
        self.assertEqual(format_name, "txt", result.stderr)
        lines = []
        for c in self.chapters_of(source):
            ms = round(c["start"] * 1000)
            lines.append(f"{ms // 3600000:02}:{ms // 60000 % 60:02}:{ms // 1000 % 60:02}.{ms % 1000:03} {c['title']}")
        return "\n".join(lines) + "\n"

    # ---- round trips ----------------------------------------------------------

    def every_format_into(self, source, plain, container, in_place=False):
        """Each format's list of `source` set on a copy of the chapter-free `plain`, recognised
        and named: the library reads the source's chapters (to the format's precision) and
        the packets are the plain file's. Returns {format: the target file}."""
        expected = list(zip(MILLIS, TITLES))
        targets = {}
        for format_name in FORMATS:
            with self.subTest(container=container, format=format_name):
                listing = self.path(f"list-{format_name}")
                with open(listing, "w", encoding="utf-8", newline="") as f:
                    f.write(self.export(source, format_name))
                target = self.path(f"target-{format_name}{container}")
                shutil.copyfile(plain, target)
                # Recognised from the content, and named.
                for named in ([], ["--format", format_name]):
                    result = self.set(*named, target, listing)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    if in_place:
                        self.assertIn("set in place", result.stderr)
                    got = self.listed(target)
                    if format_name == "cue":  # 75 frames a second
                        self.assertEqual([t for _, t in got], TITLES)
                        for (ms, _), want in zip(got, MILLIS):
                            self.assertLessEqual(abs(ms - want), 1000 / 75 / 2 + 1)
                    elif format_name == "youtube":  # whole seconds
                        self.assertEqual(got, [(ms // 1000 * 1000, t) for ms, t in expected])
                    else:
                        self.assertEqual(got, expected)
                self.assertEqual(frames(target), frames(plain))
                targets[format_name] = target
        return targets

    def test_every_format_into_every_container(self):
        expected = list(zip(MILLIS, TITLES))
        for container in CONTAINERS:
            video = container in (".mp4", ".mov", ".mkv")
            source = self.make("source" + container, video=video, chapters=True)
            self.assertEqual(self.listed(source), expected)
            plain = self.make("plain" + container, video=video)
            self.every_format_into(source, plain, container)

    def test_independent_readers_see_both_chapter_forms(self):
        target = self.make("book.m4b")
        plain = read(target)
        result = self.set(target, self.meta)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("set in place", result.stderr)
        expected = list(zip(MILLIS, TITLES))
        self.assertEqual(ffprobe_chapters(target), expected)
        data = read(target)
        self.assertEqual(nero_chapters(data), expected)
        # A text track, named by the audio track's tref/chap, holds one sample per chapter.
        tracks = track_handlers(data)
        audio = [i for i, (handler, _) in tracks.items() if handler == b"soun"]
        text = [i for i, (handler, _) in tracks.items() if handler == b"text"]
        self.assertEqual(len(audio), 1)
        self.assertEqual(len(text), 1)
        self.assertEqual(tracks[audio[0]][1], text)
        if shutil.which("mediainfo"):
            info = json.loads(subprocess.run(["mediainfo", "--Output=JSON", target], capture_output=True,
                                             check=True, text=True).stdout)
            menus = [t for t in info["media"]["track"] if t["@type"] == "Menu"]
            self.assertTrue(menus)
            extra = menus[0].get("extra", {})
            self.assertEqual(sorted(v for v in extra.values() if isinstance(v, str) and v in TITLES), sorted(TITLES))
        # Grown by the new boxes only, the media where it was, byte for byte, and
        # the old index a skip box where it was.
        mdat_offset, mdat_size = media_ranges(plain)[0]
        self.assertEqual(data[mdat_offset:mdat_offset + mdat_size], plain[mdat_offset:mdat_offset + mdat_size])
        old_moov = find(boxes(plain), b"moov")[0]
        self.assertIn((b"skip", old_moov[1], old_moov[2]), [b[:3] for b in boxes(data)])
        new_moov = find(boxes(data), b"moov")[0][2]
        chapter_mdat = [size for _, offset, size, _ in [b for b in boxes(data) if b[0] == b"mdat"] if offset > mdat_offset]
        self.assertEqual(len(chapter_mdat), 1)
        self.assertEqual(len(data) - len(plain), new_moov + chapter_mdat[0])

    def test_replacing_chapters_in_place_again(self):
        target = self.make("book.m4b", chapters=True)
        for round_number in range(3):
            titles = [f"Round {round_number} part {i}" for i in range(3)]
            listing = self.path("again.txt")
            with open(listing, "w", encoding="utf-8") as f:
                f.writelines(f"00:00:0{i}.{round_number}00 {title}\n" for i, title in enumerate(titles))
            before = len(read(target))
            result = self.set(target, listing)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("set in place", result.stderr)
            self.assertEqual(self.listed(target), [(i * 1000 + round_number * 100, t) for i, t in enumerate(titles)])
            self.assertEqual(ffprobe_chapters(target), self.listed(target))
            self.assertEqual(nero_chapters(read(target)), self.listed(target))
            # Only one chapter track, whatever came before.
            self.assertEqual(sum(1 for h, _ in track_handlers(read(target)).values() if h == b"text"), 1)
            # The old index stays whole until the new one is written: the first
            # sets append theirs, with room; from then on two free boxes take
            # turns, and only the chapter samples are appended.
            moov = find(boxes(read(target)), b"moov")[0][2]
            self.assertLess(len(read(target)) - before, 2048 + (moov if round_number < 2 else 0))

    def test_an_audiobook_with_its_cover_in_the_index_is_set_in_place(self):
        """ffmpeg keeps an M4B's cover in the index's tags (covr): rewriting the
        index moves it, which the check compares by its bytes, not its place."""
        target = self.copy_fixture("book.m4b", "covered.m4b")
        listing = self.path("covered.txt")
        with open(listing, "w", encoding="utf-8") as f:
            f.write("00:00:00.000 One\n00:00:01.500 Two\n")
        result = self.set(target, listing)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("set in place", result.stderr)
        self.assertEqual(self.listed(target), [(0, "One"), (1500, "Two")])
        streams = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", target],
                                            capture_output=True, text=True).stdout)["streams"]
        self.assertTrue(any(s.get("disposition", {}).get("attached_pic") for s in streams), "the cover is kept")

    def test_more_chapters_and_longer_titles_than_the_nero_box_holds(self):
        target = self.make("many.m4b", duration=40)
        titles = [f"Chapter {i} " + ("\u00e9" * 200 if i % 7 == 0 else "") for i in range(300)]
        titles[1] = ""
        listing = self.path("many.json")
        with open(listing, "w", encoding="utf-8") as f:
            json.dump([{"file": "x", "chapters": [{"index": i, "start": i * 0.125, "title": t}
                                                  for i, t in enumerate(titles)]}], f)
        result = self.set(target, listing)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = [(i * 125, t) for i, t in enumerate(titles)]
        self.assertEqual(self.listed(target), expected)
        self.assertEqual(ffprobe_chapters(target), [(ms, t) for ms, t in expected])
        # The Nero box holds the first 255, each title cut to 255 bytes where a character begins.
        nero = nero_chapters(read(target))
        self.assertEqual(len(nero), 255)
        for (ms, title), (want_ms, want) in zip(nero, expected):
            self.assertEqual(ms, want_ms)
            if len(want.encode()) <= 255:
                self.assertEqual(title, want)
            else:
                self.assertTrue(want.startswith(title))
                self.assertIn(len(title.encode()), (254, 255))

    def test_what_an_mp4_cannot_hold_is_refused_first(self):
        target = self.make("book.m4b")
        before = read(target)
        for text, message in [(b"00:00:00.000 A\n00:00:00.0004 B\n", "line 2: the start 00:00:00.000 falls in the millisecond"),
                              (b"00:00:00.000 " + b"x" * 70000 + b"\n", "line 1: the title is longer than an MP4 chapter holds")]:
            listing = self.path("list.txt")
            with open(listing, "wb") as f:
                f.write(text)
            result = run("set", target, listing)
            self.assertEqual(result.returncode, 1)
            self.assertIn(message, result.stderr)
            self.assertEqual(read(target), before)

    def test_faststart_without_room_gets_the_moov_rewriting_copy(self):
        target = self.make("fast.mp4", video=True, faststart=True)
        plain = read(target)
        result = self.set(target, self.meta)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("copied with a new index", result.stderr)
        data = read(target)
        kinds = [b[0] for b in boxes(data)]
        self.assertLess(kinds.index(b"moov"), kinds.index(b"mdat"), "the index stays first")
        self.assertEqual(frames(target), frames(self.make("again.mp4", video=True, faststart=True)))
        self.assertEqual(ffprobe_chapters(target), list(zip(MILLIS, TITLES)))
        # The media bytes are the same bytes, moved as one block.
        offset, size = media_ranges(plain)[0]
        moved = media_ranges(data)[0]
        self.assertEqual(data[moved[0]:moved[0] + moved[1]], plain[offset:offset + size])
        # The copy left room after its index: the next set is in place.
        again = self.set(target, self.meta)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("set in place", again.stderr)
        self.assertEqual(frames(target), frames(self.path("again.mp4")))

    def hide_media(self, target):
        """The media of a faststart file inside a free box: room for an edit that would overwrite it."""
        data = bytearray(read(target))
        tree = boxes(bytes(data))
        kinds = [b[0] for b in tree]
        moov = tree[kinds.index(b"moov")]
        mdat = tree[kinds.index(b"mdat")]
        self.assertEqual(mdat[1], moov[1] + moov[2] + 8, "ffmpeg puts an 8-byte free box between them")
        data[mdat[1] + 4:mdat[1] + 8] = b"free"
        with open(target, "wb") as f:
            f.write(data)

    def test_media_in_a_free_box_is_no_room_for_the_index(self):
        # libavformat reads a chunk wherever the index points, in a free box too:
        # the new index is not written over it, and the copy takes the file.
        target = self.make("hidden.m4b", faststart=True)
        self.hide_media(target)
        before = frames(target)
        result = self.set(target, self.meta)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("copied (no free box before the media holds the new index", result.stderr)
        self.assertIn("copied with a new index", result.stderr)
        self.assertEqual(frames(target), before)
        self.assertEqual(self.listed(target), list(zip(MILLIS, TITLES)))

    @unittest.skipUnless(DRIVER, "SET_DRIVER names the writer's driver")
    def test_an_undone_edit_leaves_every_byte_and_the_length(self):
        # The index and chapter samples appended, then the edit's bytes made
        # zeros: the check fails, the old bytes go back and the file is cut back.
        target = self.make("short.m4b", duration=0.25)
        before = read(target)
        many = self.path("many.txt")
        with open(many, "w", encoding="utf-8") as f:
            f.writelines(f"00:00:00.{2 * i:03} Chapter {i}\n" for i in range(100))
        result = subprocess.run([DRIVER, "zeroed", target, many], capture_output=True, text=True)
        self.assertEqual(result.returncode, RESTORED, result.stdout + result.stderr)
        self.assertIn("edit undone", result.stdout)
        self.assertEqual(read(target), before)

    # ---- Matroska ----------------------------------------------------------------

    @unittest.skipUnless(shutil.which("mkvextract") and shutil.which("mkvpropedit"), "mkvtoolnix is not installed")
    def test_matroska_chapters_xml_both_ways_through_mkvtoolnix(self):
        """What mkvextract writes (a BOM, UIDs, languages) is a list set takes; what list writes,
        mkvpropedit takes and mkvextract gives back."""
        expected = list(zip(MILLIS, TITLES))
        source = self.make("source.mkv", chapters=True)
        extracted = self.path("extracted.xml")
        subprocess.run(["mkvextract", source, "chapters", extracted], check=True, capture_output=True)
        target = self.make("plain.m4b")
        result = self.set(target, extracted)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("read as matroska: 3 chapters", result.stderr)
        self.assertEqual(self.listed(target), expected)
        ours = self.path("ours.xml")
        with open(ours, "w", encoding="utf-8") as f:
            f.write(self.export(target, "matroska"))
        edited = self.make("plain.mka")
        subprocess.run(["mkvpropedit", "-q", edited, "--chapters", ours], check=True)
        self.assertEqual(self.mkvextract_chapters(edited), [(ms, t, "und") for ms, t in expected])
        self.assertEqual(self.listed(edited), expected)

    def mkvextract_chapters(self, path):
        import xml.etree.ElementTree as ElementTree
        xml = subprocess.run(["mkvextract", path, "chapters", "-"], capture_output=True, check=True).stdout
        out = []
        for atom in ElementTree.fromstring(xml.decode("utf-8-sig")).iter("ChapterAtom"):
            h, m, sec = atom.find("ChapterTimeStart").text.split(":")
            ms = round((int(h) * 3600 + int(m) * 60 + float(sec)) * 1000)
            out.append((ms, atom.find("ChapterDisplay/ChapterString").text,
                        atom.find("ChapterDisplay/ChapterLanguage").text))
        return out

    def check_matroska(self, target, plain, how):
        result = self.set(target, self.meta)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(how, result.stderr)
        expected = list(zip(MILLIS, TITLES))
        self.assertEqual(self.listed(target), expected)
        self.assertEqual(ffprobe_chapters(target), expected)
        self.assertEqual(self.mkvextract_chapters(target), [(ms, t, "und") for ms, t in expected])
        info = json.loads(subprocess.run(["mkvmerge", "-J", target], capture_output=True, check=True).stdout)
        self.assertEqual(info["chapters"], [{"num_entries": 3}])
        self.assertEqual(frames(target), frames(plain))
        # The Clusters, where the media lies, are the same bytes at the same place.
        old, new = read(plain), read(target)
        cluster = old.find(b"\x1f\x43\xb6\x75")
        self.assertGreater(cluster, 0)
        self.assertEqual(new[cluster:len(old)], old[cluster:])
        return old, new

    @unittest.skipUnless(shutil.which("mkvmerge") and shutil.which("mkvextract"), "mkvtoolnix is not installed")
    def test_matroska_appended_to_the_segment_and_into_a_void(self):
        # ffmpeg leaves no Void large enough: appended, the Segment grown by the chapters alone.
        made = self.make("ffmpeg.mka")
        target = self.path("appended.mka")
        shutil.copyfile(made, target)
        old, new = self.check_matroska(target, made, "set in place (appended to the Segment)")
        chapters_at = new.find(b"\x10\x43\xa7\x70", len(old))
        self.assertEqual(chapters_at, len(old), "the chapters follow the old end")
        # Inside the Segment, whose size grew by them.
        def vint(at):
            length = 9 - (new[at]).bit_length()
            value = new[at] & (0xFF >> length)
            for byte in new[at + 1:at + length]:
                value = value << 8 | byte
            return value, length
        head_size, head_length = vint(4)
        segment = 4 + head_length + head_size
        self.assertEqual(new[segment:segment + 4], b"\x18\x53\x80\x67")
        segment_size, segment_length = vint(segment + 4)
        self.assertEqual(segment + 4 + segment_length + segment_size, len(new))
        # A SeekHead with a CRC-32 names them; the CRC is right.
        seek_head = new.find(b"\x11\x4d\x9b\x74")
        size = new[seek_head + 4] & 0x7F
        content = new[seek_head + 5:seek_head + 5 + size]
        self.assertEqual(content[0], 0xBF)
        self.assertEqual(struct.unpack("<I", content[2:6])[0], zlib.crc32(content[6:]))
        # mkvmerge leaves a Void: the chapters go there, and the file keeps its length.
        merged = self.path("mkvmerge.mka")
        subprocess.run(["mkvmerge", "-q", "-o", merged, made], check=True)
        target = self.path("void.mka")
        shutil.copyfile(merged, target)
        old, new = self.check_matroska(target, merged, "set in place (into a Void)")
        self.assertEqual(len(new), len(old))
        # Set again, the new chapters go into what is left of that Void, the old ones voided.
        self.check_matroska(target, merged, "set in place (into a Void)")
        self.assertEqual(len(read(target)), len(old))

    # ---- MP3, FLAC, Ogg -------------------------------------------------------------

    def roomy(self, name):
        """A chapter-free file with room for the chapters in its tag, made by other tools: mutagen's
        padding in an MP3, ffmpeg's in a FLAC; an Ogg file's chapter comments (ffmpeg's in Opus,
        vorbiscomment's in Vorbis) stripped in place, which leaves their bytes as zeros."""
        extension = os.path.splitext(name)[1]
        path = self.make(name, chapters=extension == ".opus")
        if extension == ".mp3":
            subprocess.run(["mid3v2", "--song", "Kept", path], check=True, capture_output=True)
        elif extension == ".ogg":
            comments = []
            for i, (ms, title) in enumerate(zip(MILLIS, TITLES)):
                comments += ["-t", f"CHAPTER{i:03}=00:00:0{ms // 1000}.{ms % 1000:03}", "-t", f"CHAPTER{i:03}NAME={title}"]
            subprocess.run(["vorbiscomment", "-a", *comments, path], check=True)
        if extension in (".opus", ".ogg"):
            self.assertEqual(len(self.chapters_of(path)), 3)
            result = run("strip", "--in-place", path)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_no_chapters(path)
        return path

    @unittest.skipUnless(shutil.which("mid3v2") and shutil.which("vorbiscomment"), "mutagen or vorbis-tools is not installed")
    def test_every_format_into_audio_files_in_place(self):
        expected = list(zip(MILLIS, TITLES))
        # ffmpeg writes chapters into none of these but Opus: the lists come from a Matroska file.
        source = self.make("source.mka", chapters=True)
        self.assertEqual(self.listed(source), expected)
        for container in AUDIO:
            plain = self.roomy("plain" + container)
            old = read(plain)
            for target in self.every_format_into(source, plain, container, in_place=True).values():
                # Only the tag's bytes changed: the file keeps its length, the audio its bytes.
                new = read(target)
                self.assertEqual(len(new), len(old))
                audio = audio_start(old, container)
                self.assertEqual(new[audio:], old[audio:])

    def independent_chapters(self, path):
        """(milliseconds, title) of the chapters as a reader not built on FFmpeg sees them."""
        extension = os.path.splitext(path)[1]
        if extension == ".mp3":
            listing = subprocess.run(["mid3v2", "--list", path], capture_output=True, check=True, text=True).stdout
            out, lines = [], listing.splitlines()
            for i, line in enumerate(lines):
                if line.startswith("CHAP="):
                    ms = int(line.split("time=")[1].split("..")[0])
                    out.append((ms, lines[i + 1].strip().split("=", 1)[1]))
            toc = [line for line in lines if line.startswith("CTOC=")]
            self.assertEqual(toc, ["CTOC=toc flags=3 child_element_ids=" + ",".join(f"chp{i}" for i in range(len(out)))])
            return out
        if extension == ".flac":
            tags = subprocess.run(["metaflac", "--export-tags-to=-", path], capture_output=True, check=True).stdout
        elif extension == ".ogg":
            tags = subprocess.run(["vorbiscomment", "-l", "-R", path], capture_output=True, check=True).stdout
        else:
            tags = subprocess.run(["mutagen-inspect", path], capture_output=True, check=True).stdout
        comments = dict(line.split("=", 1) for line in tags.decode("utf-8").splitlines() if "=" in line)
        out = []
        for i in range(1000):
            key = f"CHAPTER{i:03}"
            if key not in comments:
                break
            h, m, sec = comments[key].split(":")
            out.append((round((int(h) * 3600 + int(m) * 60 + float(sec)) * 1000), comments[key + "NAME"]))
        return out

    @unittest.skipUnless(shutil.which("mid3v2") and shutil.which("metaflac") and shutil.which("vorbiscomment"),
                         "mutagen, flac or vorbis-tools is not installed")
    def test_independent_readers_and_copies_where_there_is_no_room(self):
        expected = list(zip(MILLIS, TITLES))
        # ffmpeg leaves no padding in an ID3v2 tag, or none at all: a copy with a new tag
        # (v2.3's titles in UTF-16). Its padding takes the next set in place.
        cases = [("plain.mp3", [], "copied with a new ID3v2 tag"),
                 ("v23.mp3", ["-id3v2_version", "3", "-metadata", "title=Kept"], "copied with a new ID3v2 tag"),
                 ("bare.mp3", ["-id3v2_version", "0"], "copied with a new ID3v2 tag"),
                 ("plain.flac", [], "set in place"),
                 ("tight.flac", [], "copied with new metadata blocks")]
        for name, extra, how in cases:
            with self.subTest(name):
                target = self.make(name, extra=extra)
                if name == "tight.flac":  # no padding, so no room
                    subprocess.run(["metaflac", "--remove", "--block-type=PADDING", "--dont-use-padding", target],
                                   check=True)
                before = frames(target)
                tags = self.file_tags(target)
                result = self.set(target, self.meta)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(how, result.stderr)
                self.assertEqual(self.listed(target), expected)
                self.assertEqual(ffprobe_chapters(target), expected)
                self.assertEqual(self.independent_chapters(target), expected)
                self.assertEqual(frames(target), before)
                self.assertEqual(self.file_tags(target), tags)
                again = self.set(target, self.meta)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertIn("set in place", again.stderr)
                self.assertEqual(self.independent_chapters(target), expected)
        for container in (".opus", ".ogg"):
            with self.subTest(container):
                target = self.roomy("stripped" + container)
                result = self.set(target, self.meta)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.independent_chapters(target), expected)
                self.assertEqual(ffprobe_chapters(target), expected)

    @unittest.skipUnless(shutil.which("metaflac"), "flac is not installed")
    def test_a_flac_cue_sheet_goes_with_the_old_chapters(self):
        # libavformat reads a CUESHEET's tracks as chapters: it becomes padding, and its room serves.
        target = self.path("cued.flac")
        ffmpeg("-f", "lavfi", "-i", f"sine=sample_rate=44100:duration={DURATION}", "-ac", "2", "-c:a", "flac", target)
        cue = self.path("cued.cue")
        with open(cue, "w", encoding="utf-8") as f:
            f.write('FILE "cued.wav" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n'
                    '  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n')
        subprocess.run(["metaflac", f"--import-cuesheet-from={cue}", target], check=True)
        self.assertEqual(len(self.chapters_of(target)), 2)
        size = len(read(target))
        before = frames(target)
        result = self.set(target, self.meta)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("set in place", result.stderr)
        self.assertEqual(self.listed(target), list(zip(MILLIS, TITLES)))
        self.assertEqual(self.independent_chapters(target), list(zip(MILLIS, TITLES)))
        blocks = subprocess.run(["metaflac", "--list", target], capture_output=True, check=True, text=True).stdout
        self.assertNotIn("CUESHEET", blocks)
        self.assertEqual(len(read(target)), size)
        self.assertEqual(frames(target), before)

    def file_tags(self, path):
        result = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-of", "json", path],
                                capture_output=True, check=True, text=True)
        return json.loads(result.stdout)["format"].get("tags", {})

    def test_what_a_tag_cannot_hold_is_refused_first(self):
        cases = [(".mp3", "".join(f"00:00:00.{i:03} C{i}\n" for i in range(256)), "256 chapters, more than an MP3"),
                 (".flac", "00:00:00.000 A\n00:00:00.0004 B\n", "line 2: the start 00:00:00.000 falls in the millisecond"),
                 (".opus", "".join(f"00:00:{i // 1000:02}.{i % 1000:03} C{i}\n" for i in range(1001)),
                  "1001 chapters, more than a Vorbis comment")]
        for container, text, message in cases:
            with self.subTest(container):
                target = self.make("refused" + container, duration=2)
                before = read(target)
                listing = self.path("list.txt")
                with open(listing, "w", encoding="utf-8") as f:
                    f.write(text)
                result = run("set", target, listing)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(read(target), before)

    @unittest.skipUnless(DRIVER and shutil.which("mid3v2") and shutil.which("vorbiscomment"),
                         "SET_DRIVER names the writer's driver; mutagen and vorbis-tools make the files")
    def test_a_broken_tag_edit_is_undone(self):
        # Writes turned into zeros: the library no longer reads the chapters
        # (or the file), so the old bytes go back, every one of them.
        for container in AUDIO:
            with self.subTest(container):
                target = self.roomy("broken" + container)
                before = read(target)
                result = subprocess.run([DRIVER, "zeroed", target, self.meta], capture_output=True, text=True)
                self.assertEqual(result.returncode, RESTORED, result.stdout + result.stderr)
                self.assertIn("edit undone", result.stdout)
                self.assertEqual(read(target), before)
                # The same edit unbroken is made.
                result = subprocess.run([DRIVER, "inplace", target, self.meta], capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(self.listed(target), list(zip(MILLIS, TITLES)))

    @unittest.skipUnless(shutil.which("vorbiscomment") and shutil.which("mutagen-inspect"), "vorbis-tools or mutagen is not installed")
    def test_ogg_without_room_gets_new_header_pages(self):
        expected = list(zip(MILLIS, TITLES))
        # Many long titles: the comment header takes more pages than before, so every
        # later page is renumbered.
        many = self.path("many.txt")
        with open(many, "w", encoding="utf-8") as f:
            f.writelines(f"00:00:{i // 400:02}.{i % 400 * 2:03} Chapter {i} {'x' * 100}\n" for i in range(900))
        for container in (".opus", ".ogg"):
            with self.subTest(container):
                target = self.make("tight" + container)
                before = frames(target)
                for listing, count in ((self.meta, 3), (many, 900)):
                    plain = self.path("plain" + container)
                    shutil.copyfile(target, plain)
                    result = self.set(plain, listing)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("copied with new header pages", result.stderr)
                    self.assertEqual(len(self.listed(plain)), count)
                    self.assertEqual(len(ffprobe_chapters(plain)), count)
                    self.assertEqual(frames(plain), before)
                    if shutil.which("ogginfo"):
                        info = subprocess.run(["ogginfo", plain], capture_output=True, text=True)
                        self.assertEqual(info.returncode, 0, info.stdout)
                        self.assertNotIn("WARNING", info.stdout + info.stderr)
                # Three chapters after 900 fit in the room, but the bytes they change span
                # many sectors, and a page torn there fails its CRC: they take the copy.
                result = self.set(plain, self.meta)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("the comment header's pages lie across a disk sector", result.stderr)
                self.assertEqual(self.independent_chapters(plain), expected)
                self.assertEqual(frames(plain), before)

    def test_out_into_a_tag_kind_from_another_container(self):
        # The library's copy leaves no room in the tag: its own kind's copy then makes it.
        for codec, extension in ((["libopus", "-b:a", "16k"], ".opus"), (["libmp3lame"], ".mp3"), (["flac"], ".flac")):
            with self.subTest(extension):
                source = self.path("in" + extension + ".mka")
                ffmpeg("-f", "lavfi", "-i", f"sine=sample_rate=8000:duration={DURATION}", "-c:a", *codec, source)
                out = self.path("out" + extension)
                result = self.set("--out", out, source, self.meta)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.listed(out), list(zip(MILLIS, TITLES)))
                self.assertEqual(ffprobe_chapters(out), list(zip(MILLIS, TITLES)))

    # ---- other ways in ---------------------------------------------------------

    def test_out_and_other_kinds(self):
        stream = self.path("in.ts")
        ffmpeg("-f", "lavfi", "-i", f"sine=sample_rate=8000:duration={DURATION}", "-c:a", "aac", stream)
        before = read(stream)
        refused = self.set(stream, self.meta)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("this container holds no chapters", refused.stderr)
        self.assertEqual(read(stream), before)
        out = self.path("out.m4b")
        result = self.set("--out", out, stream, self.meta)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.listed(out), list(zip(MILLIS, TITLES)))
        self.assertEqual(ffprobe_chapters(out), list(zip(MILLIS, TITLES)))
        # An existing output is replaced only with --force.
        again = self.set("--out", out, stream, self.meta)
        self.assertEqual(again.returncode, 1)
        self.assertIn("not overwritten", again.stderr)
        self.assertEqual(self.set("-f", "--out", out, stream, self.meta).returncode, 0)
        # A copy of the input's own kind leaves the input alone.
        source = self.make("book.m4b")
        original = read(source)
        copy = self.path("copy.m4b")
        result = self.set("--out", copy, source, self.meta)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("copied with a new index", result.stderr)
        self.assertEqual(read(source), original)
        self.assertEqual(self.listed(copy), list(zip(MILLIS, TITLES)))

    def test_standard_input_several_files_and_clear(self):
        files = [self.make("one.m4b"), self.make("two.m4b", faststart=True)]
        with open(self.meta, "rb") as f:
            result = run("set", *files, "-", stdin=f)
        self.assertEqual(result.returncode, 0, result.stderr)
        for path in files:
            self.assertEqual(self.listed(path), list(zip(MILLIS, TITLES)))
        result = run("set", *files, "--clear")
        self.assertEqual(result.returncode, 0, result.stderr)
        for path in files:
            self.assert_no_chapters(path)
            self.assertEqual(ffprobe_chapters(path), [])

    def test_usage_errors(self):
        target = self.make("book.m4b")
        for args, message in [(["set", target], "set needs FILE... and LIST"),
                              (["set", "--out", self.path("x.m4b"), target, target, self.meta], "--out takes one FILE"),
                              (["set", "--clear", "--format", "txt", target], "--clear takes no list")]:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)

    # ---- refusals ----------------------------------------------------------------

    def test_the_gates_strip_keeps_hold_for_set(self):
        """Each file is looked at before anything opens it, and refused as strip
        refuses it, in its words: a FIFO (whose open would block), a read-only file
        without --force, a file named twice; -n keeps an OUT that exists."""
        fifo = self.path("fifo.m4b")
        os.mkfifo(fifo)
        readonly = self.make("readonly.m4b")
        os.chmod(readonly, 0o444)
        twice = self.make("twice.m4b")
        kept = self.make("kept.m4b")
        cases = [
            ("a FIFO", [fifo], 1, "fifo.m4b: not a regular file"),
            ("read-only", [readonly], 1, "readonly.m4b: is read-only; not changed (use --force)"),
            ("named twice", [twice, self.path(".", "twice.m4b")], 2, "would be written for both"),
            ("-n keeps OUT", ["-n", "--out", kept, twice], 0, "kept.m4b: exists; skipped (--no-clobber)"),
        ]
        for name, args, status, message in cases:
            with self.subTest(name):
                before = {path: read(path) for path in (readonly, twice, kept)}
                result = run("--verbose", "set", *args, self.meta, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual({path: read(path) for path in before}, before)
        for path, message in ((fifo, "not a regular file"), (readonly, "is read-only; not changed")):
            self.assertIn(message, run("strip", "--in-place", path, timeout=60).stderr)
        forced = self.set("-f", readonly, self.meta)
        self.assertEqual(forced.returncode, 0, forced.stderr)
        self.assertEqual(self.listed(readonly), list(zip(MILLIS, TITLES)))

    def test_ffmpeg_messages_name_the_file(self):
        # FFmpeg says that it estimates an ADTS stream's length from its bit rate.
        stream = self.path("in.aac")
        ffmpeg("-f", "lavfi", "-i", f"sine=sample_rate=8000:duration={DURATION}", "-c:a", "aac", stream)
        result = self.set("--out", self.path("out.m4b"), stream, self.meta)
        self.assertEqual(result.returncode, 0, result.stderr)
        told = [line for line in result.stderr.splitlines() if "FFmpeg:" in line]
        self.assertTrue(told, result.stderr)
        for line in told:
            self.assertTrue(line.startswith(f"chapters: {stream}: FFmpeg: "), line)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_script_naming_another_file_is_not_followed(self):
        """An ffconcat script under an MP4's name is refused as list refuses it,
        and the file it names is never opened, not even to learn its length."""
        self.make("book.m4b")
        script = self.path("a.m4b")
        with open(script, "w") as f:
            f.write("ffconcat version 1.0\nfile book.m4b\n")
        log = self.path("strace.log")
        # LeakSanitizer cannot run under a tracer.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        result = subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=open,openat,openat2",
                                 TOOL, "set", script, self.meta], capture_output=True, text=True, env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        refusal = run("list", script).stderr.strip()
        self.assertIn("a.m4b: cannot open", refusal)
        self.assertIn(refusal, result.stderr)
        with open(log) as f:
            calls = f.read()
        self.assertIn("a.m4b", calls)
        self.assertNotIn("book.m4b", calls)
        self.assertEqual(read(script), b"ffconcat version 1.0\nfile book.m4b\n")

    def test_bad_lists_are_refused_with_the_line_and_nothing_is_written(self):
        target = self.make("book.m4b", chapters=True)
        before = read(target)
        cases = [
            ("unsorted", b"00:00:00.000 A\n00:00:02.000 B\n00:00:01.000 C\n", "line 3: the start 00:00:01.000 is not after"),
            ("negative", b"start,title\n-1.5,A\n", "line 2: the start -00:00:01.500 is negative"),
            ("past the end", b"00:00:00.000 A\n00:00:09.000 B\n", "line 2: the start 00:00:09.000 is not within"),
            ("malformed", b"CHAPTER01=00:00:00.000\nCHAPTER01NAME=A\nCHAPTER02=later\n", "line 3: \"later\" is not a time"),
            ("bad UTF-8", b"00:00:00.000 A\n00:00:01.000 caf\xe9\n", "line 2: not valid UTF-8"),
            ("unknown", b"hello\n", "the list's format is not recognised as any of ffmetadata, ogm, matroska, cue, "
                                    "podcast, psc, csv, json, txt, audacity, youtube"),
            # A fault is named where it stands.
            ("ffmetadata start", b";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=-1000\n",
             "line 4: the start -00:00:01.000 is negative"),
            ("zero time base", b";FFMETADATA1\n[CHAPTER]\nTIMEBASE=0/1000\nSTART=1000\n", "line 3: TIMEBASE=0/1000 is not above zero"),
            ("minute 60", b"00:00:00.000 A\n00:60:00.000 B\n", 'line 2: "00:60:00.000" has minute 60'),
            ("description", b"Chapters:\n0:00 Intro\nLike and subscribe\n", "line 3: not a chapter line"),
            ("labels", b"0.000000\t0.000000\tA\n2.000000\t1.000000\tB\n", "line 2: the end 00:00:01.000 is before the start"),
            ("editions", b"<Chapters>\n<EditionEntry/>\n<EditionEntry/>\n</Chapters>\n", "line 3: a second edition"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                listing = self.path("bad-list")
                with open(listing, "wb") as f:
                    f.write(text)
                result = run("set", target, listing)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertIn(listing if name != "past the end" else "bad-list", result.stderr)
                self.assertEqual(read(target), before)
        missing = run("set", target, self.path("no-such-list"))
        self.assertEqual(missing.returncode, 1)
        self.assertIn("cannot read", missing.stderr)
        self.assertEqual(hashlib.sha256(read(target)).digest(), hashlib.sha256(before).digest())


if __name__ == "__main__":
    main()
