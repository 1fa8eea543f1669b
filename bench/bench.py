#!/usr/bin/env python3
"""Benchmark: stripping and listing chapters with libchapters against the
ffmpeg and ffprobe programs, with cp as the floor no copy can beat.

It makes its own inputs (a long AAC audiobook with a cover and a hundred
chapters, and a 720p H.264 + AAC video with chapters, each at 1x, 4x and 16x),
runs every contender several times in turns, and prints medians and ratios.
Ratios are taken pair by pair within one round, then their median is shown.
"""
import argparse
import datetime
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args],
                   check=True)


def write_chapters(path, count, duration_s):
    with open(path, "w") as f:
        f.write(";FFMETADATA1\ntitle=Benchmark input\n")
        step = duration_s * 1000 // count
        for i in range(count):
            f.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={i * step}\nEND={(i + 1) * step}\n"
                    f"title=Chapter {i + 1}\n")


def make_inputs(work, sizes):
    """Short encodes, then copied many times over: the inputs cost seconds to make."""
    os.makedirs(work, exist_ok=True)
    book_base, video_base = os.path.join(work, "book-base.m4a"), os.path.join(work, "video-base.mp4")
    cover = os.path.join(work, "cover.jpg")
    book_piece_s, book_loops = 150, 15     # 37.5 minutes at 1x, 10 hours at 16x
    video_piece_s, video_loops = 10, 10    # about 62 MB at 1x, 1 GB at 16x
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
    def looped(kind, extension, base, loops, chapters, duration_s, size, *streams):
        """`base` copied loops × size times over, with `chapters` chapters."""
        path = os.path.join(work, f"{kind}-{size}x{extension}")
        if not os.path.exists(path):
            meta = os.path.join(work, f"{kind}-{size}x.ffmeta")
            write_chapters(meta, chapters, duration_s * loops * size)
            ffmpeg("-stream_loop", str(loops * size - 1), "-i", base, "-i", meta, *streams,
                   "-map_chapters", "1", "-map_metadata", "1", "-c", "copy", path)
        return (kind, size, path)

    inputs = [looped("audiobook", ".m4b", book_base, book_loops, 100, book_piece_s, size,
                     "-i", cover, "-map", "0:a", "-map", "2:v", "-disposition:v:0", "attached_pic")
              for size in sizes]
    inputs += [looped("video", ".mp4", video_base, video_loops, 10, video_piece_s, size,
                      "-map", "0:v", "-map", "0:a")
               for size in sizes]
    return inputs


def measure_with_memory(command):
    """Wall seconds and peak resident MB of one run."""
    start = time.perf_counter()
    pid = os.posix_spawnp(command[0], command, os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(command)} failed")
    return wall, usage.ru_maxrss / 1024.0


def strip_contenders(tool, host):
    return {
        "chapters strip": lambda i, o: [tool, "strip", i, o],
        "library host": lambda i, o: [host, i, o],
        "ffmpeg": lambda i, o: ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", i, "-map", "0",
                                "-dn", "-map_chapters", "-1", "-c", "copy", o],
        "cp": lambda i, o: ["cp", i, o],
    }


def list_contenders(tool):
    return {
        "chapters list": lambda i: [tool, "list", i],
        "ffprobe": lambda i: ["ffprobe", "-v", "error", "-show_chapters", i],
    }


def run_rounds(contenders, make_command, runs, cleanup):
    """Every contender once per round, in a rotating order; returns per-round figures."""
    names = list(contenders)
    rounds = []
    for name in names:  # one untimed run each, so that the input is in the page cache
        measure_with_memory(make_command(contenders[name]))
        cleanup()
    for r in range(runs):
        figures = {}
        for k in range(len(names)):
            name = names[(r + k) % len(names)]
            figures[name] = measure_with_memory(make_command(contenders[name]))
            cleanup()
        rounds.append(figures)
    return rounds


def median_of(rounds, name, field=0):
    return statistics.median(r[name][field] for r in rounds)


