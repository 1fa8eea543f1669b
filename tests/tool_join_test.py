#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""chapters join: the parts' packets in order in one file, a chapter at each part's
start, the first part's tags and cover, and the refusals."""
import json
import os
import subprocess

from tool_split_test import cover_hashes, mutagen_tags, packets, pcm, probe, tags_of
from tool_support import ToolCase, ffmpeg, main, read, run

MUTAGEN_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"

# Seconds per part: unequal, so that a start taken from the wrong part shows.
LENGTHS = [2, 3, 1]
TAGGED = ["The Storm", "Landfall", None]          # the parts' title tags
FILES = ["01 - The Storm", "02. Landfall", "3_The Harbour"]
NAMED = ["The Storm", "Landfall", "The Harbour"]  # the file names, cleaned

# kind: (extension, ffmpeg codec arguments, the stream whose packets are compared)
KINDS = {
    "aac": ("m4a", ["-c:a", "aac", "-b:a", "48k"], "a:0"),
    "mp3": ("mp3", ["-c:a", "libmp3lame", "-b:a", "48k"], "a:0"),
    "flac": ("flac", ["-c:a", "flac"], "a:0"),
    "opus": ("opus", ["-c:a", "libopus", "-b:a", "32k"], "a:0"),
    "mkv": ("mkv", ["-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "libvorbis"], "v:0"),
}


def chapter_list(path):
    found = probe("-show_chapters", path)["chapters"]
    return [(float(c["start_time"]), c.get("tags", {}).get("title")) for c in found]


def mutagen_chapters(path):
    """The chapter starts mutagen reads: ID3 CHAP frames, or MP4's Nero chapters."""
    script = ("import sys, json, mutagen\n"
              "f = mutagen.File(sys.argv[1])\n"
              "if hasattr(f, 'chapters') and f.chapters is not None:\n"
              "    print(json.dumps([c.start for c in f.chapters]))\n"
              "else:\n"
              "    print(json.dumps(sorted(v.start_time / 1000 for k, v in f.tags.items()"
              " if k.startswith('CHAP'))))\n")
    out = subprocess.run([MUTAGEN_PYTHON, "-c", script, path], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def flac_frame_numbers(path):
    """The number in each FLAC frame's header, read at the packet's place in the file."""
    data = read(path)
    numbers = []
    for found in probe("-show_entries", "packet=pos", "-show_packets", path)["packets"]:
        at = int(found["pos"]) + 4
        ones = next(i for i in range(8) if not data[at] & (0x80 >> i))
        number = data[at] & (0xFF >> (ones + 1)) if ones else data[at]
        for byte in data[at + 1:at + max(ones, 1)]:
            number = (number << 6) | (byte & 0x3F)
        numbers.append(number)
    return numbers


class JoinTest(ToolCase):
    def make_parts(self, kind, folder="parts", cover_on=None, per_part=None):
        extension, codec, _ = KINDS[kind]
        os.makedirs(self.path(folder), exist_ok=True)
        paths = []
        for i, seconds in enumerate(LENGTHS):
            path = self.path(folder, f"{FILES[i]}.{extension}")
            sources = ["-f", "lavfi", "-i", f"sine=frequency={300 + 200 * i}:duration={seconds}"]
            maps = ["-map", "0:a"]
            if kind == "mkv":
                sources = ["-f", "lavfi", "-i", f"testsrc=size=96x64:rate=10:duration={seconds}"] + sources
                maps = ["-map", "0:v", "-map", "1:a"]
            tags = ["-metadata", "album=The Voyage", "-metadata", f"track={i + 1}", "-metadata", "artist=A. Writer"]
            if TAGGED[i] is not None:
                tags += ["-metadata", f"title={TAGGED[i]}"]
            if i == cover_on:
                cover = self.path(f"cover{i}.png")
                ffmpeg("-f", "lavfi", "-i", "color=c=red:size=32x32", "-frames:v", "1", cover)
                sources += ["-i", cover]
                maps += ["-map", "1:v", "-c:v", "png", "-disposition:v", "attached_pic"]
            ffmpeg(*sources, *maps, *codec, *tags, *(per_part or {}).get(i, []), path)
            paths.append(path)
        return paths

    def join(self, out, *args):
        result = run("join", "--out", out, *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return out

    def assert_packets_in_order(self, out, parts, streams, exact=True):
        if exact:
            expected = [p[0] for part in parts for p in packets(part, streams)]
            self.assertEqual([p[0] for p in packets(out, streams)], expected)
        else:  # FLAC frames are renumbered: the samples are the parts' own
            self.assertEqual(pcm(out), b"".join(pcm(part) for part in parts))

    def assert_starts(self, out, parts, starts):
        """Each chapter at the end of the parts before it, its own priming (at most a
        packet of encoder delay, which plays in the joined file) past it."""
        durations = [float(probe("-show_entries", "format=duration", p)["format"]["duration"]) for p in parts]
        running = [sum(durations[:k]) for k in range(len(parts))]
        self.assertEqual(len(starts), len(parts))
        for k, (start, expected) in enumerate(zip(starts, running)):
            self.assertGreaterEqual(start, expected - 0.0015, f"chapter {k}")
            self.assertLessEqual(start, expected + 0.07 * k + 0.0015, f"chapter {k}")

    def test_joins(self):
        # (kind, output extension, --chapters, a cover on part 0, per-part ffmpeg arguments)
        cases = [
            ("aac", "m4b", "titles", False, {}),
            ("aac", "m4b", "names", False, {}),
            ("mp3", "mp3", "titles", True, {0: ["-id3v2_version", "4"], 1: ["-id3v2_version", "3"]}),
            ("flac", "flac", "titles", False, {}),
            ("opus", "opus", "titles", False, {}),
            ("mkv", "mkv", "names", False, {}),
        ]
        for kind, extension, mode, cover, per_part in cases:
            with self.subTest(kind=kind, mode=mode):
                folder = f"{kind}-{mode}"
                parts = self.make_parts(kind, folder, cover_on=0 if cover else None, per_part=per_part)
                out = self.join(self.path(f"{folder}.{extension}"), "--chapters", mode, *parts)
                self.assert_packets_in_order(out, parts, KINDS[kind][2], exact=kind != "flac")
                found = chapter_list(out)
                titles = [t for _, t in found]
                expected = NAMED if mode == "names" else [t or n for t, n in zip(TAGGED, NAMED)]
                self.assertEqual(titles, expected)
                self.assert_starts(out, parts, [s for s, _ in found])
                listed = self.chapters_of(out)
                self.assertEqual([c["title"] for c in listed], expected)
                if extension in ("mp3", "m4b"):
                    self.assertEqual([round(s, 3) for s in mutagen_chapters(out)],
                                     [round(s, 3) for s, _ in found])
                if extension == "mkv":
                    xml = subprocess.run(["mkvextract", out, "chapters", "-"], capture_output=True,
                                         text=True, check=True).stdout
                    for title in expected:
                        self.assertIn(f"<ChapterString>{title}</ChapterString>", xml)
                # The first part's tags; the book's title is its album; no track number.
                tags = tags_of(out)
                self.assertEqual(tags.get("title"), "The Voyage")
                self.assertEqual(tags.get("artist"), "A. Writer")
                self.assertNotIn("track", tags)
                if cover:
                    self.assertEqual(cover_hashes(out), cover_hashes(parts[0]))
                if extension == "mp3":
                    self.assertEqual(read(out).count(b"ID3"), 1, "one ID3v2 tag")
                    self.assertIn("TALB", mutagen_tags(out))
                if kind == "flac":
                    numbers = flac_frame_numbers(out)
                    self.assertEqual(numbers, list(range(len(numbers))))
                    decoded = subprocess.run(["flac", "-t", "-s", out], capture_output=True, text=True)
                    self.assertEqual(decoded.returncode, 0, decoded.stderr)

    def test_keep_and_a_folder(self):
        # Part 1 keeps its own two chapters, shifted; the others get one each.
        parts = self.make_parts("aac", "The Voyage Folder")
        with_chapters = self.path("with chapters.m4a")
        meta = self.write_ffmeta("two.txt", [("1/1000", 0, b"Ashore"), ("1/1000", 1500, b"Inland")])
        ffmpeg("-i", parts[1], "-i", meta, "-map", "0", "-map_chapters", "1", "-c", "copy", with_chapters)
        os.replace(with_chapters, parts[1])
        out = self.join(self.path("kept.m4b"), "--chapters", "keep", *parts)
        found = chapter_list(out)
        self.assertEqual([t for _, t in found], ["The Storm", "Ashore", "Inland", "The Harbour"])
        self.assertAlmostEqual(found[2][0] - found[1][0], 1.5, delta=0.03)
        # A folder: its parts in natural order, hidden and non-media files skipped.
        folder = self.path("The Voyage Folder")
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("not a part\n")
        os.rename(os.path.join(folder, os.path.basename(parts[2])), os.path.join(folder, "10 The Harbour.m4a"))
        os.rename(os.path.join(folder, os.path.basename(parts[1])), os.path.join(folder, "2 Landfall.m4a"))
        with open(os.path.join(folder, ".hidden.m4a"), "wb") as f:
            f.write(read(parts[0]))
        out = self.join(self.path("folder.m4b"), folder)
        self.assertEqual([t for _, t in chapter_list(out)], ["The Storm", "Landfall", "The Harbour"])

    def test_refusals(self):
        aac = self.make_parts("aac", "aac")
        mp3 = self.make_parts("mp3", "mp3")
        odd = self.path("odd")
        os.makedirs(odd)

        def variant(name, *args, source="sine=duration=1"):
            path = os.path.join(odd, name)
            ffmpeg("-f", "lavfi", "-i", source, *args, path)
            return path

        rate = variant("48k.m4a", "-ar", "48000", "-c:a", "aac")
        mono = variant("mono.m4a", "-ac", "1", "-c:a", "aac")
        stereo = variant("stereo.m4a", "-ac", "2", "-c:a", "aac")
        he = variant("he.m4a", "-c:a", "aac", "-profile:a", "aac_main")
        small = variant("small.mkv", "-c:v", "libx264", source="testsrc=size=96x64:duration=1")
        large = variant("large.mkv", "-c:v", "libx264", source="testsrc=size=128x64:duration=1")
        broken = os.path.join(odd, "broken.m4a")
        with open(broken, "wb") as f:
            f.write(b"\0\0\0\x20ftypM4A nothing more")
        out = self.path("out.m4b")
        cases = [
            ([aac[0], aac[1], rate], "part 3 (48k.m4a): audio 0 is 48000 Hz, part 1 is 44100 Hz"),
            ([mono, stereo], "part 2 (stereo.m4a): audio 0 is stereo, part 1 is mono"),
            ([aac[0], he], "part 2 (he.m4a): audio 0 has another aac configuration than part 1's"),
            ([small, large], "part 2 (large.mkv): video 0 is 128x64, part 1 is 96x64"),
            ([aac[0], broken], "broken.m4a: cannot open"),
            (mp3, "a .m4b file cannot hold mp3; join into .mp3, .mp4, .mka"),
            ([aac[0], out], "is also part 2 (out.m4b)"),
        ]
        for inputs, message in cases:
            with self.subTest(message=message):
                if inputs[-1] == out:  # even with -f, OUT among the parts is never written
                    with open(out, "wb") as f:
                        f.write(read(aac[1]))
                target = self.path("out.mkv") if inputs[0].endswith(".mkv") else out
                result = run("join", "-f", "--out", target, *inputs)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                if inputs[-1] == out:
                    self.assertEqual(read(out), read(aac[1]))
                    os.remove(out)
                self.assertFalse(os.path.exists(out))
                self.assertFalse(os.path.exists(self.path("out.mkv")))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [])
        # Without -f an existing OUT stays.
        with open(out, "wb") as f:
            f.write(b"keep me")
        result = run("join", "--out", out, *aac)
        self.assertEqual(result.returncode, 1)
        self.assertIn("exists", result.stderr)
        self.assertEqual(read(out), b"keep me")

    def test_split_then_join_gives_the_source_back(self):
        source = self.path("book.m4b")
        meta = self.write_ffmeta("chapters.txt", [("1/1000", 0, b"Opening"), ("1/1000", 2000, b"Middle"),
                                                  ("1/1000", 4500, b"End")])
        ffmpeg("-f", "lavfi", "-i", "sine=duration=6", "-i", meta, "-map", "0", "-map_chapters", "1",
               "-c:a", "aac", "-b:a", "48k", source)
        split = run("split", "--out-dir", self.path("pieces"), source)
        self.assertEqual(split.returncode, 0, split.stderr)
        pieces = sorted(os.path.join(self.path("pieces", "book"), n)
                        for n in os.listdir(self.path("pieces", "book")))
        out = self.join(self.path("again.m4b"), "--chapters", "titles", *pieces)
        self.assertEqual([p[0] for p in packets(out, "a:0")], [p[0] for p in packets(source, "a:0")])
        joined, original = chapter_list(out), chapter_list(source)
        self.assertEqual([t for _, t in joined], [t for _, t in original])
        for (start, _), (expected, _) in zip(joined, original):
            self.assertAlmostEqual(start, expected, delta=1024 / 44100 + 0.001)


if __name__ == "__main__":
    main()
