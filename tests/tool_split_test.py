#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""chapters split: one piece per chapter, every packet in exactly one piece, the
pieces named and tagged from the chapters, the cover in each, and the refusals."""
import json
import os
import signal
import subprocess

from tool_support import TOOL, ToolCase, ffmpeg, main, run

# Debian's mutagen belongs to its own interpreter, which may not be this one.
MUTAGEN_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"

# Three chapters: a title with a slash, one with a colon and an emoji, none.
TITLES = ["One/Two", "Time: 3 \N{PARTY POPPER}", None]
NAMES = ["01 One_Two", "02 Time_ 3 \N{PARTY POPPER}", "03 Chapter 03"]
SHOWN = ["One/Two", "Time: 3 \N{PARTY POPPER}", "Chapter 03"]
STARTS = [0.0, 2.0, 4.0]


def probe(*args):
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", *args], capture_output=True,
                         text=True, check=True).stdout
    return json.loads(out)


def packets(path, streams):
    """(data hash, keyframe, pts seconds) of every packet of STREAMS, in order."""
    found = probe("-select_streams", streams, "-show_packets", "-show_data_hash", "MD5",
                  "-show_entries", "packet=data_hash,flags,pts_time", path)
    return [(p["data_hash"], "K" in p["flags"], float(p.get("pts_time", "nan")))
            for p in found.get("packets", [])]


def pcm(path):
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-"],
                          capture_output=True, check=True).stdout


def priming(path):
    """(pts, samples to skip) of the first audio packet: the encoder delay a decoder drops."""
    found = probe("-select_streams", "a", "-show_packets", "-read_intervals", "%+#1",
                  "-show_entries", "packet=pts:side_data=skip_samples", path)
    found = [p for p in found.get("packets", found.get("packets_and_frames", []))
             if p.get("type", "packet") == "packet"][0]
    skips = [d.get("skip_samples", 0) for d in found.get("side_data_list", [])]
    return found["pts"], (skips or [0])[0]


def tags_of(path):
    """Container and stream tags together, keys in lower case (Ogg keeps them with the stream)."""
    found = probe("-show_entries", "format_tags:stream_tags:stream=disposition", path)
    tags = {}
    for stream in found.get("streams", []):
        if not stream.get("disposition", {}).get("attached_pic"):
            tags.update({k.lower(): v for k, v in stream.get("tags", {}).items()})
    tags.update({k.lower(): v for k, v in found.get("format", {}).get("tags", {}).items()})
    return tags


def cover_hashes(path):
    found = probe("-show_streams", path)
    covers = [s["index"] for s in found["streams"] if s.get("disposition", {}).get("attached_pic")]
    return [packets(path, str(index))[0][0] for index in covers]


def mutagen_tags(path):
    script = ("import sys, json, mutagen\n"
              "f = mutagen.File(sys.argv[1])\n"
              "print(json.dumps({k: [str(x) for x in (v if isinstance(v, list) else [v])]"
              " for k, v in f.tags.items()}))\n")
    out = subprocess.run([MUTAGEN_PYTHON, "-c", script, path], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def metaflac(path, *args):
    return subprocess.run(["metaflac", *args, path], capture_output=True, text=True,
                          check=True).stdout.splitlines()


def vorbis_chapters(titles, starts):
    args = []
    for i, (title, start) in enumerate(zip(titles, starts)):
        args += ["-metadata", f"CHAPTER{i:03}={int(start // 3600):02}:{int(start // 60 % 60):02}:{start % 60:06.3f}"]
        if title is not None:
            args += ["-metadata", f"CHAPTER{i:03}NAME={title}"]
    return args


class SplitTest(ToolCase):
    def meta(self, titles=TITLES, starts=STARTS):
        lines = [";FFMETADATA1", "title=Book"]
        for title, start in zip(titles, starts):
            lines += ["[CHAPTER]", "TIMEBASE=1/1000", f"START={int(start * 1000)}", f"END={int(start * 1000)}"]
            if title is not None:
                lines.append("title=" + title.replace("\\", "\\\\").replace("=", "\\=").replace(";", "\\;"))
        path = self.path("meta.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def make(self, kind, folder=""):
        """A 6-second fixture of KIND with the three chapters, book.KIND in FOLDER; its name."""
        tone = ["-f", "lavfi", "-i", "sine=f=440:d=6"]
        cover = ["-f", "lavfi", "-i", "color=red:s=32x32:d=1"]
        os.makedirs(self.path(folder), exist_ok=True)
        out = self.path(folder, "book." + kind)
        if kind == "m4b":
            ffmpeg(*tone, *cover, "-i", self.meta(), "-map", "0:a", "-map", "1:v", "-frames:v", "1",
                   "-c:a", "aac", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
                   "-map_metadata", "2", "-map_chapters", "2", out)
        elif kind == "mp3":
            ffmpeg(*tone, *cover, "-i", self.meta(), "-map", "0:a", "-map", "1:v", "-frames:v", "1",
                   "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
                   "-map_metadata", "2", "-map_chapters", "2", "-id3v2_version", "3", out)
        elif kind == "mkv":
            # A keyframe every 0.7 s: the cuts fall at 2.1 s and 4.2 s.
            ffmpeg(*tone, "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=6", "-i", self.meta(),
                   "-map", "0:a", "-map", "1:v", "-c:a", "libvorbis", "-c:v", "libx264", "-g", "7",
                   "-map_metadata", "2", "-map_chapters", "2", out)
        elif kind in ("flac", "ogg"):
            codec = "flac" if kind == "flac" else "libvorbis"
            ffmpeg(*tone, "-c:a", codec, "-metadata", "title=Book", *vorbis_chapters(TITLES, STARTS), out)
        elif kind == "opus":
            ffmpeg(*tone, "-i", self.meta(), "-map", "0:a", "-c:a", "libopus",
                   "-map_metadata", "1", "-map_chapters", "1", out)
        return out

    def split(self, source, *options):
        result = run("split", *options, source)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_every_kind(self):
        # kind: (streams whose packets are compared, cover, the track tags as ffprobe reads them)
        table = {
            "m4b": ("a", True, lambda k: {"track": f"{k}/3"}),
            "mp3": ("a", True, lambda k: {"track": f"{k}/3"}),
            "mkv": ("a", False, lambda k: {"track": str(k), "total_parts": "3"}),
            "flac": ("a", False, lambda k: {"track": str(k), "tracktotal": "3"}),
            "ogg": ("a", False, lambda k: {"track": str(k), "tracktotal": "3"}),
            "opus": ("a", False, lambda k: {"track": str(k), "tracktotal": "3"}),
        }
        for kind, (streams, cover, track) in table.items():
            with self.subTest(kind=kind):
                source = self.make(kind, kind)
                result = self.split(source)
                folder = self.path(kind, "book")
                names = [n + "." + kind for n in NAMES]
                self.assertEqual(sorted(os.listdir(folder)), names)
                pieces = [os.path.join(folder, n) for n in names]
                # Each piece is named on standard output once it is in place.
                self.assertEqual(result.stdout.splitlines(), pieces)
                for s in ([streams, "V"] if kind == "mkv" else [streams]):
                    whole = [p[0] for p in packets(source, s)]
                    laid = [p[0] for piece in pieces for p in packets(piece, s)]
                    if kind == "flac":
                        # Renumbered frame headers: the same frames, and the same
                        # samples from them, piece after piece.
                        self.assertEqual(len(laid), len(whole))
                        self.assertEqual(b"".join(map(pcm, pieces)), pcm(source))
                    else:
                        self.assertEqual(laid, whole, f"stream {s}")
                source_cover = cover_hashes(source) if cover else []
                for k, piece in enumerate(pieces, 1):
                    tags = tags_of(piece)
                    self.assertEqual(tags.get("title"), SHOWN[k - 1])
                    self.assertEqual(tags.get("album"), "Book")
                    for key, value in track(k).items():
                        self.assertEqual(tags.get(key), value, f"{piece}: {key}")
                    self.assertEqual(probe("-show_chapters", piece)["chapters"], [])
                    self.assertEqual(cover_hashes(piece), source_cover)
                    if k > 1:  # later pieces are timed from 0, from the cut's keyframe where there is video
                        self.assertEqual(packets(piece, "V" if kind == "mkv" else "a")[0][2], 0.0)
                        # Nothing skipped but, in MP3, the decoder's own delay
                        # that FFmpeg drops after an Info header.
                        self.assertEqual(priming(piece)[1], 529 if kind == "mp3" else 0)
                    else:  # the source's encoder delay: an edit list, a pre-skip, LAME's field
                        self.assertEqual(priming(piece), priming(source))
                    self.check_other_reader(kind, piece, k)
                if kind == "flac":
                    # Frames renumbered under valid CRCs: flac's own test
                    # checks both, and the sample counts add up.
                    subprocess.run(["flac", "-s", "-t", *pieces], check=True, capture_output=True)
                    counts = [int(metaflac(p, "--show-total-samples")[0]) for p in pieces]
                    self.assertEqual(sum(counts), int(metaflac(source, "--show-total-samples")[0]))
                    self.assertEqual({metaflac(p, "--show-md5sum")[0] for p in pieces}, {"0" * 32})

    def check_other_reader(self, kind, piece, k):
        """The title and track number as mutagen or metaflac read them."""
        if kind == "flac":
            # Comment names are read in any letter case.
            comments = metaflac(piece, "--show-tag=TITLE", "--show-tag=TRACKNUMBER", "--show-tag=TRACKTOTAL")
            self.assertEqual([c.split("=", 1)[0].upper() + "=" + c.split("=", 1)[1] for c in comments],
                             [f"TITLE={SHOWN[k - 1]}", f"TRACKNUMBER={k}", "TRACKTOTAL=3"])
        elif kind == "m4b":
            tags = mutagen_tags(piece)
            self.assertEqual(tags["\N{COPYRIGHT SIGN}nam"], [SHOWN[k - 1]])
            self.assertEqual(tags["trkn"], [str((k, 3))])
        elif kind == "mp3":
            tags = mutagen_tags(piece)
            self.assertEqual(tags["TIT2"], [SHOWN[k - 1]])
            self.assertEqual(tags["TRCK"], [f"{k}/3"])
            self.assertFalse([key for key in tags if key.startswith(("CHAP", "CTOC"))])
        elif kind in ("ogg", "opus"):
            tags = {key.lower(): value for key, value in mutagen_tags(piece).items()}
            self.assertEqual(tags["title"], [SHOWN[k - 1]])
            self.assertEqual(tags["tracknumber"], [str(k)])
            self.assertEqual(tags["tracktotal"], ["3"])

    def test_video_cuts_land_on_keyframes(self):
        source = self.make("mkv")
        self.split(source)
        video = packets(source, "V")
        done = 0
        for k, name in enumerate(NAMES):
            piece = packets(self.path("book", name + ".mkv"), "V")
            self.assertTrue(piece[0][1], f"piece {k} starts on a keyframe")
            if k > 0:
                # The first keyframe at or after the chapter's start, and none before it.
                first = video[done]
                self.assertTrue(first[1])
                self.assertGreaterEqual(first[2], STARTS[k])
                between = [p for p in video[:done] if p[1] and p[2] >= STARTS[k]]
                self.assertEqual(between, [])
                self.assertEqual(piece[0][2], 0.0)
            done += len(piece)
        self.assertEqual(done, len(video))

    def test_refusals(self):
        plain = self.path("plain.m4a")
        ffmpeg("-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac", plain)
        # FLAC's 4608-sample frames start at 0.94 s and 1.04 s: none in [1.00, 1.01).
        short = self.path("short.flac")
        ffmpeg("-f", "lavfi", "-i", "sine=d=3", "-c:a", "flac",
               *vorbis_chapters(["a", "b", "c", "d"], [0, 1.0, 1.01, 2.0]), short)
        # One keyframe, at the start.
        sparse = self.path("sparse.mkv")
        ffmpeg("-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=6", "-i", self.meta(), "-map", "0",
               "-c:v", "libx264", "-g", "100", "-map_chapters", "1", sparse)
        cases = [
            ("no chapters", [plain], 1, "plain.m4a: no chapters; nothing to split"),
            ("short chapter", [short], 1, "short.flac: chapter 1 holds no packet"),
            ("no keyframe", [sparse], 1, "sparse.mkv: no keyframe in chapter 1"),
            ("names collide", ["--name", "{stem}.{ext}", sparse], 1, "would be written for both"),
            ("unknown field", ["--name", "{x}", sparse], 2, "unknown field {x}"),
            ("climbs out", ["--name", "../{n}", sparse], 2, "may not climb out"),
        ]
        for what, operands, status, message in cases:
            with self.subTest(what):
                result = run("split", *operands)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                for folder in ("plain", "short", "sparse"):
                    self.assertFalse(os.path.exists(self.path(folder)) and os.listdir(self.path(folder)),
                                     f"{folder} holds pieces")

    def test_existing_pieces(self):
        source = self.make("opus")
        os.mkdir(self.path("book"))
        # The last piece: the run is refused before the first is written.
        existing = self.path("book", NAMES[2] + ".opus")
        with open(existing, "wb") as f:
            f.write(b"mine")
        result = run("split", source)
        self.assertEqual(result.returncode, 1)
        self.assertIn("exists; not overwritten (use --force)", result.stderr)
        self.assertEqual(os.listdir(self.path("book")), [NAMES[2] + ".opus"])
        # -n keeps it and writes the others; -f replaces it.
        result = run("split", "-n", source)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(os.listdir(self.path("book"))), 3)
        with open(existing, "rb") as f:
            self.assertEqual(f.read(), b"mine")
        result = run("split", "-f", source)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(tags_of(existing).get("title"), SHOWN[2])

    def test_name_template_and_out_dir(self):
        source = self.make("opus")
        result = run("split", "--out-dir", self.path("out"), "--name", "{stem} - {n} of {N}.{ext}", source)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.path("out", "book"))),
                         [f"book - 0{k} of 3.opus" for k in (1, 2, 3)])

    def test_a_walk_passes_over_pieces(self):
        # The pieces beside their input have no chapters: a second walk takes
        # them for no failure, and splits only the book again.
        source = self.make("opus", "library")
        for _ in range(2):
            result = run("split", "-r", "-f", self.path("library"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(len(result.stdout.splitlines()), 3)
        self.assertEqual(sorted(os.listdir(self.path("library"))), ["book", os.path.basename(source)])

    def test_ctrl_c_leaves_only_whole_pieces(self):
        # Forty chapters of PCM: long enough that pieces are still being
        # written when the first one is announced.
        big = self.path("big.mkv")
        starts = [i * 5.0 for i in range(40)]
        ffmpeg("-f", "lavfi", "-i", "aevalsrc=sin(440*t)|0:s=48000:d=200", "-i",
               self.meta([f"c{i}" for i in range(40)], starts), "-map", "0",
               "-map_chapters", "1", "-c:a", "pcm_s16le", big)
        process = subprocess.Popen([TOOL, "split", "-j", "1", big], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        first = process.stdout.readline()
        process.send_signal(signal.SIGINT)
        rest, errors = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 128 + signal.SIGINT, (errors, rest.count("\n")))
        self.assertTrue(first, errors)
        announced = [first.rstrip("\n")] + rest.splitlines()
        left = sorted(os.path.join(self.path("big"), n) for n in os.listdir(self.path("big")))
        # No temporary folder, no partial piece: only the pieces announced.
        self.assertEqual(left, sorted(announced))
        self.assertLess(len(left), 40)
        for piece in left:
            duration = float(probe("-show_entries", "format=duration", piece)["format"]["duration"])
            self.assertAlmostEqual(duration, 5.0, delta=0.05)


if __name__ == "__main__":
    main()
