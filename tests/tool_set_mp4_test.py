#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What `chapters set` writes into MP4, MOV and M4B files, walked box by box:
the chapter track named by the first audio and video track, QuickTime's
handlers in a .mov, each chapter sample ending where the next chapter starts
(the last at the movie's end), a whole box tree (no box shorter than its
header, none past its parent, every chunk inside an mdat, the next track ID
free), the Nero box's 255 said on standard error, and layouts the writer
meets at its edges: 64-bit chunk offsets, and a free box of just the new
index's size or 1, 7 or 8 bytes more, made here by rewriting what ffmpeg
writes; and a chapter track under ISO's subt handler, replaced as strip
removes it."""
import json
import re
import shutil
import struct
import subprocess

from tool_support import ToolCase, ffmpeg, frames, main, own_stderr, read, run

TREE = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"dinf", b"edts", b"tref", b"udta"}


def parse(data, start, end, containers, faults=None):
    """[type, children or payload, offset, size] of the boxes tiling data[start:end];
    what breaks the tiling goes to `faults` (QuickTime may close a list with 4 zero bytes)."""
    out = []
    while start < end:
        if end - start == 4 and data[start:end] == b"\0\0\0\0":
            break
        if end - start < 8:
            if faults is not None:
                faults.append(f"{end - start} stray bytes at {start}")
            break
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack(">Q", data[start + 8:start + 16])[0], 16
        elif size == 0:
            size = end - start
        if size < header or size > end - start:
            if faults is not None:
                faults.append(f"{kind!r} at {start}: size {size} in {end - start} bytes")
            break
        body = (parse(data, start + header, start + size, containers, faults) if kind in containers
                else data[start + header:start + size])
        out.append([kind, body, start, size])
        start += size
    return out


def child(tree, *path):
    for kind in path:
        found = [b[1] for b in tree if b[0] == kind]
        if not found:
            return None
        tree = found[0]
    return tree


def serialize(tree):
    out = b""
    for kind, body, *_ in tree:
        body = serialize(body) if isinstance(body, list) else body
        out += struct.pack(">I4s", 8 + len(body), kind) + body
    return out


def track_id(trak):
    tkhd = child(trak, b"tkhd")
    return struct.unpack(">I", tkhd[12:16] if tkhd[0] == 0 else tkhd[20:24])[0]


def handler(trak):
    return child(trak, b"mdia", b"hdlr")[8:12]


def chunk_offsets(stbl):
    wide = child(stbl, b"co64") is not None
    table = child(stbl, b"co64" if wide else b"stco")
    count = struct.unpack(">I", table[4:8])[0]
    return wide, list(struct.unpack(f">{count}{'Q' if wide else 'I'}", table[8:8 + count * (8 if wide else 4)]))


def chunks(stbl):
    """(offset, size) of every chunk of a sample table."""
    _, offsets = chunk_offsets(stbl)
    stsc, stsz = child(stbl, b"stsc"), child(stbl, b"stsz")
    runs = [struct.unpack(">III", stsc[8 + 12 * i:20 + 12 * i]) for i in range(struct.unpack(">I", stsc[4:8])[0])]
    fixed, count = struct.unpack(">II", stsz[4:12])
    sizes = [fixed] * count if fixed else list(struct.unpack(f">{count}I", stsz[12:12 + 4 * count]))
    out, sample = [], 0
    for n, (first, per_chunk, _) in enumerate(runs):
        last = runs[n + 1][0] if n + 1 < len(runs) else len(offsets) + 1
        for chunk in range(first, last):
            out.append((offsets[chunk - 1], sum(sizes[sample:sample + per_chunk])))
            sample += per_chunk
    return out


def layout_faults(data):
    """What is wrong with the file's layout as a whole, as a list of words."""
    faults = []
    top = parse(data, 0, len(data), TREE, faults)
    faults += [f"a top-level box of {b[3]} bytes" for b in top if b[3] < 8]
    moovs = [b for b in top if b[0] == b"moov"]
    if len(moovs) != 1:
        return faults + [f"{len(moovs)} moov boxes"]
    moov = moovs[0][1]
    mdats = [(b[2] + 8, b[2] + b[3]) for b in top if b[0] == b"mdat"]
    ids = [track_id(t[1]) for t in moov if t[0] == b"trak"]
    mvhd = child(moov, b"mvhd")
    next_id = struct.unpack(">I", mvhd[96:100] if mvhd[0] == 0 else mvhd[108:112])[0]
    if len(set(ids)) != len(ids) or next_id <= max(ids):
        faults.append(f"track IDs {ids}, next {next_id}")
    for trak in (t[1] for t in moov if t[0] == b"trak"):
        for offset, size in chunks(child(trak, b"mdia", b"minf", b"stbl")):
            if not any(begin <= offset and offset + size <= end for begin, end in mdats):
                faults.append(f"track {track_id(trak)}: a chunk of {size} bytes at {offset} outside every mdat")
    return faults


