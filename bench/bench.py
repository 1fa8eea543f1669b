#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: stripping and listing chapters with libchapters against the
tools people use today (ffmpeg, ffprobe, mediainfo, mkvpropedit), with cp as
the floor no copy can beat.

It makes its own inputs: a long AAC audiobook with a hundred chapters, as .m4b
with a cover, as .m4b without one and as .mka with the cover attached; a 720p
H.264 + AAC video with ten chapters, as .mp4 with its index at the end, as .mp4
with its index first and as .mkv; each at 1x, 4x and 16x; and five hundred
small audiobooks for listing many files; and a 230 Mbit/s Matroska video, on
which an in-place edit must cost what it costs on the typical one. Every
contender runs once per round, in an order that rotates from round to round;
ratios are taken pair by pair within one round, then their median is shown.
"""
import argparse
import datetime
import os
import platform
import re
import shutil
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args],
                   check=True)


def mkvmerge(*args):
    # mkvmerge exits with 1 when it only warns.
    if subprocess.run(["mkvmerge", "-q", *args]).returncode not in (0, 1):
        raise RuntimeError(f"mkvmerge {' '.join(args)} failed")


def write_chapters(path, count, duration_s):
    with open(path, "w") as f:
        f.write(";FFMETADATA1\ntitle=Benchmark input\n")
        step = duration_s * 1000 // count
        for i in range(count):
            f.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={i * step}\nEND={(i + 1) * step}\n"
                    f"title=Chapter {i + 1}\n")


def make_inputs(work, sizes, many):
    """Short encodes, then copied many times over: the inputs cost seconds to make.
    Returns {(kind, size): path} and the list of small audiobooks."""
    os.makedirs(work, exist_ok=True)
    book_base, video_base = os.path.join(work, "book-base.m4a"), os.path.join(work, "video-base.mp4")
    cover = os.path.join(work, "cover.jpg")
    book_piece_s, book_loops = 150, 15     # 37.5 minutes at 1x, 10 hours at 16x
    video_piece_s, video_loops = 10, 10    # about 57 MB at 1x, 0.9 GB at 16x
    if not os.path.exists(book_base):
        ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d={book_piece_s}:c=pink:r=44100:a=0.05",
               "-ac", "1", "-c:a", "aac", "-b:a", "64k", book_base)
    if not os.path.exists(cover):
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=600x600", "-frames:v", "1", cover)
    if not os.path.exists(video_base):
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30,noise=alls=20:allf=t",
               "-f", "lavfi", "-i", f"sine=duration={video_piece_s}", "-t", str(video_piece_s),
               "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "5M", "-maxrate", "5M",
               "-bufsize", "2M", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
               video_base)

    def made(name, make):
        """`name` in the work folder, made by `make(path)` unless it is there."""
        path = os.path.join(work, name)
        if not os.path.exists(path):
            partial = os.path.join(work, "partial-" + name)
            make(partial)
            os.replace(partial, path)
        return path

    def looped(path, base, loops, chapters, duration_s, *streams):
        meta = path + ".ffmeta"
        write_chapters(meta, chapters, duration_s * loops)
        ffmpeg("-stream_loop", str(loops - 1), "-i", base, "-i", meta, *streams,
               "-map_chapters", "1", "-map_metadata", "1", "-c", "copy", path)
        os.remove(meta)

    inputs = {}
    for size in sizes:
        book = made(f"book-{size}x.m4b", lambda p: looped(
            p, book_base, book_loops * size, 100, book_piece_s, "-i", cover,
            "-map", "0:a", "-map", "2:v", "-disposition:v:0", "attached_pic"))
        # The same audio and chapters without the cover, and in Matroska with
        # the cover attached as mkvmerge does it.
        nocover = made(f"book-nocover-{size}x.m4b",
                       lambda p: ffmpeg("-i", book, "-map", "0:a", "-c", "copy", p))
        mka = made(f"book-{size}x.mka", lambda p: mkvmerge(
            "-o", p, "--attachment-mime-type", "image/jpeg", "--attachment-name", "cover.jpg",
            "--attach-file", cover, nocover))
        video = made(f"video-{size}x.mp4", lambda p: looped(
            p, video_base, video_loops * size, 10, video_piece_s, "-map", "0:v", "-map", "0:a"))
        first = made(f"video-first-{size}x.mp4", lambda p: ffmpeg(
            "-i", video, "-map", "0:v", "-map", "0:a", "-c", "copy", "-movflags", "+faststart", p))
        mkv = made(f"video-{size}x.mkv", lambda p: mkvmerge("-o", p, video))
        inputs.update({("book", size): book, ("book-nocover", size): nocover,
                       ("book-mka", size): mka, ("video", size): video,
                       ("video-first", size): first, ("video-mkv", size): mkv})

    small = made("book-small.m4b", lambda p: looped(
        p, book_base, 1, 10, book_piece_s, "-i", cover,
        "-map", "0:a", "-map", "2:v", "-disposition:v:0", "attached_pic"))
    folder = os.path.join(work, "many")
    os.makedirs(folder, exist_ok=True)
    books = [os.path.join(folder, f"book-{i:03d}.m4b") for i in range(many)]
    for path in books:
        if not os.path.exists(path):
            shutil.copyfile(small, path)
    return inputs, books


def index_first(path):
    """True when an MP4 file's index (moov) comes before its media data (mdat)."""
    with open(path, "rb") as f:
        while True:
            header = f.read(8)
            if len(header) < 8:
                return False
            size, kind = struct.unpack(">I4s", header)
            if kind == b"moov":
                return True
            if kind == b"mdat":
                return False
            if size == 1:
                size = struct.unpack(">Q", f.read(8))[0] - 8
            elif size == 0:
                return False
            f.seek(size - 8, os.SEEK_CUR)


