#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The in-place editors, run on MP4 and Matroska fixtures made here and checked
by independent readers: ffprobe, mkvmerge, mediainfo, and a byte comparison
against the places the test finds with its own small box and element walks.

usage: inplace_test.py INPLACE_DRIVER
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

DRIVER = sys.argv[1] if len(sys.argv) > 1 else "inplace_driver"
EDITED, UNTOUCHED, RESTORED = 0, 3, 4
TITLES = ["FirstChapterTitle", "SecondChapterTitle", "ThirdChapterTitle"]


def run(*args, check=True):
    return subprocess.run(list(args), capture_output=True, check=check)


def ffmpeg(*args):
    run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args)


def drive(*args):
    return subprocess.run([DRIVER, *args], capture_output=True, text=True)


# ---- MP4 boxes --------------------------------------------------------------

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"udta", b"tref", b"edts", b"dinf"}


def boxes(data, start, end, base=0):
    """[type, offset, size, children or None] for the boxes in data[start:end]."""
    out = []
    while end - start >= 8:
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack(">Q", data[start + 8:start + 16])[0], 16
        elif size == 0:
            size = end - start
        children = boxes(data, start + header, start + size, base) if kind in CONTAINERS else None
        out.append([kind, base + start, size, children, data[start + header:start + size]])
        start += size
    return out


def serialize(tree):
    out = b""
    for kind, _, _, children, payload in tree:
        body = serialize(children) if children is not None else payload
        out += struct.pack(">I4s", 8 + len(body), kind) + body
    return out


def find(tree, *path):
    """Every box under `tree` at the path of types."""
    found = []
    for box in tree:
        if box[0] == path[0]:
            found.extend([box] if len(path) == 1 else find(box[3] or [], *path[1:]))
    return found


def track_id(trak):
    tkhd = find(trak[3], b"tkhd")[0][4]
    return struct.unpack(">I", tkhd[20:24] if tkhd[0] == 1 else tkhd[12:16])[0]


def rewrite_index(path, change):
    """Rewrites the index (moov, at the end of the file) after `change(tree)`."""
    with open(path, "rb") as f:
        data = f.read()
    top = boxes(data, 0, len(data))
    moov = [box for box in top if box[0] == b"moov"][0]
    assert moov is top[-1], "the index must come last"
    tree = boxes(data, moov[1] + 8, moov[1] + moov[2])
    change(tree)
    with open(path, "wb") as f:
        f.write(data[:moov[1]] + serialize([[b"moov", 0, 0, tree, b""]]))


def sample_ranges(stbl):
    """Where a track's samples lie: (start, end) per sample, from stsz, stco and stsc."""
    table = {box[0]: box[4] for box in stbl[3]}
    if b"co64" in table:
        count = struct.unpack(">I", table[b"co64"][4:8])[0]
        chunks = struct.unpack(">%dQ" % count, table[b"co64"][8:8 + 8 * count])
    else:
        count = struct.unpack(">I", table[b"stco"][4:8])[0]
        chunks = struct.unpack(">%dI" % count, table[b"stco"][8:8 + 4 * count])
    constant, count = struct.unpack(">II", table[b"stsz"][4:12])
    sizes = [constant] * count if constant else list(struct.unpack(">%dI" % count, table[b"stsz"][12:12 + 4 * count]))
    runs = [struct.unpack(">III", table[b"stsc"][8 + 12 * i:20 + 12 * i])
            for i in range(struct.unpack(">I", table[b"stsc"][4:8])[0])]
    out, sample = [], 0
    for number, offset in enumerate(chunks, 1):
        per_chunk = [run[1] for run in runs if run[0] <= number][-1]
        for size in sizes[sample:sample + per_chunk]:
            out.append((offset, offset + size))
            offset += size
        sample += per_chunk
    return out