def chapter_track(data):
    """The moov's tracks, and of the chapter track: its ID, each sample's [start, end) in
    milliseconds (after the empty edit that holds back a first chapter that starts later),
    and the movie's length in milliseconds."""
    moov = child(parse(data, 0, len(data), TREE), b"moov")
    tracks = [t[1] for t in moov if t[0] == b"trak"]
    text = [t for t in tracks if handler(t) == b"text"]
    assert len(text) == 1, "one chapter track"
    trak = text[0]
    mvhd = child(moov, b"mvhd")
    timescale, duration = struct.unpack(">II", mvhd[12:20])
    mdhd = child(trak, b"mdia", b"mdhd")
    assert struct.unpack(">I", mdhd[12:16])[0] == 1000
    stts = child(trak, b"mdia", b"minf", b"stbl", b"stts")
    start = 0
    elst = child(trak, b"edts", b"elst")
    if elst:
        wait, media_time = struct.unpack(">Ii", elst[8:16])
        assert media_time == -1
        start = round(wait * 1000 / timescale)
    samples = []
    for i in range(struct.unpack(">I", stts[4:8])[0]):
        count, delta = struct.unpack(">II", stts[8 + 8 * i:16 + 8 * i])
        for _ in range(count):
            samples.append((start, start + delta))
            start += delta
    return tracks, track_id(trak), samples, round(duration * 1000 / timescale)


def relayout(data, *, moov_first, free_after_moov=None, co64=False):
    """The file ffmpeg wrote with its index first or last, `free_after_moov` bytes of free
    box after it, and the chunk offsets 64-bit where `co64`; the media bytes as they were,
    every chunk offset following them."""
    top = parse(data, 0, len(data), {b"moov", b"trak", b"mdia", b"minf", b"stbl"})
    moov = [b for b in top if b[0] == b"moov"][0]
    tables = []
    for trak in (t[1] for t in moov[1] if t[0] == b"trak"):
        stbl = child(trak, b"mdia", b"minf", b"stbl")
        tables.append((stbl, *chunk_offsets(stbl)))
    rest = [b for b in top if b[0] not in (b"moov", b"free", b"skip")]
    moov_size = len(serialize([moov])) + sum(4 * len(offsets) for _, wide, offsets in tables if co64 and not wide)
    index = [moov] + ([[b"free", bytes(free_after_moov - 8)]] if free_after_moov else [])
    placed = rest[:1] + index + rest[1:] if moov_first else rest + index
    at, moved = 0, {}
    for b in placed:
        if b is not moov and b[0] != b"free":
            moved[b[2]] = (b[3], at - b[2])
        at += moov_size if b is moov else len(serialize([b]))
    for stbl, wide, offsets in tables:
        shifted = [o + next(d for s, (n, d) in moved.items() if s <= o < s + n) for o in offsets]
        wide = wide or co64
        for b in stbl:
            if b[0] in (b"stco", b"co64"):
                b[0] = b"co64" if wide else b"stco"
                b[1] = b[1][:8] + struct.pack(f">{len(shifted)}{'Q' if wide else 'I'}", *shifted)
    out = serialize(placed)
    assert len(serialize([moov])) == moov_size
    return out