def packet_count(path):
    """Packets of every stream, as the container's index states them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=nb_frames",
                          "-of", "csv=p=0", path], capture_output=True, text=True,
                         check=True).stdout
    return sum(int(line) for line in out.split() if line.strip().isdigit())


def chapter_count(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "chapter=id",
                          "-of", "csv=p=0", path], capture_output=True, text=True,
                         check=True).stdout
    return len(out.split())


def spawn(command):
    """Wall seconds, peak resident MB and processor seconds (user and system)
    of one run of one program."""
    start = time.perf_counter()
    pid = os.posix_spawnp(command[0], command, os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(command)} failed")
    return wall, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


class Job:
    """One contender on one input: programs run one after the other (a
    program per file for tools with no batch form), timed together.

    `scratch` is a copy of `scratch_from` made untimed before each run, for
    the tools that change a file in place; `output` and `scratch` are removed
    after it. `stripped` names the file that must have no chapters after a run.
    """

    def __init__(self, commands, output=None, scratch=None, scratch_from=None, stripped=None):
        self.commands = commands if isinstance(commands[0], list) else [commands]
        self.output, self.scratch, self.scratch_from = output, scratch, scratch_from
        self.stripped = stripped

    def prepare(self):
        if self.scratch:
            shutil.copyfile(self.scratch_from, self.scratch)
            os.sync()

    def run(self):
        wall, peak, cpu = 0.0, 0.0, 0.0
        for command in self.commands:
            seconds, megabytes, processor = spawn(command)
            wall, peak, cpu = wall + seconds, max(peak, megabytes), cpu + processor
        return wall, peak, cpu

    def check(self):
        if self.stripped and chapter_count(self.stripped) != 0:
            raise RuntimeError(f"{' '.join(self.commands[0])} left chapters in {self.stripped}")

    def cleanup(self):
        # Each run starts with no dirty pages of the one before it.
        for path in (self.output, self.scratch):
            if path and os.path.exists(path):
                os.remove(path)
        os.sync()


def run_rounds(jobs, runs, warm=True):
    """Every job once per round, in a rotating order; returns per-round figures.
    The untimed first run of each job reads its input into the page cache and
    checks that the job did its work."""
    names = list(jobs)
    if warm:
        for name in names:
            job = jobs[name]
            job.prepare()
            job.run()
            job.check()
            job.cleanup()
    rounds = []
    for r in range(runs):
        figures = {}
        for k in range(len(names)):
            name = names[(r + k) % len(names)]
            jobs[name].prepare()
            figures[name] = jobs[name].run()
            jobs[name].cleanup()
        rounds.append(figures)
    return rounds


class Figures:
    """Medians and median pairwise ratios over the rounds of one group."""

    def __init__(self, rounds):
        self.rounds = rounds

    def __contains__(self, name):
        return name in self.rounds[0]

    def time(self, name):
        return statistics.median(r[name][0] for r in self.rounds)

    def peak(self, name):
        return statistics.median(r[name][1] for r in self.rounds)

    def ratio(self, a, b, field=0):
        """Of wall time; of processor time with field=2."""
        return statistics.median(r[a][field] / r[b][field] for r in self.rounds)


def strip_jobs(tool, host, work, label, path, peers):
    """Jobs stripping `path` with each contender in `peers`; names are 'label / contender'."""
    extension = os.path.splitext(path)[1]
    jobs = {}

    def file_name(*words):
        return re.sub(r"[^A-Za-z0-9]+", "-", " ".join(words)) + extension

    def out(contender):
        return os.path.join(work, file_name("out", label, contender))

    scratch = os.path.join(work, file_name("scratch", label))
    makers = {
        "chapters strip": lambda o: Job([tool, "strip", path, o], output=o, stripped=o),
        "library host": lambda o: Job([host, path, o], output=o, stripped=o),
        "ffmpeg": lambda o: Job(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path,
                                 "-map", "0", "-dn", "-map_chapters", "-1", "-c", "copy", o],
                                output=o, stripped=o),
        "cp": lambda o: Job(["cp", path, o], output=o),
        # As durable as the tool's write: the copy and its folder synced.
        "cp + sync": lambda o: Job(["sh", "-c", 'cp -- "$1" "$2" && sync -- "$2" "${2%/*}"',
                                    "sh", path, o], output=o),
        "mkvpropedit": lambda o: Job(["mkvpropedit", "-q", scratch, "--chapters", ""],
                                     scratch=scratch, scratch_from=path, stripped=scratch),
        "in place": lambda o: Job([tool, "strip", "--in-place", scratch], scratch=scratch,
                                  scratch_from=path, stripped=scratch),
        "chapters list": lambda o: Job([tool, "list", path]),
        "ffprobe": lambda o: Job(["ffprobe", "-v", "error", "-show_chapters", path]),
    }
    for contender in peers:
        jobs[f"{label} / {contender}"] = makers[contender](out(contender))
    return jobs


INPUTS = [
    # kind, label, contenders
    ("book", "m4b, cover", ["chapters strip", "library host", "ffmpeg", "cp", "cp + sync", "in place",
                            "chapters list", "ffprobe"]),
    ("book-nocover", "m4b, no cover", ["chapters strip", "library host", "ffmpeg", "cp"]),
    ("book-mka", "mka, cover", ["chapters strip", "library host", "ffmpeg", "cp", "cp + sync",
                                "mkvpropedit"]),
    ("video", "mp4", ["chapters strip", "library host", "ffmpeg", "cp", "cp + sync", "chapters list",
                      "ffprobe"]),
    ("video-first", "mp4, index first", ["chapters strip", "library host", "ffmpeg", "cp"]),
    ("video-mkv", "mkv", ["chapters strip", "library host", "ffmpeg", "cp", "cp + sync", "mkvpropedit",
                          "in place", "chapters list", "ffprobe"]),
]
GROUP_OF = {"book": "audiobook", "book-nocover": "audiobook", "book-mka": "audiobook",
            "video": "video", "video-first": "video", "video-mkv": "video"}


def versions():
    def first_line(command):
        try:
            out = subprocess.run(command, capture_output=True, text=True).stdout
        except OSError:
            return "?"
        return next((l.strip() for l in out.splitlines() if l.strip()), "?")
    ffmpeg_version = first_line(["ffmpeg", "-version"]).split(" Copyright")[0]
    mkvpropedit_version = first_line(["mkvpropedit", "--version"]).split(" (")[0]
    out = subprocess.run(["mediainfo", "--version"], capture_output=True, text=True).stdout
    mediainfo_version = next((l for l in out.splitlines() if "MediaInfoLib" in l), "mediainfo")
    return f"{ffmpeg_version}, {mkvpropedit_version}, {mediainfo_version.replace(' - ', ' ')}"


def library_state():
    """The commit the library was built from, and whether its sources differ from it."""
    def git(*args):
        result = subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True)
        return result.stdout.strip() if result.returncode == 0 else ""
    commit = git("log", "-1", "--format=%h %s")
    if not commit:
        return "library built from a tree outside git"
    changed = git("status", "--porcelain", "--", "source", "tools")
    return f"library and tool at commit {commit}" + (
        "; with uncommitted changes in source/ or tools/" if changed else "")


def load():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def podcast_inputs(work):
    """A 10-hour 64 kbit/s MP3 podcast with 100 chapters (ID3v2.4 CHAP and CTOC
    frames, about 290 MB) and a 10-hour Opus audiobook with 100 chapters: a
    six-minute encode repeated, then the chapters added without re-encoding."""
    piece_s, loops, hours = 360, 100, 10
    meta = os.path.join(work, "podcast.ffmeta")
    write_chapters(meta, 100, piece_s * loops)
    made = {}
    for kind, codec in (("mp3", ["-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0"]),
                        ("opus", ["-c:a", "libopus", "-b:a", "32k"])):
        path = os.path.join(work, f"podcast-{hours}h.{kind}")
        if not os.path.exists(path):
            piece = os.path.join(work, f"podcast-piece.{kind}")
            ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d={piece_s}:c=pink:r=44100:a=0.05", "-ac", "1", *codec, piece)
            ffmpeg("-stream_loop", str(loops - 1), "-i", piece, "-i", meta, "-map", "0:a", "-map_chapters", "1",
                   "-c", "copy", path)
            os.remove(piece)
        made[kind] = path
    return made


def tag_jobs(tool, work, path, peers):
    """In place against `chapters list` of the same file, and the tag editors in `peers`."""
    extension = os.path.splitext(path)[1]
    scratch = lambda who: os.path.join(work, f"scratch-{who}{extension}")
    jobs = {"in place": Job([tool, "strip", "--in-place", scratch("inplace")], scratch=scratch("inplace"),
                            scratch_from=path, stripped=scratch("inplace")),
            "chapters list": Job([tool, "list", path])}
    if "mid3v2" in peers:
        jobs["mid3v2"] = Job(["mid3v2", "--delete-frames=CHAP,CTOC", scratch("mid3v2")], scratch=scratch("mid3v2"),
                             scratch_from=path, stripped=scratch("mid3v2"))
    return jobs


def tag_section(tool, work, runs):
    """The MP3 and Opus rows: report lines and goals."""
    inputs = podcast_inputs(work)
    lines = ["", "## Tags edited in place (10-hour MP3 podcast and Opus audiobook, 100 chapters)", "",
             "`chapters strip --in-place` and `mid3v2 --delete-frames=CHAP,CTOC` on a fresh copy of "
             "the input each round (the copy is not timed).", "",
             "| input | MB | in place s | chapters list s | mid3v2 s | in place / list | in place / mid3v2 |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    goals = []
    for kind, peers in (("mp3", ["mid3v2"]), ("opus", [])):
        path = inputs[kind]
        print(f"{kind} 10 h: {runs} rounds ...", flush=True)
        f = Figures(run_rounds(tag_jobs(tool, work, path, peers), runs))
        cell = lambda name: f"{f.time(name):.3f}" if name in f else "-"
        ratio = lambda a, b: f"{f.ratio(a, b):.2f}" if a in f and b in f else "-"
        lines.append(f"| {kind} 10 h | {os.path.getsize(path) / 1e6:.0f} | {cell('in place')} "
                     f"| {cell('chapters list')} | {cell('mid3v2')} | {ratio('in place', 'chapters list')} "
                     f"| {ratio('in place', 'mid3v2')} |")
        value = f.ratio("in place", "chapters list")
        goals.append((f"{kind}: in place at most 1.5x `chapters list` of the 10-hour file ({value:.2f})", value <= 1.5))
        if "mid3v2" in f:
            value = f.ratio("in place", "mid3v2")
            goals.append((f"{kind}: in place at most 2x mid3v2 --delete-frames=CHAP,CTOC ({value:.2f})", value <= 2.0))
    return lines, goals


def ogm_list(path, count, duration_s):
    """`count` chapters evenly over `duration_s`, as the OGM list mkvpropedit and `chapters set` read."""
    with open(path, "w") as f:
        for i in range(count):
            ms = round(i * duration_s * 1000 / count)
            f.write(f"CHAPTER{i + 1:02d}={ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d}."
                    f"{ms % 1000:03d}\nCHAPTER{i + 1:02d}NAME=Chapter {i + 1}\n")
    return path


def set_section(tool, work, runs):
    """`chapters set` of 100 chapters: in place on the 0.9 GB Matroska video
    against mkvpropedit, in place on the 10-hour M4B against listing it, and
    the index-rewriting copy of the 0.9 GB index-first MP4 against cp + sync."""
    inputs, _ = make_inputs(work, [16], 0)
    lines = ["", "## Setting 100 chapters (`chapters set FILE LIST`, 16x inputs)", "",
             "Each round on a fresh copy of the input (the copy is not timed). The index-first "
             "MP4 has no room after its index, so `set` writes a copy with the index rewritten "
             "and the media bytes copied as they are, synced and renamed into place.", "",
             "| input | MB | set s | peer | peer s | set / peer | goal |", "|---|---:|---:|---|---:|---:|---:|"]
    goals = []
    cases = [("mkv", inputs[("video-mkv", 16)], 1600, "mkvpropedit", 2.0),
             ("m4b", inputs[("book", 16)], 36000, "chapters list", 1.5),
             ("mp4, index first", inputs[("video-first", 16)], 1600, "cp + sync", 1.3)]
    for label, path, duration_s, peer, goal in cases:
        extension = os.path.splitext(path)[1]
        chapters = ogm_list(os.path.join(work, f"set-{extension[1:]}.txt"), 100, duration_s)
        scratch = lambda who: os.path.join(work, f"scratch-set-{who}{extension}")
        jobs = {"set": Job([tool, "set", "--format", "ogm", scratch("set"), chapters], scratch=scratch("set"),
                           scratch_from=path)}
        if peer == "mkvpropedit":
            jobs[peer] = Job(["mkvpropedit", "-q", scratch("peer"), "--chapters", chapters], scratch=scratch("peer"),
                             scratch_from=path)
        elif peer == "chapters list":
            jobs[peer] = Job([tool, "list", path])
        else:
            out = os.path.join(work, "out-set-cp" + extension)
            jobs[peer] = Job(["sh", "-c", 'cp -- "$1" "$2" && sync -- "$2" "${2%/*}"', "sh", path, out], output=out)
        print(f"set {label}: {runs} rounds ...", flush=True)
        f = Figures(run_rounds(jobs, runs))
        value = f.ratio("set", peer)
        lines.append(f"| {label} | {os.path.getsize(path) / 1e6:.0f} | {f.time('set'):.3f} | {peer} "
                     f"| {f.time(peer):.3f} | {value:.2f} | {goal} |")
        goals.append((f"set, {label}: at most {goal}x {peer} ({value:.2f})", value <= goal))
    return lines, goals


def high_bitrate_input(work):
    """A 20-second, 230 Mbit/s MPEG-4 video with AAC and 10 chapters in Matroska
    (about 580 MB): two seconds of noisy frames encoded at the finest quantiser,
    then looped."""
    path = os.path.join(work, "video-high-bitrate.mkv")
    if os.path.exists(path):
        return path
    piece, meta, partial = (os.path.join(work, n) for n in ("high-bitrate-piece.mkv", "high-bitrate.ffmeta",
                                                             "partial-video-high-bitrate.mkv"))
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=2,noise=alls=60:allf=t",
           "-f", "lavfi", "-i", "sine=duration=2", "-c:v", "mpeg4", "-q:v", "1", "-c:a", "aac", piece)
    write_chapters(meta, 10, 20)
    ffmpeg("-stream_loop", "9", "-i", piece, "-i", meta, "-map", "0", "-map_chapters", "1",
           "-map_metadata", "1", "-c", "copy", partial)
    os.remove(piece)
    os.remove(meta)
    os.replace(partial, path)
    return path


def bitrate_section(tool, work, runs):
    """Strip and set in place against mkvpropedit on the typical 1x Matroska
    video and on a high-bitrate one: the check after an edit reads headers and
    a bounded start of the media, so its cost must not grow with the bitrate."""
    inputs, _ = make_inputs(work, [1], 0)
    cases = [("mkv video, 5 Mbit/s", inputs[("video-mkv", 1)], 100),
             ("mkv video, 230 Mbit/s", high_bitrate_input(work), 20)]
    lines = ["", "## In place by bitrate (Matroska, strip and set of 100 chapters)", "",
             "`chapters strip --in-place` and `chapters set` against mkvpropedit, each on a fresh copy of "
             "the input each round (the copy is not timed).", "",
             "| input | MB | edit | chapters s | mkvpropedit s | chapters / mkvpropedit | goal |",
             "|---|---:|---|---:|---:|---:|---:|"]
    goals = []
    for label, path, duration_s in cases:
        chapters = ogm_list(os.path.join(work, "bitrate-list.txt"), 100, duration_s)
        scratch = lambda who: os.path.join(work, f"scratch-bitrate-{who}.mkv")
        edits = {"strip": ([tool, "strip", "--in-place", scratch("tool")], ["--chapters", ""]),
                 "set": ([tool, "set", "--format", "ogm", scratch("tool"), chapters], ["--chapters", chapters])}
        for edit, (command, peer) in edits.items():
            stripped = edit == "strip"
            jobs = {"chapters": Job(command, scratch=scratch("tool"), scratch_from=path,
                                    stripped=scratch("tool") if stripped else None),
                    "mkvpropedit": Job(["mkvpropedit", "-q", scratch("peer"), *peer], scratch=scratch("peer"),
                                       scratch_from=path, stripped=scratch("peer") if stripped else None)}
            print(f"{edit} in place, {label}: {runs} rounds ...", flush=True)
            f = Figures(run_rounds(jobs, runs))
            value = f.ratio("chapters", "mkvpropedit")
            lines.append(f"| {label} | {os.path.getsize(path) / 1e6:.0f} | {edit} | {f.time('chapters'):.3f} "
                         f"| {f.time('mkvpropedit'):.3f} | {value:.2f} | 1.3 |")
            goals.append((f"{edit} in place, {label}: at most 1.3x mkvpropedit ({value:.2f})", value <= 1.3))
    return lines, goals


class FolderJob(Job):
    """A job whose output is a folder of pieces, removed after each run."""

    def __init__(self, commands, folder, pieces):
        super().__init__(commands)
        self.folder, self.pieces = folder, pieces

    def prepare(self):
        os.makedirs(self.folder, exist_ok=True)

    def check(self):
        made = len(os.listdir(self.folder))
        if made != self.pieces:
            raise RuntimeError(f"{' '.join(self.commands[0])} made {made} pieces, not {self.pieces}")

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.sync()


def split_section(tool, work, runs):
    """`chapters split`: the 10-hour M4B of 100 chapters against a loop of
    ffmpeg -ss S -to E -c copy and against cp + sync, the Matroska video
    against mkvmerge --split chapters:all, a 10-hour MP3 against mp3splt
    with the tool's CUE sheet, and the M4B's peak memory at 100 and 1000
    chapters."""
    inputs, _ = make_inputs(work, [16], 0)
    book, mkv = inputs[("book", 16)], inputs[("video-mkv", 16)]
    book_s, mkv_s = 36000, 1600

    def made(name, make):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            make(path + ".partial" + os.path.splitext(name)[1])
            os.replace(path + ".partial" + os.path.splitext(name)[1], path)
        return path

    def rechaptered(path, count, duration_s):
        def make(p):
            meta = p + ".ffmeta"
            write_chapters(meta, count, duration_s)
            # The audio and the cover; the chapter text track is made anew.
            ffmpeg("-i", path, "-i", meta, "-map", "0:a", "-map", "0:v", "-map_chapters", "1", "-c", "copy", p)
            os.remove(meta)
        return make

    book1000 = made("book-1000-16x.m4b", rechaptered(book, 1000, book_s))
    # 150 s encoded once, then looped: ten hours of MP3 with 100 ID3 chapters.
    mp3_base = made("book-base.mp3", lambda p: ffmpeg(
        "-i", os.path.join(work, "book-base.m4a"), "-c:a", "libmp3lame", "-b:a", "64k", p))

    def looped_mp3(p):
        meta = p + ".ffmeta"
        write_chapters(meta, 100, book_s)
        ffmpeg("-stream_loop", str(book_s // 150 - 1), "-i", mp3_base, "-i", meta, "-map", "0:a",
               "-map_chapters", "1", "-map_metadata", "1", "-c", "copy", p)
        os.remove(meta)
    mp3 = made("book-16x.mp3", looped_mp3)
    mp3_cue = os.path.join(work, "book-16x.cue")
    with open(mp3_cue, "w") as f:
        f.write(subprocess.run([tool, "list", "--format", "cue", mp3], capture_output=True, text=True,
                               check=True).stdout)
    lines = ["", "## Splitting by chapter (`chapters split FILE`, 16x inputs)", "",
             "Each piece is synced and renamed into place; the peers' pieces are not synced, "
             "except in cp + sync. The ffmpeg loop runs `ffmpeg -ss S -to E -i IN -map 0 -c copy` "
             "once per chapter (input seeking, its faster form), with the audio and the cover. mp3splt takes the tool's CUE sheet "
             "of the file, written untimed.", "",
             "| input | MB | pieces | split s | split MB peak | peer | peer s | split / peer | goal |",
             "|---|---:|---:|---:|---:|---|---:|---:|---:|"]
    goals = []
    out = lambda who: os.path.join(work, "split-" + who)

    def ffmpeg_loop(path, count, duration_s, folder):
        step = duration_s / count
        return [["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", f"{i * step:.3f}", "-to",
                 f"{(i + 1) * step:.3f}", "-i", path, "-map", "0:a", "-map", "0:v?", "-c", "copy",
                 os.path.join(folder, f"{i + 1:03d}{os.path.splitext(path)[1]}")] for i in range(count)]

    cases = [
        ("m4b, 10 h, 100 chapters", book, 100, "ffmpeg loop",
         lambda folder: ffmpeg_loop(book, 100, book_s, folder), 0.2),
        ("m4b, 10 h, 100 chapters", book, 100, "cp + sync",
         lambda folder: ["sh", "-c", 'cp -- "$1" "$2/x.m4b" && sync -- "$2/x.m4b" "$2"', "sh", book, folder], 1.3),
        ("mkv video, 27 min, 10 chapters", mkv, 10, "mkvmerge",
         lambda folder: ["mkvmerge", "-q", "-o", os.path.join(folder, "piece.mkv"), "--split", "chapters:all", mkv],
         1.0),
        ("mp3, 10 h, 100 chapters", mp3, 100, "mp3splt",
         lambda folder: ["mp3splt", "-q", "-c", mp3_cue, "-d", folder, mp3], 1.0),
    ]
    split_peaks = {}
    for label, path, pieces, peer, command, goal in cases:
        program = {"ffmpeg loop": "ffmpeg", "cp + sync": "cp"}.get(peer, peer)
        if shutil.which(program) is None:
            lines.append(f"| {label} | | | | | {peer} | not installed | | {goal} |")
            continue
        jobs = {"split": FolderJob([tool, "split", "--out-dir", out("split"), path], out("split"), 1),
                peer: FolderJob(command(out("peer")), out("peer"), 1 if peer == "cp + sync" else pieces)}
        jobs["split"].check = lambda: None  # the pieces are below the stem's folder
        print(f"split {label} against {peer}: {runs} rounds ...", flush=True)
        f = Figures(run_rounds(jobs, runs))
        value = f.ratio("split", peer)
        split_peaks[path] = f.peak("split")
        lines.append(f"| {label} | {os.path.getsize(path) / 1e6:.0f} | {pieces} | {f.time('split'):.3f} "
                     f"| {f.peak('split'):.0f} | {peer} | {f.time(peer):.3f} | {value:.2f} | {goal} |")
        goals.append((f"split, {label}: at most {goal}x {peer} ({value:.2f})", value <= goal))
    print(f"split with 1000 chapters: {runs} rounds ...", flush=True)
    f = Figures(run_rounds({"split": FolderJob([tool, "split", "--out-dir", out("split"), book1000],
                                               out("split"), 1)}, runs, warm=False))
    growth = f.peak("split") / split_peaks.get(book, f.peak("split"))
    lines += ["", f"Peak memory of the M4B's split: {split_peaks.get(book, 0):.0f} MB with 100 chapters, "
              f"{f.peak('split'):.0f} MB with 1000 ({f.time('split'):.3f} s)."]
    goals.append((f"split memory flat from 100 to 1000 chapters: at most 1.2x ({growth:.2f})", growth <= 1.2))
    return lines, goals


def join_section(tool, work, runs):
    """`chapters join`: 40 M4A parts of 15 minutes against the ffmpeg concat
    demuxer with an ffmetadata file of a chapter per part (the recipe users
    write), 40 MP3 parts against mp3wrap, 4 Matroska parts against mkvmerge
    with +, each also against cp + sync of the parts, and the peak memory of
    the M4A join of the same 10 hours in 10 and in 40 parts."""
    inputs, _ = make_inputs(work, [16], 0)
    mkv = inputs[("video-mkv", 16)]

    def made(name, make):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            make(path + ".partial" + os.path.splitext(name)[1])
            os.replace(path + ".partial" + os.path.splitext(name)[1], path)
        return path

    # 150 s encoded once, looped to 15 minutes (and to an hour); the parts are copies of it.
    base = os.path.join(work, "book-base.m4a")
    m4a = made("part-15min.m4a", lambda p: ffmpeg("-stream_loop", "5", "-i", base, "-map", "0:a", "-c", "copy", p))
    m4a_hour = made("part-60min.m4a", lambda p: ffmpeg("-stream_loop", "23", "-i", base, "-map", "0:a", "-c", "copy", p))
    mp3_base = made("book-base.mp3", lambda p: ffmpeg("-i", base, "-c:a", "libmp3lame", "-b:a", "64k", p))
    mp3 = made("part-15min.mp3", lambda p: ffmpeg("-stream_loop", "5", "-i", mp3_base, "-c", "copy", p))

    def parts_of(path, count):
        folder = os.path.join(work, f"join-parts-{os.path.basename(path)}-{count}")
        os.makedirs(folder, exist_ok=True)
        paths = [os.path.join(folder, f"{i + 1:02d} Part {i + 1}{os.path.splitext(path)[1]}") for i in range(count)]
        for part in paths:
            if not os.path.exists(part):
                shutil.copyfile(path, part)
        return paths

    m4a_parts, m4a_ten, mp3_parts, mkv_parts = parts_of(m4a, 40), parts_of(m4a_hour, 10), parts_of(mp3, 40), parts_of(mkv, 4)
    concat_list, concat_meta = os.path.join(work, "join-concat.txt"), os.path.join(work, "join-concat.ffmeta")
    with open(concat_list, "w") as f:
        f.write("".join(f"file '{p}'\n" for p in m4a_parts))
    write_chapters(concat_meta, 40, 40 * 900)
    out = lambda name: os.path.join(work, "out-join-" + name)
    cat_sync = lambda parts, name: ["sh", "-c", 'out="$1"; shift; cat -- "$@" > "$out" && sync -- "$out" "${out%/*}"',
                                    "sh", out(name), *parts]
    lines = ["", "## Joining parts (`chapters join --out OUT FILE...`)", "",
             "The joined file is synced and renamed into place; the peers' are not synced, except in "
             "cp + sync (`cat` of the parts, then `sync`). The ffmpeg recipe is the concat demuxer "
             "with an ffmetadata file of a chapter per part, `-c copy`.", "",
             "| parts | MB | join s | join MB peak | peer | peer s | join / peer | goal |",
             "|---|---:|---:|---:|---|---:|---:|---:|"]
    goals = []
    cases = [
        ("40 m4a of 15 min", m4a_parts, "m4b", "ffmpeg concat",
         ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", concat_list, "-i",
          concat_meta, "-map", "0:a", "-map_metadata", "1", "-map_chapters", "1", "-c", "copy", out("ffmpeg.m4b")],
         "ffmpeg.m4b", 0.5),
        ("40 m4a of 15 min", m4a_parts, "m4b", "cp + sync", cat_sync(m4a_parts, "cat.m4a"), "cat.m4a", 1.3),
        ("40 mp3 of 15 min", mp3_parts, "mp3", "mp3wrap", ["mp3wrap", out("mp3wrap.mp3"), *mp3_parts],
         "mp3wrap_MP3WRAP.mp3", 1.0),
        ("40 mp3 of 15 min", mp3_parts, "mp3", "cp + sync", cat_sync(mp3_parts, "cat.mp3"), "cat.mp3", 1.3),
        ("4 mkv video of 27 min", mkv_parts, "mkv", "mkvmerge",
         ["mkvmerge", "-q", "-o", out("mkvmerge.mkv"), mkv_parts[0], *[a for p in mkv_parts[1:] for a in ("+", p)]],
         "mkvmerge.mkv", 1.0),
        ("4 mkv video of 27 min", mkv_parts, "mkv", "cp + sync", cat_sync(mkv_parts, "cat.mkv"), "cat.mkv", 1.3),
    ]
    peaks = {}
    for label, parts, extension, peer, command, peer_out, goal in cases:
        program = {"ffmpeg concat": "ffmpeg", "cp + sync": "cat"}.get(peer, peer)
        megabytes = sum(os.path.getsize(p) for p in parts) / 1e6
        if shutil.which(program) is None:
            lines.append(f"| {label} | {megabytes:.0f} | | | {peer} | not installed | | {goal} |")
            continue
        joined = out("chapters." + extension)
        jobs = {"join": Job([tool, "join", "-f", "--out", joined, *parts], output=joined),
                peer: Job(command, output=out(peer_out))}
        print(f"join {label} against {peer}: {runs} rounds ...", flush=True)
        f = Figures(run_rounds(jobs, runs))
        value = f.ratio("join", peer)
        peaks[label] = f.peak("join")
        lines.append(f"| {label} | {megabytes:.0f} | {f.time('join'):.3f} | {f.peak('join'):.0f} | {peer} "
                     f"| {f.time(peer):.3f} | {value:.2f} | {goal} |")
        goals.append((f"join, {label}: at most {goal}x {peer} ({value:.2f})", value <= goal))
    # The same ten hours in 10 parts: the output's index grows with its length, not with the parts.
    print(f"join of 10 parts of an hour: {runs} rounds ...", flush=True)
    joined = out("chapters-10.m4b")
    f = Figures(run_rounds({"join": Job([tool, "join", "-f", "--out", joined, *m4a_ten], output=joined)}, runs))
    forty = peaks.get("40 m4a of 15 min", f.peak("join"))
    growth = forty / f.peak("join")
    lines += ["", f"Peak memory of the M4A join of 10 hours: {f.peak('join'):.0f} MB in 10 parts of an hour "
              f"({f.time('join'):.3f} s), {forty:.0f} MB in 40 of 15 minutes."]
    goals.append((f"join memory flat from 10 to 40 parts: at most 1.2x ({growth:.2f})", growth <= 1.2))
    return lines, goals


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the chapters program")
    parser.add_argument("--host", required=True, help="the strip_host program")
    parser.add_argument("--runs", type=int, default=5, help="rounds per input (default 5)")
    parser.add_argument("--sizes", default="1,4,16", help="input sizes (default 1,4,16)")
    parser.add_argument("--many", type=int, default=500,
                        help="small audiobooks listed at once (default 500; 0 skips)")
    parser.add_argument("--many-runs", type=int, default=3,
                        help="rounds for listing many files (default 3)")
    parser.add_argument("--work", default=os.path.join(HERE, "work"),
                        help="where inputs and outputs go (default bench/work)")
    parser.add_argument("--report", default=os.path.join(HERE, "results", "latest.md"))
    parser.add_argument("--tags-only", action="store_true",
                        help="only the MP3 and Opus in-place rows (no other inputs)")
    parser.add_argument("--set-only", action="store_true",
                        help="only the rows of `chapters set` (the 16x inputs)")
    parser.add_argument("--split-only", action="store_true",
                        help="only the rows of `chapters split` (the 16x inputs)")
    parser.add_argument("--join-only", action="store_true",
                        help="only the rows of `chapters join`")
    parser.add_argument("--bitrate-only", action="store_true",
                        help="only the in-place rows by bitrate (the 1x Matroska and a high-bitrate one)")
    return parser.parse_args()


def measure(args, sizes):
    """Makes the inputs and times every contender on them; the figures, by name."""
    print("making inputs ...", flush=True)
    inputs, books = make_inputs(args.work, sizes, args.many)
    load_before, state = load(), library_state()
    started = time.monotonic()

    # One group of rounds per size and input family, every contender of the
    # family in each round, so that ratios between inputs (a cover against
    # none, an index first against one at the end) are paired as well.
    figures, megabytes, packets, first_out = {}, {}, {}, {}
    for size in sizes:
        for group in ("audiobook", "video"):
            jobs = {}
            for kind, label, peers in INPUTS:
                if GROUP_OF[kind] != group:
                    continue
                path = inputs[(kind, size)]
                megabytes[(kind, size)] = os.path.getsize(path) / 1e6
                jobs.update(strip_jobs(args.tool, args.host, args.work, label, path, peers))
            print(f"{group} {size}x: {len(jobs)} contenders, {args.runs} rounds ...", flush=True)
            figures[(group, size)] = Figures(run_rounds(jobs, args.runs))
        for kind in ("book", "book-nocover"):
            packets[(kind, size)] = packet_count(inputs[(kind, size)])
        # Whether the library's copy of an index-first MP4 keeps its index first.
        out = os.path.join(args.work, "out-index-first.mp4")
        subprocess.run([args.host, inputs[("video-first", size)], out], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        first_out[size] = index_first(out)
        os.remove(out)

    many = None
    if args.many:
        print(f"listing {len(books)} small audiobooks, {args.many_runs} rounds ...", flush=True)
        jobs = {"chapters list": Job([args.tool, "list", *books]),
                "mediainfo": Job(["mediainfo", *books]),
                "ffprobe": Job([["ffprobe", "-v", "error", "-show_chapters", b] for b in books])}
        many = Figures(run_rounds(jobs, args.many_runs, warm=False))
    tag_lines, tag_goals = tag_section(args.tool, args.work, args.runs)
    set_lines, set_goals = set_section(args.tool, args.work, args.runs)
    split_lines, split_goals = split_section(args.tool, args.work, args.runs)
    join_lines, join_goals = join_section(args.tool, args.work, args.runs)
    bitrate_lines, bitrate_goals = bitrate_section(args.tool, args.work, args.runs)
    elapsed = time.monotonic() - started
    load_after = load()
    return dict(figures=figures, megabytes=megabytes, packets=packets, first_out=first_out,
                many=many, books=books, tag_lines=tag_lines, tag_goals=tag_goals,
                set_lines=set_lines, set_goals=set_goals, split_lines=split_lines, split_goals=split_goals,
                join_lines=join_lines, join_goals=join_goals,
                bitrate_lines=bitrate_lines, bitrate_goals=bitrate_goals,
                load_before=load_before, load_after=load_after, state=state, elapsed=elapsed)


class Tables:
    """The figures of a run and the cells the report's tables are made of."""

    def __init__(self, figures):
        self.figures = figures

    def fig(self, kind, size):
        return self.figures[(GROUP_OF[kind], size)]

    @staticmethod
    def name(kind):
        return next(label for k, label, _ in INPUTS if k == kind)

    @staticmethod
    def cell(f, key, form="{:.3f}"):
        return form.format(f.time(key)) if key in f else "-"

    @staticmethod
    def ratio_cell(f, a, b):
        return f"{f.ratio(a, b):.2f}" if a in f and b in f else "-"

    @staticmethod
    def row(*cells):
        return "| " + " | ".join(cells) + " |"

    def between(self, kind, other, size, contenders, field=0):
        """Ratios of each contender's figure on `kind` to its figure on `other`."""
        f = self.fig(kind, size)
        return [f"{f.ratio(self.name(kind) + ' / ' + c, self.name(other) + ' / ' + c, field):.2f}"
                for c in contenders]