def to_64_bit(path):
    """Rewrites a file whose index comes last with a 64-bit media data header and
    64-bit chunk offsets (co64), as files past 4 GB have them."""
    with open(path, "rb") as f:
        data = f.read()
    top = boxes(data, 0, len(data))
    mdat = [box for box in top if box[0] == b"mdat"][0]
    moov = top[-1]
    tree = boxes(data, moov[1] + 8, moov[1] + moov[2])
    for stbl in find(tree, b"trak", b"mdia", b"minf", b"stbl"):
        for box in stbl[3]:
            if box[0] == b"stco":
                count = struct.unpack(">I", box[4][4:8])[0]
                offsets = struct.unpack(">%dI" % count, box[4][8:8 + 4 * count])
                box[0], box[4] = b"co64", box[4][:8] + b"".join(struct.pack(">Q", o + 8) for o in offsets)
    wide_mdat = struct.pack(">I4sQ", 1, b"mdat", mdat[2] + 8) + data[mdat[1] + 8:mdat[1] + mdat[2]]
    with open(path, "wb") as f:
        f.write(data[:mdat[1]] + wide_mdat + data[mdat[1] + mdat[2]:moov[1]]
                + serialize([[b"moov", 0, 0, tree, b""]]))


def set_chap(trak, ids):
    tref = find(trak[3], b"tref")
    payload = b"".join(struct.pack(">I", i) for i in ids)
    if tref:
        find(tref[0][3], b"chap")[0][4] = payload
        find(tref[0][3], b"chap")[0][3] = None
    else:
        trak[3].insert(1, [b"tref", 0, 0, [[b"chap", 0, 0, None, payload]], b""])


# ---- Matroska elements ---------------------------------------------------------

MASTERS = {0x18538067, 0x114D9B74, 0x4DBB, 0x1254C367, 0x7373, 0x63C0, 0x1043A770, 0x45B9, 0xB6}


def vint(data, at, keep_marker):
    first = data[at]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    value = first if keep_marker else first & ((0x80 >> (length - 1)) - 1)
    for byte in data[at + 1:at + length]:
        value = value << 8 | byte
    return value, length


def elements(data, start, end):
    """[id, start, data start, end, children] for the elements in data[start:end]."""
    out = []
    while start < end:
        ident, id_length = vint(data, start, True)
        size, size_length = vint(data, start + id_length, False)
        body = start + id_length + size_length
        stop = min(body + size, end)
        out.append([ident, start, body, stop, elements(data, body, stop) if ident in MASTERS else []])
        start = stop
    return out


def segment_children(data):
    head = elements(data, 0, len(data))
    segment = [e for e in head if e[0] == 0x18538067][0]
    return segment[4]


# ---- Readers ------------------------------------------------------------------

def ffprobe_json(path, *entries):
    return json.loads(run("ffprobe", "-v", "error", "-of", "json", *entries, path).stdout)


def chapters_seen(path):
    return ffprobe_json(path, "-show_chapters")["chapters"]


def packets_by_stream(path, keep):
    """Each kept stream's packets (timestamps, size, data hash), by a stable key."""
    streams = ffprobe_json(path, "-show_streams")["streams"]
    keys = {}
    for s in streams:
        if keep(s):
            keys[s["index"]] = (s["codec_type"], s.get("id", "order %d" % len(keys)))
    packets = ffprobe_json(path, "-show_packets", "-show_data_hash", "CRC32")["packets"]
    out = {key: [] for key in keys.values()}
    for p in packets:
        if p["stream_index"] in keys:
            out[keys[p["stream_index"]]].append((p.get("pts"), p.get("dts"), p["size"], p.get("pos"),
                                                 p["data_hash"]))
    return out


def not_chapter_data(stream):
    return (stream["codec_type"] in ("audio", "video", "subtitle")
            and not stream.get("disposition", {}).get("timed_thumbnails"))


def has_menu(path):
    return "Menu" in run("mediainfo", path).stdout.decode("utf-8", "replace")


class InPlaceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="chapters-inplace-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def ffmeta(self):
        meta = self.path("chapters.ffmeta")
        with open(meta, "w") as f:
            f.write(";FFMETADATA1\ntitle=File Title\n")
            for i, title in enumerate(TITLES):
                f.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={i * 1000}\nEND={(i + 1) * 1000}\n"
                        f"title={title}\n")
        return meta

    def make_mp4(self, name, *flags, video=None, chapters=True):
        """Audio (and a video) with the chapters, by the ffmpeg program."""
        out = self.path(name)
        inputs = ["-f", "lavfi", "-i", "sine=duration=3:sample_rate=22050"]
        maps = ["-map", "0"]
        if video:
            inputs += ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=1:duration=3"]
            maps += ["-map", "1", "-c:v", video, "-pix_fmt", "yuvj420p" if video == "mjpeg" else "yuv420p"]
        meta = ["-i", self.ffmeta(), "-map_chapters", str(inputs.count("-i"))] if chapters else \
            ["-map_chapters", "-1"]
        ffmpeg(*inputs, *meta, *maps, "-c:a", "aac", "-b:a", "32k", *flags, out)
        return out

    def make_mkv(self, name, editions=2, tags=True):
        """A Matroska file by mkvmerge, with editions and chapter-targeted tags."""
        source = self.make_mp4("source.mp4", video="libx264", chapters=False)
        xml = self.path("chapters.xml")
        with open(xml, "w") as f:
            f.write('<?xml version="1.0"?>\n<Chapters>\n')
            for edition in range(editions):
                f.write(f"<EditionEntry><EditionUID>{100 + edition}</EditionUID>\n")
                for i, title in enumerate(TITLES):
                    f.write(f"<ChapterAtom><ChapterUID>{1000 * (edition + 1) + i}</ChapterUID>"
                            f"<ChapterTimeStart>00:00:0{i}.000</ChapterTimeStart><ChapterDisplay>"
                            f"<ChapterString>{title}{edition}</ChapterString></ChapterDisplay>"
                            f"</ChapterAtom>\n")
                f.write("</EditionEntry>\n")
            f.write("</Chapters>\n")
        command = ["mkvmerge", "-q", "-o", self.path(name), "--chapters", xml]
        if tags:
            tags_xml = self.path("tags.xml")
            with open(tags_xml, "w") as f:
                f.write('<?xml version="1.0"?>\n<Tags>\n'
                        "<Tag><Targets><TargetTypeValue>50</TargetTypeValue></Targets>"
                        "<Simple><Name>ARTIST</Name><String>KeptArtist</String></Simple></Tag>\n"
                        "<Tag><Targets><ChapterUID>1001</ChapterUID></Targets>"
                        "<Simple><Name>TITLE</Name><String>ChapterTagTitle</String></Simple></Tag>\n"
                        "<Tag><Targets><EditionUID>100</EditionUID></Targets>"
                        "<Simple><Name>TITLE</Name><String>EditionTagTitle</String></Simple></Tag>\n"
                        "</Tags>\n")
            command += ["--global-tags", tags_xml]
        run(*command, source)
        return self.path(name)

    # ---- what every edit must give -------------------------------------------

    def assert_edited(self, path, allowed, titles, keep=not_chapter_data, matroska=False):
        """Edits `path` in place and checks it with the readers; `allowed` are
        the (start, end) ranges the edit may change."""
        with open(path, "rb") as f:
            before = f.read()
        packets = packets_by_stream(path, keep)
        self.assertTrue(chapters_seen(path))
        result = drive("edit", path)
        self.assertEqual(result.returncode, EDITED, result.stdout + result.stderr)
        with open(path, "rb") as f:
            after = f.read()
        self.assertEqual(len(after), len(before))
        changed = [i for i in range(len(before)) if before[i] != after[i]]
        self.assertTrue(changed)
        outside = [i for i in changed if not any(start <= i < end for start, end in allowed)]
        self.assertEqual(outside, [], "bytes changed outside the chapter data")
        self.assertEqual(chapters_seen(path), [])
        self.assertEqual(packets_by_stream(path, keep), packets)
        self.assertEqual(json.loads(run("mkvmerge", "-J", path).stdout).get("chapters", []), [])
        self.assertFalse(has_menu(path))
        for title in titles:
            self.assertNotIn(title.encode(), after, title)
        if matroska:
            self.assert_checksums(after)
        return result.stdout

    def assert_checksums(self, data):
        """Every CRC-32 that opens a level-1 element still matches its content."""
        for element in segment_children(data):
            children = element[4]
            if children and children[0][0] == 0xBF:
                crc = children[0]
                stored = struct.unpack("<I", data[crc[2]:crc[3]])[0]
                self.assertEqual(stored, zlib.crc32(data[crc[3]:element[3]]), hex(element[0]))

    def assert_untouched(self, path, outcome=UNTOUCHED):
        with open(path, "rb") as f:
            before = f.read()
        result = drive("edit", path)
        self.assertEqual(result.returncode, outcome, result.stdout + result.stderr)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        return result.stdout

    # ---- where MP4 chapter data lies -------------------------------------------

    def mp4_chapter_ranges(self, path):
        """The boxes and samples the edit may change, found by this test's walk
        and by ffprobe's packet positions."""
        with open(path, "rb") as f:
            data = f.read()
        top = boxes(data, 0, len(data))
        ranges = []
        chapter_ids = set()
        for trak in find(top, b"moov", b"trak"):
            for chap in find(trak[3], b"tref", b"chap"):
                chapter_ids.update(struct.unpack(">%dI" % (len(chap[4]) // 4), chap[4]))
                tref = find(trak[3], b"tref")[0]
                ranges.append((tref[1], tref[1] + tref[2]))
        for trak in find(top, b"moov", b"trak"):
            if track_id(trak) in chapter_ids:
                ranges.append((trak[1], trak[1] + trak[2]))
        for chpl in find(top, b"moov", b"udta", b"chpl") + find(top, b"moov", b"trak", b"udta", b"chpl"):
            ranges.append((chpl[1], chpl[1] + chpl[2]))
        for trak in find(top, b"moov", b"trak"):
            if track_id(trak) in chapter_ids:
                ranges += sample_ranges(find(trak[3], b"mdia", b"minf", b"stbl")[0])
        return ranges

    # ---- MP4 --------------------------------------------------------------------

    def test_mp4_layouts(self):
        """Text track and Nero box, each alone and both, index at the end and first."""
        def nero_only(name):
            # The Nero box of a file that has both, moved into a file without chapters.
            both = self.make_mp4("both-for-nero.mp4")
            with open(both, "rb") as f:
                data = f.read()
            chpl = find(boxes(data, 0, len(data)), b"moov", b"udta", b"chpl")[0]
            plain = self.make_mp4(name, chapters=False)
            rewrite_index(plain, lambda tree: find(tree, b"udta")[0][3].append(chpl))
            return plain

        def nero_in_track(name):
            # The same box in the user data of the audio track, where FFmpeg reads it too.
            path = nero_only(name)

            def move(tree):
                udta = find(tree, b"udta")[0]
                chpl = find(udta[3], b"chpl")[0]
                udta[3].remove(chpl)
                find(tree, b"trak")[0][3].append([b"udta", 0, 0, [chpl], b""])
            rewrite_index(path, move)
            return path

        cases = [
            ("both.mp4", lambda name: self.make_mp4(name)),
            ("nero-in-track.mp4", nero_in_track),
            ("text-only.m4b", lambda name: self.make_mp4(name, "-movflags", "disable_chpl")),
            ("nero-only.m4a", nero_only),
            ("faststart.mp4", lambda name: self.make_mp4(name, "-movflags", "faststart")),
            ("quicktime.mov", lambda name: self.make_mp4(name)),
            ("wide.mp4", lambda name: (self.make_mp4(name), to_64_bit(self.path(name)))[0]),
        ]
        for name, make in cases:
            with self.subTest(name):
                path = make(name)
                report = self.assert_edited(path, self.mp4_chapter_ranges(path), TITLES)
                self.assertIn("edited in place", report)

    def test_mp4_chapter_pictures(self):
        """A disabled video track named as chapter data goes with the text track."""
        path = self.make_mp4("pictures.mp4", video="mjpeg")

        def pictures(tree):
            traks = find(tree, b"trak")
            video = [t for t in traks if find(t[3], b"mdia", b"hdlr")[0][4][8:12] == b"vide"][0]
            audio = [t for t in traks if find(t[3], b"mdia", b"hdlr")[0][4][8:12] == b"soun"][0]
            text = [t for t in traks if find(t[3], b"mdia", b"hdlr")[0][4][8:12] == b"text"][0]
            video[3] = [box for box in video[3] if box[0] != b"tref"]
            tkhd = find(video[3], b"tkhd")[0]
            tkhd[4] = tkhd[4][:1] + b"\x00\x00\x00" + tkhd[4][4:]  # not enabled
            set_chap(audio, [track_id(text), track_id(video)])
        rewrite_index(path, pictures)
        streams = ffprobe_json(path, "-show_streams")["streams"]
        self.assertTrue(any(s["disposition"].get("timed_thumbnails") for s in streams))
        self.assert_edited(path, self.mp4_chapter_ranges(path), TITLES)
        self.assertEqual([s["codec_type"] for s in ffprobe_json(path, "-show_streams")["streams"]],
                         ["audio"])

    def test_mp4_fall_backs(self):
        """Whatever the walk is not sure of leaves the file byte for byte."""
        def fragmented(name):
            return self.make_mp4(name, "-movflags", "frag_keyframe+empty_moov")

        def chapter_reference_to_audio(name):
            path = self.make_mp4(name)
            rewrite_index(path, lambda tree: set_chap(find(tree, b"trak")[0], [track_id(find(tree, b"trak")[0])]))
            return path

        def chapter_track_used_elsewhere(name):
            path = self.make_mp4(name)

            def also_sync(tree):
                audio, text = find(tree, b"trak")[:2]
                find(audio[3], b"tref")[0][3].append([b"sync", 0, 0, None, struct.pack(">I", track_id(text))])
            rewrite_index(path, also_sync)
            return path

        def truncated(name):
            path = self.make_mp4(name)
            os.truncate(path, os.path.getsize(path) - 100)
            return path

        def garbage(name):
            with open(self.path(name), "wb") as f:
                f.write(bytes(range(256)) * 64)
            return self.path(name)

        for name, make in [("fragmented.mp4", fragmented), ("reference-to-audio.mp4", chapter_reference_to_audio),
                           ("used-elsewhere.m4a", chapter_track_used_elsewhere), ("truncated.mp4", truncated),
                           ("garbage.mp4", garbage), ("garbage.mkv", garbage)]:
            with self.subTest(name):
                self.assert_untouched(make(name))

    def test_mp4_check_undoes_an_edit(self):
        """Chapters the walk does not see (a Nero box inside nested user data) are
        still found after the edit: the bytes go back."""
        path = self.make_mp4("nested.mp4")
        with open(path, "rb") as f:
            data = f.read()
        chpl = find(boxes(data, 0, len(data)), b"moov", b"udta", b"chpl")[0]
        rewrite_index(path, lambda tree: find(tree, b"udta")[0][3].append([b"udta", 0, 0, [chpl], b""]))
        self.assertIn("edit undone", self.assert_untouched(path, RESTORED))

    def test_hard_link_and_copy(self):
        """A hard link sees the edit; the copy mode leaves its input alone."""
        path = self.make_mp4("linked.m4b")
        os.link(path, self.path("other-name.m4b"))
        self.assertEqual(drive("edit", path).returncode, EDITED)
        self.assertEqual(chapters_seen(self.path("other-name.m4b")), [])

        source = self.make_mkv("source.mkv")
        with open(source, "rb") as f:
            original = f.read()
        copy = self.path("copy.mkv.partial")
        result = drive("copy", source, copy)
        self.assertEqual(result.returncode, EDITED, result.stdout)
        with open(source, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(chapters_seen(copy), [])
        self.assertEqual(packets_by_stream(copy, not_chapter_data), packets_by_stream(source, not_chapter_data))

    def test_families_a_copy_may_keep(self):
        """A copy is an edit only between names of one brand; others are remuxed."""
        for source, target, same in [("a.mp4", "b.M4V", True), ("a.m4b", "b.m4a", True),
                                     ("a.mkv", "b.mka", True), ("dir.mkv/a.mov", "b.mov", True),
                                     ("a.mkv", "b.webm", False), ("a.mov", "b.mp4", False),
                                     ("a.mp4", "b.m4a", False), ("a.ts", "b.ts", False),
                                     ("a.mp4", "mp4", False)]:
            with self.subTest(source=source, target=target):
                self.assertEqual(drive("family", source, target).returncode == 0, same)

    # ---- Matroska -------------------------------------------------------------------

    def mkv_chapter_ranges(self, path):
        """Chapters, SeekHead entries, Tag elements and the CRC-32s of their parents."""
        with open(path, "rb") as f:
            data = f.read()
        ranges = []
        for element in segment_children(data):
            crc = [(c[1], c[3]) for c in element[4][:1] if c[0] == 0xBF]
            if element[0] == 0x1043A770:
                ranges.append((element[1], element[3]))
            elif element[0] in (0x114D9B74, 0x1254C367):
                ranges += crc + [(child[1], child[3]) for child in element[4] if child[0] in (0x4DBB, 0x7373)]
        return ranges

    def test_matroska(self):
        """One and two editions by mkvmerge, chapter and edition tags; FFmpeg's
        own Matroska, with a CRC-32 in each level-1 element."""
        def by_ffmpeg(name):
            path = self.path(name)
            ffmpeg("-f", "lavfi", "-i", "sine=duration=3", "-i", self.ffmeta(), "-map", "0",
                   "-map_chapters", "1", "-c:a", "libvorbis", path)
            return path

        cases = [("two-editions.mkv", lambda n: self.make_mkv(n), TITLES + ["ChapterTagTitle", "EditionTagTitle"]),
                 ("one-edition.mkv", lambda n: self.make_mkv(n, editions=1, tags=False), TITLES),
                 ("ffmpeg.mka", by_ffmpeg, TITLES)]
        for name, make, titles in cases:
            with self.subTest(name):
                path = make(name)
                ranges = self.mkv_chapter_ranges(path)
                self.assert_edited(path, ranges, titles, matroska=True)
                if "Tag" in name or "editions" in name:
                    tags = ffprobe_json(path, "-show_format")["format"].get("tags", {})
                    self.assertEqual(tags.get("ARTIST"), "KeptArtist")

    def test_matroska_fall_backs(self):
        def truncated(name):
            path = self.make_mkv(name)
            os.truncate(path, os.path.getsize(path) // 2)
            return path

        def bad_checksum(name):
            path = self.path(name)
            ffmpeg("-f", "lavfi", "-i", "sine=duration=3", "-i", self.ffmeta(), "-map", "0",
                   "-map_chapters", "1", "-c:a", "libvorbis", path)
            with open(path, "r+b") as f:
                data = f.read()
                seek_head = [e for e in segment_children(data) if e[0] == 0x114D9B74][0]
                crc = seek_head[4][0]
                f.seek(crc[2])
                f.write(bytes(b ^ 0xFF for b in data[crc[2]:crc[3]]))
            return path

        for name, make in [("truncated.mkv", truncated), ("bad-checksum.mka", bad_checksum)]:
            with self.subTest(name):
                self.assert_untouched(make(name))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