def ffprobe_chapters(path):
    result = subprocess.run(["ffprobe", "-v", "error", "-show_chapters", "-of", "json", path],
                            capture_output=True, check=True, text=True)
    return [(round(float(c["start_time"]) * 1000), round(float(c["end_time"]) * 1000), c.get("tags", {}).get("title"))
            for c in json.loads(result.stdout)["chapters"]]


class SetMp4Test(ToolCase):
    def make(self, name, *, video=False, duration=3):
        path = self.path(name)
        args = ["-f", "lavfi", "-i", f"sine=sample_rate=8000:duration={duration}"]
        if video:
            args += ["-f", "lavfi", "-i", f"testsrc=size=64x48:rate=10:duration={duration}",
                     "-map", "0:a", "-map", "1:v", "-c:v", "mpeg4"]
        ffmpeg(*args, "-c:a", "aac", "-b:a", "16k", path)
        return path

    def listing(self, millis, name="list.txt"):
        path = self.path(name)
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(f"00:{ms // 60000:02}:{ms // 1000 % 60:02}.{ms % 1000:03} Chapter {i}\n"
                         for i, ms in enumerate(millis))
        return path

    def set(self, *args):
        result = run("--verbose", "set", *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return own_stderr(result.stderr)

    def assert_chapters(self, path, millis):
        """A whole layout, and the chapters read back by the tool, ffprobe and the
        chapter track's own samples, each lasting to the next start or the movie's end."""
        data = read(path)
        self.assertEqual(layout_faults(data), [])
        listed = run("list", "--json", path)
        self.assertEqual([(round(c["start"] * 1000), c["title"]) for c in json.loads(listed.stdout)[0]["chapters"]],
                         [(ms, f"Chapter {i}") for i, ms in enumerate(millis)])
        tracks, chapters_id, samples, end = chapter_track(data)
        self.assertEqual(samples, list(zip(millis, millis[1:] + [end])))
        # libavformat ends the last chapter at the track's media length, which an
        # empty edit before the first chapter leaves short of the movie's end.
        probed = [c[:2] for c in ffprobe_chapters(path)]
        whole = None if millis[0] == 0 else -1
        self.assertEqual(probed[:whole], samples[:whole])
        self.assertEqual(probed[-1][0], samples[-1][0])
        return tracks, chapters_id

    def test_the_chapter_track_as_players_look_for_it(self):
        # Named by the first audio and the first video track; in a .mov, QuickTime's
        # handlers: a media handler's counted name, and a data handler inside minf.
        for name, video, millis in [("book.m4b", False, [0, 1234, 2500]), ("film.mp4", True, [500, 1234, 2500]),
                                    ("film.mov", True, [0, 1500]), ("clip.mov", False, [250, 2000])]:
            with self.subTest(name):
                target = self.make(name, video=video)
                self.assertIn("set in place", self.set(target, self.listing(millis)))
                tracks, chapters_id = self.assert_chapters(target, millis)
                media = [t for t in tracks if handler(t) in (b"soun", b"vide")]
                self.assertEqual(len(media), 2 if video else 1)
                for trak in media:
                    self.assertEqual(child(trak, b"tref", b"chap"), struct.pack(">I", chapters_id))
                trak = [t for t in tracks if track_id(t) == chapters_id][0]
                hdlr = child(trak, b"mdia", b"hdlr")
                minf_hdlr = child(trak, b"mdia", b"minf", b"hdlr")
                if name.endswith(".mov"):
                    self.assertEqual(hdlr[4:12], b"mhlr" + b"text")
                    self.assertEqual(hdlr[24:], b"\x08Chapters")
                    self.assertEqual(minf_hdlr[4:12], b"dhlr" + b"alis")
                    self.assertEqual(minf_hdlr[24], len(minf_hdlr) - 25)
                else:
                    self.assertEqual(hdlr[4:12], b"\0\0\0\0" + b"text")
                    self.assertEqual(hdlr[24:], b"Chapters\0")
                    self.assertIsNone(minf_hdlr)
                self.assert_other_readers(target, chapters_id, len(media))

    def assert_other_readers(self, target, chapters_id, media_tracks):
        """ffprobe reads the handler's name whole, mediainfo's menu is for every media
        track, and exiftool reads the chapter list track on each."""
        streams = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", target],
                                            capture_output=True, check=True, text=True).stdout)["streams"]
        self.assertEqual([s["tags"].get("handler_name") for s in streams if s["id"] == hex(chapters_id)], ["Chapters"])
        if shutil.which("mediainfo"):
            info = json.loads(subprocess.run(["mediainfo", "--Output=JSON", target], capture_output=True,
                                             check=True, text=True).stdout)
            menus = [t for t in info["media"]["track"] if t["@type"] == "Menu" and "ID" in t]
            self.assertEqual([m["extra"]["Menu_For"] for m in menus], [",".join(map(str, range(1, media_tracks + 1)))])
        if shutil.which("exiftool"):
            lines = subprocess.run(["exiftool", "-a", "-s", "-G1", "-HandlerDescription", "-ChapterListTrackID",
                                    target], capture_output=True, check=True, text=True).stdout.splitlines()
            # "[Track3]  HandlerDescription  : Chapters"
            tags = [tuple(part.strip() for part in line.lstrip("[").replace("]", ":", 1).split(":", 2))
                    for line in lines]
            self.assertEqual([v for _, k, v in tags if k == "ChapterListTrackID"], [str(chapters_id)] * media_tracks)
            # The media handler's name first, whole, then a .mov's data handler's.
            self.assertEqual([v for g, k, v in tags if g == f"Track{chapters_id}" and k == "HandlerDescription"][0],
                             "Chapters")

    def test_what_the_nero_box_leaves_out_is_said_in_one_line(self):
        source = self.make("many.m4b", duration=40)
        for count, out in [(255, False), (256, False), (300, True)]:
            with self.subTest(count=count, out=out):
                target = self.path(f"{count}.m4b")
                shutil.copyfile(source, target)
                result = run("set", *(["--out", self.path("out.m4b")] if out else []), target,
                             self.listing([i * 125 for i in range(count)]))
                self.assertEqual(result.returncode, 0, result.stderr)
                written = self.path("out.m4b") if out else target
                said = f"chapters: {written}: the Nero chpl box holds the first 255 of {count} chapters " \
                       "(the QuickTime chapter track holds all)\n"
                self.assertEqual(own_stderr(result.stderr), said if count > 255 else "")
                data = read(written)
                self.assertEqual(child(parse(data, 0, len(data), TREE), b"moov", b"udta", b"chpl")[8], min(count, 255))
                self.assertEqual(len(chapter_track(data)[2]), count)

    def test_a_free_box_takes_the_new_index_whole_or_with_8_bytes_to_spare(self):
        # The new index is written into a free box while the old one is still the
        # one read: a box of its size, or one 8 bytes larger or more (a free box at
        # the index's end takes the rest). 1 to 7 bytes over is no room: before the
        # media the copy takes the file; after it, the index is appended instead.
        base = self.make("base.m4b")
        millis = [0, 1000, 2000]
        listing = self.listing(millis)
        probe = self.path("probe.m4b")
        with open(probe, "wb") as f:
            f.write(relayout(read(base), moov_first=True, free_after_moov=8))
        needed = int(re.search(r"holds the new index of (\d+) bytes", self.set(probe, listing)).group(1))
        for moov_first in (False, True):
            for spare in (0, 1, 7, 8):
                with self.subTest(moov_first=moov_first, spare=spare):
                    target = self.path(f"room-{moov_first}-{spare}.m4b")
                    with open(target, "wb") as f:
                        f.write(relayout(read(base), moov_first=moov_first, free_after_moov=needed + spare))
                    before_bytes = read(target)
                    self.assertEqual(layout_faults(before_bytes), [])
                    free = [b for b in parse(before_bytes, 0, len(before_bytes), set()) if b[0] == b"free"][0]
                    before = frames(target)
                    said = self.set(target, listing)
                    data = read(target)
                    top = parse(data, 0, len(data), set())
                    if spare in (0, 8):
                        # In the free box, the file grown by the chapter mdat only.
                        self.assertIn("set in place", said)
                        self.assertEqual([b[2:] for b in top if b[0] == b"moov"], [free[2:]])
                        self.assertEqual(top[-1][0], b"mdat")
                        self.assertEqual(len(data), len(before_bytes) + top[-1][3])
                    elif moov_first:
                        self.assertIn(f"copied (no free box before the media holds the new index of {needed} bytes)", said)
                        self.assertIn("copied with a new index", said)
                    else:
                        # Appended after the chapter mdat, with room for the next index.
                        self.assertIn("set in place", said)
                        self.assertEqual([b[0] for b in top[-2:]], [b"mdat", b"moov"])
                        self.assertEqual(top[-1][3], needed + 4096)
                        self.assertEqual(len(data), len(before_bytes) + top[-2][3] + top[-1][3])
                    self.assert_chapters(target, millis)
                    self.assertEqual(frames(target), before)

        # In place, and in the copy that moves the media, which every co64 offset follows.
        base = self.make("base.mp4", video=True)
        millis = [0, 1500]
        for moov_first, how in [(False, "set in place"), (True, "copied with a new index")]:
            with self.subTest(moov_first=moov_first):
                target = self.path(f"wide-{moov_first}.mp4")
                with open(target, "wb") as f:
                    f.write(relayout(read(base), moov_first=moov_first, co64=True))
                before = read(target)
                media_chunks = self.media_chunks(before)
                self.assertEqual(sum(1 for wide in media_chunks.values() if wide[0]), 2)
                self.assertIn(how, self.set(target, self.listing(millis)))
                self.assert_chapters(target, millis)
                self.assertEqual(self.media_chunks(read(target)), media_chunks)
                self.assertEqual(frames(target), frames(base))

    def test_a_subt_chapter_track_is_replaced_as_strip_removes_it(self):
        # ISO's subtitle handler on the chapter track ffmpeg wrote: chapter text to
        # libavformat, so set replaces it and strip removes it, by one rule.
        source = self.path("subt.m4b")
        ffmpeg("-f", "lavfi", "-i", "sine=sample_rate=8000:duration=3",
               "-i", self.write_ffmeta("old.txt", [("1/1000", 0, b"Old 0"), ("1/1000", 1000, b"Old 1")]),
               "-map", "0", "-map_chapters", "1", "-c:a", "aac", "-b:a", "16k", source)
        data = bytearray(read(source))
        moov = [b for b in parse(data, 0, len(data), TREE) if b[0] == b"moov"][0]
        mdia = [m for t in moov[1] if t[0] == b"trak" for m in t[1] if m[0] == b"mdia"
                if child(m[1], b"hdlr")[8:12] == b"text"][0]
        hdlr = [b for b in mdia[1] if b[0] == b"hdlr"][0]
        data[hdlr[2] + 16:hdlr[2] + 20] = b"subt"
        with open(source, "wb") as f:
            f.write(data)
        self.assertEqual([c["title"] for c in self.chapters_of(source)], ["Old 0", "Old 1"])
        for command in ("set", "strip"):
            with self.subTest(command):
                target = self.path(f"{command}.m4b")
                shutil.copyfile(source, target)
                if command == "set":
                    self.assertIn("set in place", self.set(target, self.listing([0, 1500])))
                    tracks, _ = self.assert_chapters(target, [0, 1500])
                else:
                    result = run("--verbose", "strip", "--in-place", target)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("edited in place and checked", result.stderr)
                    self.assert_no_chapters(target)
                    data = read(target)
                    tracks = [t[1] for t in child(parse(data, 0, len(data), TREE), b"moov") if t[0] == b"trak"]
                self.assertEqual([handler(t) for t in tracks if handler(t) == b"subt"], [])
                self.assertEqual(frames(target), frames(source))

    @staticmethod
    def media_chunks(data):
        """{track ID: (64-bit offsets, the bytes of each chunk)} of the audio and video tracks."""
        moov = child(parse(data, 0, len(data), TREE), b"moov")
        out = {}
        for trak in (t[1] for t in moov if t[0] == b"trak" and handler(t[1]) in (b"soun", b"vide")):
            stbl = child(trak, b"mdia", b"minf", b"stbl")
            out[track_id(trak)] = (chunk_offsets(stbl)[0], [data[o:o + n] for o, n in chunks(stbl)])
        return out


if __name__ == "__main__":
    main()