def header_lines(args, run):
    """The machine, the versions, the method."""
    load_before, load_after, state, elapsed = (run[k] for k in ("load_before", "load_after", "state", "elapsed"))
    lines = [f"# Benchmark, {datetime.date.today()}", "",
             f"{os.cpu_count()} processors, {platform.system()} {platform.machine()}; "
             f"{versions()}.", "",
             f"{state} (when the run began).", "",
             "`chapters strip` makes its output durable (fsync) before it renames it into "
             "place, and for an output of the input's own family it edits a copy of the file "
             "instead of re-multiplexing it; `bench/strip_host` (the library's exports called "
             "directly) always re-multiplexes. It, ffmpeg and cp do not fsync; their writes "
             "are flushed untimed after each run. `cp + sync` is cp followed by `sync` of its "
             "output and folder, timed: a copy as durable as the tool's.", "",
             f"{args.runs} rounds per input ({args.many_runs} for the many-file listing), "
             "warm page cache, output synced away between runs; medians of wall time and of "
             f"peak resident memory. Load average (1, 5, 15 min) {load_before} before, "
             f"{load_after} after; {elapsed / 60:.1f} minutes.", ""]
    return lines


def stripping_table(t, sizes, megabytes):
    """Each input stripped by every contender: times, ratios, peak memory."""
    lines = ["## Stripping", "",
              "| input | MB | chapters strip s | library host s | ffmpeg s | cp s "
              "| strip/ffmpeg | host/ffmpeg | strip/cp | peak MB strip | peak MB host "
              "| peak MB ffmpeg |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for kind, label, _ in INPUTS:
        for size in sizes:
            f, p = t.fig(kind, size), label + " / "
            lines.append(
                f"| {GROUP_OF[kind]} {label} {size}x | {megabytes[(kind, size)]:.0f} "
                f"| {t.cell(f, p + 'chapters strip')} | {t.cell(f, p + 'library host')} "
                f"| {t.cell(f, p + 'ffmpeg')} | {t.cell(f, p + 'cp')} "
                f"| {t.ratio_cell(f, p + 'chapters strip', p + 'ffmpeg')} "
                f"| {t.ratio_cell(f, p + 'library host', p + 'ffmpeg')} "
                f"| {t.ratio_cell(f, p + 'chapters strip', p + 'cp')} "
                f"| {f.peak(p + 'chapters strip'):.1f} | {f.peak(p + 'library host'):.1f} "
                f"| {f.peak(p + 'ffmpeg'):.1f} |")
    return lines


def cover_table(t, sizes):
    """What a cover costs each contender."""
    lines = ["", "## What a cover costs (audiobook m4b with a cover / the same without)", "",
              "Wall time, and processor time (user and system), which a busy machine "
              "disturbs less.", "",
              "| size | chapters strip with / without | library host with / without "
              "| ffmpeg with / without | library host, processor time | ffmpeg, processor time "
              "| peak MB strip with, without |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for size in sizes:
        peaks = [t.fig("book", size).peak(t.name(k) + " / chapters strip")
                 for k in ("book", "book-nocover")]
        lines.append(t.row(f"{size}x",
                         *t.between("book", "book-nocover", size,
                                  ["chapters strip", "library host", "ffmpeg"]),
                         *t.between("book", "book-nocover", size, ["library host", "ffmpeg"], 2),
                         f"{peaks[0]:.1f}, {peaks[1]:.1f}"))
    return lines


def index_first_table(t, sizes, megabytes, first_out):
    """What an index first costs each contender."""
    lines = ["", "## An index first (video mp4 with its index first / the same with it at the end, "
              "stripped to .mp4)", "",
              "| size | MB | chapters strip s, index first | index at end | first / end "
              "| library host first / end | ffmpeg first / end "
              "| library's copy keeps the index first |",
              "|---|---:|---:|---:|---:|---:|---:|---|"]
    for size in sizes:
        times = [f"{t.fig(k, size).time(t.name(k) + ' / chapters strip'):.3f}"
                 for k in ("video-first", "video")]
        lines.append(t.row(f"{size}x", f"{megabytes[('video-first', size)]:.0f}", *times,
                         *t.between("video-first", "video", size,
                                  ["chapters strip", "library host", "ffmpeg"]),
                         "yes" if first_out[size] else "no"))
    return lines


def in_place_table(t, sizes):
    """The in-place edits and same-family copies against their peers."""
    lines = ["", "## In place and same-family copies", "",
              "`chapters strip --in-place` and mkvpropedit on a fresh copy of the input each round "
              "(the copy is not timed).", "",
              "| input | in place s | mkvpropedit s | chapters list s | in place / mkvpropedit "
              "| in place / list | strip IN OUT / cp | strip IN OUT / (cp + sync) |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for kind in ("video-mkv", "video", "book", "book-mka"):
        for size in sizes:
            f, p = t.fig(kind, size), t.name(kind) + " / "
            lines.append(t.row(f"{GROUP_OF[kind]} {t.name(kind)} {size}x", t.cell(f, p + "in place"),
                             t.cell(f, p + "mkvpropedit"), t.cell(f, p + "chapters list"),
                             t.ratio_cell(f, p + "in place", p + "mkvpropedit"),
                             t.ratio_cell(f, p + "in place", p + "chapters list"),
                             t.ratio_cell(f, p + "chapters strip", p + "cp"),
                             t.ratio_cell(f, p + "chapters strip", p + "cp + sync")))
    return lines


def listing_table(t, sizes, many, books):
    """Listing one file, and many at once."""
    lines = ["", "## Listing", "",
              "| input | chapters list s | ffprobe s | list/ffprobe |", "|---|---:|---:|---:|"]
    for kind in ("book", "video", "video-mkv"):
        for size in sizes:
            f, p = t.fig(kind, size), t.name(kind) + " / "
            lines.append(f"| {GROUP_OF[kind]} {t.name(kind)} {size}x | {f.time(p + 'chapters list'):.3f} "
                         f"| {f.time(p + 'ffprobe'):.3f} "
                         f"| {f.ratio(p + 'chapters list', p + 'ffprobe'):.2f} |")
    if many:
        count = len(books)
        lines += ["", f"Listing {count} small audiobooks (m4b, cover, 10 chapters, "
                  f"{os.path.getsize(books[0]) / 1e6:.1f} MB each): `chapters list` and "
                  "`mediainfo` in one process each, ffprobe once per file (it has no batch form).",
                  "", "| contender | s | ms per file | / ffprobe |", "|---|---:|---:|---:|"]
        for contender in ("chapters list", "mediainfo", "ffprobe"):
            lines.append(f"| {contender} | {many.time(contender):.2f} "
                         f"| {many.time(contender) / count * 1000:.1f} "
                         f"| {many.ratio(contender, 'ffprobe'):.2f} |")
    return lines


def memory_table(t, sizes, packets):
    """Peak memory against the packets of the input."""
    lines = ["", "## Peak memory against packets (audiobook)", "",
              "Peak resident MB, and bytes per packet of the input; the last row of each "
              "input counts only what the added packets cost.", "",
              "| input | packets | chapters strip | bytes per packet | library host "
              "| bytes per packet | ffmpeg | bytes per packet |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
    memory_contenders = ("chapters strip", "library host", "ffmpeg")
    for kind in ("book", "book-nocover"):
        p = t.name(kind) + " / "
        for size in sizes:
            f, n = t.fig(kind, size), packets[(kind, size)]
            cells = [f"{f.peak(p + c):.1f} | {f.peak(p + c) * 2**20 / n:.0f}"
                     for c in memory_contenders]
            lines.append(t.row(f"{t.name(kind)} {size}x", str(n), *cells))
        if len(sizes) > 1:
            a, b = sizes[0], sizes[-1]
            grown = packets[(kind, b)] - packets[(kind, a)]
            cells = [f" | {(t.fig(kind, b).peak(p + c) - t.fig(kind, a).peak(p + c)) * 2**20 / grown:.0f}"
                     for c in memory_contenders]
            lines.append(t.row(f"{t.name(kind)}, {a}x to {b}x, per added packet", str(grown), *cells))
    return lines


def scaling_table(t, sizes, megabytes):
    """How the strip scales with the input."""
    lines = ["", "## Scaling (chapters strip)", "",
              "| input | MB | ms per MB | vs smallest | peak MB |", "|---|---:|---:|---:|---:|"]
    for kind in ("book", "video"):
        p = t.name(kind) + " / "
        base = t.fig(kind, sizes[0]).time(p + "chapters strip") / megabytes[(kind, sizes[0])]
        for size in sizes:
            per_mb = t.fig(kind, size).time(p + "chapters strip") / megabytes[(kind, size)]
            lines.append(f"| {GROUP_OF[kind]} {t.name(kind)} {size}x | {megabytes[(kind, size)]:.0f} "
                         f"| {per_mb * 1000:.2f} | {per_mb / base:.2f} "
                         f"| {t.fig(kind, size).peak(p + 'chapters strip'):.1f} |")
    return lines


def main():
    args = parse_arguments()
    sizes = sorted(int(s) for s in args.sizes.split(","))

    for only, section in ((args.tags_only, tag_section), (args.set_only, set_section),
                          (args.split_only, split_section), (args.join_only, join_section),
                          (args.bitrate_only, bitrate_section)):
        if only:
            lines, results = section(args.tool, args.work, args.runs)
            print("\n".join(lines + [""] + [f"- {'met' if ok else 'MISSED'}: {text}" for text, ok in results]))
            return 0

    run = measure(args, sizes)
    t = Tables(run["figures"])
    lines = header_lines(args, run)
    lines += stripping_table(t, sizes, run["megabytes"])
    lines += cover_table(t, sizes)
    lines += index_first_table(t, sizes, run["megabytes"], run["first_out"])
    lines += in_place_table(t, sizes)
    lines += run["tag_lines"] + run["set_lines"] + run["split_lines"] + run["join_lines"] + run["bitrate_lines"]
    lines += listing_table(t, sizes, run["many"], run["books"])
    lines += memory_table(t, sizes, run["packets"])
    lines += scaling_table(t, sizes, run["megabytes"])
    lines += ["", "## Goals", ""] + [f"- {'met' if ok else 'MISSED'}: {text}"
                                     for text, ok in goals(run["figures"], run["megabytes"], sizes, run["many"],
                                                           t.name, t.fig) + run["tag_goals"] + run["set_goals"] + run["split_goals"]
                                                           + run["join_goals"] + run["bitrate_goals"]]

    report = "\n".join(lines) + "\n"
    print()
    print(report)
    os.makedirs(os.path.dirname(args.report), exist_ok=True)
    with open(args.report, "w") as f:
        f.write(report)
    print(f"written to {args.report}")


# The tool and the library's copy are judged apart: for an output of the
# input's own family the tool edits a plain copy of the file instead of
# re-multiplexing it, so only the library host shows what the copy costs.
STRIPPERS = (("chapters strip", "chapters strip"), ("library copy", "library host"))


def goals(figures, megabytes, sizes, many, name, fig):
    """(text with the figure it was judged on, met) for every goal."""
    largest = sizes[-1]
    result = []

    def largest_ratio(kinds, a, b, all_sizes=True, other=None):
        """The largest median ratio of contender `a` to `b` over the inputs and
        sizes, with where it was; `b` on the input `other` when given."""
        cases = [(fig(kind, size).ratio(name(kind) + " / " + a,
                                        name(other or kind) + " / " + b),
                  f"{name(kind)} {size}x")
                 for kind in kinds for size in (sizes if all_sizes else [largest])
                 if name(kind) + " / " + a in fig(kind, size)]
        return max(cases)

    def judged(text, limit, value, where):
        result.append((f"{text} (worst {value:.2f}, {where})", value <= limit))

    def for_both(text, limit, ratio_of):
        for label, contender in STRIPPERS:
            judged(f"{label}: {text}", limit, *ratio_of(contender))

    videos = ["video", "video-first", "video-mkv"]
    for_both("at most 0.9x ffmpeg on video", 0.9,
             lambda c: largest_ratio(videos, c, "ffmpeg"))
    for_both("at most 0.6x ffmpeg on the audiobook with a cover", 0.6,
             lambda c: largest_ratio(["book"], c, "ffmpeg"))
    for_both("the cover costs at most 15% (m4b with / without)", 1.15,
             lambda c: largest_ratio(["book"], c, c, other="book-nocover"))

    def peak_ratio(contender):
        cases = [(f.peak(k) / f.peak(k.replace(contender, "ffmpeg")),
                  f"{k.replace(' / ' + contender, '')} {size}x")
                 for (_, size), f in figures.items() for k in f.rounds[0]
                 if k.endswith(" / " + contender)]
        return max(cases)
    for_both("peak memory at most ffmpeg's on every input", 1.0, peak_ratio)
    for_both("at most 1.0x ffmpeg on every input", 1.0,
             lambda c: largest_ratio([k for k, _, _ in INPUTS], c, "ffmpeg"))

    if many:
        value = many.ratio("chapters list", "ffprobe")
        result.append((f"listing many files at most 0.6x ffprobe per file ({value:.2f})",
                       value <= 0.6))
    judged("listing one file at most 1.0x ffprobe", 1.0,
           *largest_ratio(["book", "video", "video-mkv"], "chapters list", "ffprobe"))

    judged(f"in place at most 2x mkvpropedit on the {largest}x mkv video", 2.0,
           *largest_ratio(["video-mkv"], "in place", "mkvpropedit", all_sizes=False))
    judged(f"in place on the {largest}x m4b audiobook at most 1.5x `chapters list` of it", 1.5,
           *largest_ratio(["book"], "in place", "chapters list", all_sizes=False))
    # The tool's copy is durable before its rename; its fair peer is a copy made as durable.
    judged(f"same-family `chapters strip IN OUT` at most 1.3x cp + sync at {largest}x", 1.3,
           *largest_ratio(["video", "video-mkv", "book", "book-mka"], "chapters strip",
                          "cp + sync", all_sizes=False))

    if sizes[0] != largest:
        for kind in ("book", "video"):
            p = name(kind) + " / chapters strip"
            growth = ((fig(kind, largest).time(p) / megabytes[(kind, largest)]) /
                      (fig(kind, sizes[0]).time(p) / megabytes[(kind, sizes[0])]))
            result.append((f"{name(kind)}: time per MB at {largest}x within 1.2x of "
                           f"{sizes[0]}x ({growth:.2f})", growth <= 1.2))
    return result


if __name__ == "__main__":
    sys.exit(main())