def median_ratio(rounds, a, b):
    return statistics.median(r[a][0] / r[b][0] for r in rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the chapters program")
    parser.add_argument("--host", required=True, help="the strip_host program")
    parser.add_argument("--runs", type=int, default=5, help="rounds per input (default 5)")
    parser.add_argument("--sizes", default="1,4,16", help="input sizes (default 1,4,16)")
    parser.add_argument("--work", default=os.path.join(HERE, "work"),
                        help="where inputs and outputs go (default bench/work)")
    parser.add_argument("--report", default=os.path.join(HERE, "results", "latest.md"))
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    print("making inputs ...", flush=True)
    inputs = make_inputs(args.work, sizes)
    ffmpeg_version = subprocess.run(["ffmpeg", "-version"], capture_output=True,
                                    text=True).stdout.split("\n")[0]
    lines = [f"# Benchmark, {datetime.date.today()}", "",
             f"{os.cpu_count()} processors, {platform.system()} {platform.machine()}, "
             f"{ffmpeg_version.split(' Copyright')[0]}; {args.runs} rounds per input, "
             "warm page cache, output synced away between runs; medians.", ""]

    strip_rows, list_rows, scaling = [], [], {}
    for kind, size, path in inputs:
        megabytes = os.path.getsize(path) / 1e6
        print(f"{kind} {size}x ({megabytes:.0f} MB): stripping ...", flush=True)
        output = os.path.join(args.work, "out" + os.path.splitext(path)[1])

        def cleanup():
            # Each run starts with no dirty pages of the one before it.
            if os.path.exists(output):
                os.remove(output)
            os.sync()

        rounds = run_rounds(strip_contenders(args.tool, args.host),
                            lambda make: make(path, output), args.runs, cleanup)
        row = {"kind": kind, "size": size, "mb": megabytes,
               **{name: median_of(rounds, name) for name in rounds[0]},
               "rss": {name: median_of(rounds, name, 1) for name in rounds[0]},
               "vs ffmpeg": median_ratio(rounds, "chapters strip", "ffmpeg"),
               "host vs ffmpeg": median_ratio(rounds, "library host", "ffmpeg"),
               "vs cp": median_ratio(rounds, "chapters strip", "cp")}
        strip_rows.append(row)
        scaling.setdefault(kind, []).append(row)

        print(f"{kind} {size}x: listing ...", flush=True)
        rounds = run_rounds(list_contenders(args.tool), lambda make: make(path), args.runs,
                            lambda: None)
        list_rows.append({"kind": kind, "size": size,
                          **{name: median_of(rounds, name) for name in rounds[0]},
                          "ratio": median_ratio(rounds, "chapters list", "ffprobe")})

    lines += ["## Stripping", "",
              "| input | MB | chapters strip s | library host s | ffmpeg s | cp s "
              "| strip/ffmpeg | host/ffmpeg | strip/cp | peak MB strip | peak MB ffmpeg |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in strip_rows:
        lines.append(f"| {r['kind']} {r['size']}x | {r['mb']:.0f} | {r['chapters strip']:.3f} "
                     f"| {r['library host']:.3f} | {r['ffmpeg']:.3f} | {r['cp']:.3f} "
                     f"| {r['vs ffmpeg']:.2f} | {r['host vs ffmpeg']:.2f} | {r['vs cp']:.2f} "
                     f"| {r['rss']['chapters strip']:.1f} | {r['rss']['ffmpeg']:.1f} |")
    lines += ["", "## Listing", "",
              "| input | chapters list s | ffprobe s | list/ffprobe |", "|---|---:|---:|---:|"]
    for r in list_rows:
        lines.append(f"| {r['kind']} {r['size']}x | {r['chapters list']:.3f} | {r['ffprobe']:.3f} "
                     f"| {r['ratio']:.2f} |")
    lines += ["", "## Scaling (chapters strip)", "",
              "| input | MB | ms per MB | vs 1x | peak MB |", "|---|---:|---:|---:|---:|"]
    for kind, rows in scaling.items():
        base = rows[0]["chapters strip"] / rows[0]["mb"]
        for r in rows:
            per_mb = r["chapters strip"] / r["mb"]
            lines.append(f"| {kind} {r['size']}x | {r['mb']:.0f} | {per_mb * 1000:.2f} "
                         f"| {per_mb / base:.2f} | {r['rss']['chapters strip']:.1f} |")

    goals = []
    goals.append(("stripping at most 1.0x ffmpeg on every input",
                  all(r["vs ffmpeg"] <= 1.0 for r in strip_rows)))
    biggest_video = [r for r in strip_rows if r["kind"] == "video"][-1]
    goals.append((f"stripping at most 2x cp on the {biggest_video['size']}x video",
                  biggest_video["vs cp"] <= 2.0))
    goals.append(("peak memory at most ffmpeg's",
                  all(r["rss"]["chapters strip"] <= r["rss"]["ffmpeg"] for r in strip_rows)))
    goals.append(("listing at most 1.0x ffprobe", all(r["ratio"] <= 1.0 for r in list_rows)))
    for kind, rows in scaling.items():
        first, last = rows[0], rows[-1]
        growth = (last["chapters strip"] / last["mb"]) / (first["chapters strip"] / first["mb"])
        goals.append((f"{kind}: time per MB at {last['size']}x within 1.2x of {first['size']}x "
                      f"({growth:.2f})", growth <= 1.2))
    lines += ["", "## Goals", ""]
    lines += [f"- {'met' if ok else 'MISSED'}: {text}" for text, ok in goals]

    report = "\n".join(lines) + "\n"
    print()
    print(report)
    os.makedirs(os.path.dirname(args.report), exist_ok=True)
    with open(args.report, "w") as f:
        f.write(report)
    print(f"written to {args.report}")


if __name__ == "__main__":
    sys.exit(main())
