#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How the chapters tool writes: failed copies leave nothing, existing files and
the inputs of a batch are never written over, in place keeps the file, signals
clean up, and what cannot reach standard output is a failure."""
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time

from tool_support import LIBRARY, TOOL, ToolCase, ffmpeg, fixture, main, own_stderr, read, run



def pcm_reason(output):
    return (f"stream 0 (audio, pcm_s16le) cannot be stored in ipod ({os.path.basename(output)}); "
            "write to a container that holds it, such as .mkv")


class WritePathTest(ToolCase):
    def snapshot(self):
        """Every file under the scratch folder with its bytes."""
        files = {}
        for root, _, names in os.walk(self.dir):
            for name in names:
                path = os.path.join(root, name)
                files[os.path.relpath(path, self.dir)] = (
                    os.readlink(path) if os.path.islink(path) else read(path))
        return files

    # ---- failed copies ----

    def test_failed_copy_changes_nothing(self):
        # PCM cannot go into an iPod-style MP4 (FFmpeg 7 writes it into plain
        # MP4): the copy fails after its output was opened.
        cases = [
            ("new output", [], ["strip", "{pcm}", "new.m4a"], "new.m4a"),
            ("existing output, forced", ["precious.m4a"], ["strip", "-f", "{pcm}", "precious.m4a"],
             "precious.m4a"),
            ("batch", ["in/pcm.m4a", "in/video.mp4"],
             ["strip", "--out-dir", "out", "in/pcm.m4a", "in/video.mp4"], "out/pcm.m4a"),
        ]
        for name, existing, args, failed in cases:
            with self.subTest(name):
                shutil.rmtree(self.dir)
                os.makedirs(self.path("in"))
                os.makedirs(self.path("out"))
                shutil.copyfile(fixture("pcm.mkv"), self.path("pcm.mkv"))
                for file in existing:
                    source = "pcm.mkv" if "pcm" in file else "video.mp4"
                    self.copy_fixture(source, file)
                before = self.snapshot()
                args = [a.replace("{pcm}", "pcm.mkv") for a in args]
                result = run(*args, cwd=self.dir)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(own_stderr(result.stderr),
                                 f"chapters: {failed}: cannot write: {pcm_reason(failed)}\n")
                after = self.snapshot()
                if name == "batch":
                    # Only the copy that succeeded is new.
                    self.assertEqual(after.pop("out/video.mp4")[:8], read(fixture("video.mp4"))[:8])
                self.assertEqual(after, before)

    def test_write_failures_say_why(self):
        attached = self.path("attached.mkv")
        font = self.path("font.ttf")
        with open(font, "wb") as f:
            f.write(b"\0\1\0\0 not really a font")
        ffmpeg("-i", fixture("video.mkv"), "-attach", font, "-metadata:s:t", "mimetype=font/ttf",
               "-map", "0", "-c", "copy", attached)
        os.remove(font)

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))

        cases = [
            # name, strip's operands, run's options, the line
            ("a stream the container cannot hold", [attached, "out.mp4"], {},
             "out.mp4: cannot write: stream 2 (attachment, font.ttf) cannot be stored in mp4 (out.mp4); "
             "write to a container that holds it, such as .mkv"),
            ("a file-size limit", [fixture("programs.ts"), "out.ts"], {"preexec_fn": limit_file_size},
             "out.ts: cannot write: File too large"),
            ("a folder that is missing", [fixture("video.mp4"), "missing/out.mkv"], {},
             "missing/out.mkv: cannot write: No such file or directory"),
        ]
        for name, operands, options, line in cases:
            with self.subTest(name):
                before = sorted(os.listdir(self.dir))
                result = run("strip", *operands, cwd=self.dir, **options)
                self.assertEqual((result.returncode, own_stderr(result.stderr)), (1, f"chapters: {line}\n"))
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_a_full_disk_is_named(self):
        # A small file system of its own, where one is allowed.
        disk = self.path("disk")
        os.mkdir(disk)
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96k", "tmpfs", disk],
                                               capture_output=True).returncode != 0:
            self.skipTest("a small file system cannot be mounted here")
        try:
            for output in ["out.ts", "out.m4a", "out.mkv"]:
                with self.subTest(output=output):
                    source = fixture("programs.ts" if output == "out.ts" else "long-book.m4b")
                    result = run("--verbose", "strip", source, os.path.join(disk, output))
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.splitlines()[-1], f"chapters: {disk}/{output}: "
                                                                     "cannot write: No space left on device")
                    self.assertEqual(os.listdir(disk), [])
        finally:
            subprocess.run(["umount", disk], check=True)

    def test_existing_output_is_kept_unless_forced(self):
        source = fixture("video.mp4")
        existing = self.copy_fixture("book.m4b", "out.mkv")
        before = read(existing)
        kept = run("strip", source, existing)
        self.assertEqual(kept.returncode, 1)
        self.assertEqual(own_stderr(kept.stderr),
                         f"chapters: {existing}: exists; not overwritten (use --force)\n")
        self.assertEqual(read(existing), before)
        os.makedirs(self.path("out"))
        self.copy_fixture("book.m4b", "out/video.mp4")
        batch = run("strip", "--out-dir", self.path("out"), source)
        self.assertEqual(batch.returncode, 1)
        self.assertIn("video.mp4: exists; not overwritten (use --force)", batch.stderr)
        for args in [["strip", "--force", source, existing],
                     ["strip", "-f", "--out-dir", self.path("out"), source]]:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual((result.returncode, own_stderr(result.stderr)), (0, ""))
        self.assert_no_chapters(existing)
        self.assert_no_chapters(self.path("out", "video.mp4"))

    # ---- batches ----

    def test_batch_collisions_refuse_the_whole_batch(self):
        for rel in ["a/x.mp4", "b/x.mp4", "d/x.mp4", "d/y.mkv"]:
            self.copy_fixture("video.mp4" if rel.endswith("mp4") else "video.mkv", rel)
        os.symlink("d", self.path("link"))
        cases = [
            ("an input as an output",
             ["--out-dir", "d", "a/x.mp4", "d/x.mp4"],
             ["d/x.mp4: the copy of a/x.mp4 would overwrite the input d/x.mp4",
              "d/x.mp4: the copy of d/x.mp4 would overwrite the input d/x.mp4"]),
            ("an input under another spelling",
             ["--out-dir=link", "d/y.mkv"],
             ["link/y.mkv: the copy of d/y.mkv would overwrite the input d/y.mkv"]),
            ("two inputs, one name",
             ["--out-dir", "out", "a/x.mp4", "d/y.mkv", "b/x.mp4"],
             ["out/x.mp4: would be written for both a/x.mp4 and b/x.mp4"]),
            ("one file twice in place",
             ["--in-place", "d/y.mkv", "link/y.mkv"],
             ["link/y.mkv: would be written for both d/y.mkv and link/y.mkv"]),
        ]
        os.makedirs(self.path("out"))
        for name, args, lines in cases:
            with self.subTest(name):
                before = self.snapshot()
                result = run("strip", *args, cwd=self.dir)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(own_stderr(result.stderr).splitlines(), ["chapters: " + l for l in lines])
                self.assertEqual(self.snapshot(), before)

    # ---- in place ----

    def test_in_place_copy_refuses_hard_links_unless_forced(self):
        # A copy renamed over one name would split the file from its other names.
        target = self.copy_fixture("book.m4b")
        other = self.path("other.m4b")
        os.link(target, other)
        before = read(target)
        refused = run("strip", "--in-place", "--remux", target)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(own_stderr(refused.stderr), f"chapters: {target}: has 2 hard links; "
                                                     "--in-place would split them; use --force\n")
        self.assertEqual(read(other), before)
        self.assertEqual(read(target), before)
        forced = run("strip", "--in-place", "--remux", "--force", target)
        self.assertEqual((forced.returncode, own_stderr(forced.stderr)), (0, ""))
        self.assert_no_chapters(target)
        self.assertEqual(len(self.chapters_of(other)), 3)

    def test_in_place_edit_keeps_hard_links_one_file(self):
        # An edit where the file lies splits nothing: every name sees it.
        target = self.copy_fixture("book.m4b")
        other = self.path("other.m4b")
        os.link(target, other)
        edited = run("strip", "--in-place", "--verbose", target)
        self.assertEqual(edited.returncode, 0, edited.stderr)
        self.assertIn(f"chapters: {target}: edited in place", edited.stderr)
        self.assertEqual(os.stat(target).st_ino, os.stat(other).st_ino)
        self.assert_no_chapters(other)

    def test_verbose_says_which_way_each_file_took(self):
        cases = [
            (["--in-place"], "book.m4b", None, "edited in place"),
            (["--in-place", "--remux"], "book.m4b", None, "copied (--remux)"),
            (["--in-place"], "video.nut", None, "copied (not a container family edited in place"),
            (["--in-place"], "programs.ts", None, "no chapters; nothing to change"),
            ([], "video.mkv", "out.mkv", "edited in place"),
            (["--remux"], "video.mkv", "out2.mkv", "copied (--remux)"),
            ([], "video.mp4", "out.mkv", "copied (another kind of container"),
        ]
        for options, name, output, way in cases:
            with self.subTest(options=options, name=name, output=output):
                if name == "video.nut":  # a container that holds chapters and is not edited
                    ffmpeg("-i", fixture("video.mkv"), "-map", "0", "-c", "copy", self.path("in-" + name))
                source = self.path("in-" + name) if name == "video.nut" else self.copy_fixture(name, "in-" + name)
                before = read(source)
                operands = [source] + ([self.path(output)] if output else [])
                result = run("strip", "--verbose", *options, *operands)
                self.assertEqual(result.returncode, 0, result.stderr)
                told = [line for line in result.stderr.splitlines()
                        if line.startswith(f"chapters: {operands[-1]}: ") and "FFmpeg:" not in line]
                self.assertEqual(len(told), 1, result.stderr)
                self.assertIn(way, told[0])
                if name != "programs.ts":
                    self.assert_no_chapters(operands[-1])
                if output:
                    self.assertEqual(read(source), before)
                os.remove(operands[-1])

    def test_signal_during_in_place_copy_leaves_the_original(self):
        # Large enough that the copy is still running when the temporary
        # file appears; the signal comes as soon as it does.
        big = self.path("big.mkv")
        meta = self.write_ffmeta("big.ffmeta", [("1/1", 0, b"one"), ("1/1", 100, b"two")])
        ffmpeg("-f", "lavfi", "-i", "aevalsrc=0|0:s=48000:d=300", "-i", meta, "-map", "0",
               "-map_chapters", "1", "-c:a", "pcm_s16le", big)
        os.remove(meta)
        size = os.path.getsize(big)
        before = read(big)
        for signum in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE]:
            with self.subTest(signal=signum.name):
                process = subprocess.Popen([TOOL, "strip", "--in-place", "--remux", big],
                                           stderr=subprocess.PIPE)
                deadline = time.monotonic() + 20
                while process.poll() is None and time.monotonic() < deadline:
                    if len(os.listdir(self.dir)) > 1:
                        break
                else:
                    process.kill()
                    self.fail("no temporary file appeared while the copy ran")
                process.send_signal(signum)
                _, errors = process.communicate(timeout=20)
                self.assertEqual(process.returncode, 128 + signum, errors)
                self.assertEqual(os.listdir(self.dir), ["big.mkv"])
                self.assertEqual(os.path.getsize(big), size)
        self.assertEqual(read(big), before)

    def test_a_reader_gone_from_a_pipe_ends_the_tool_as_sigpipe(self):
        # `chapters --verbose strip --in-place ... 2>&1 | head -1`: a real pipe,
        # closed once the first line is read, while copies are being written.
        originals = {}
        # Enough files that lines still come well after the first is read.
        for i in range(16):
            path = self.copy_fixture("video.mkv", f"v{i}.mkv")
            originals[path] = read(path)
        own_stderr(b"")  # learns the lines a library writes at load now, not while the pipe is read
        reader, writer = os.pipe()
        process = subprocess.Popen([TOOL, "--verbose", "strip", "--in-place", "--remux", "-j", "2",
                                    *originals], stdout=writer, stderr=writer)
        os.close(writer)
        with os.fdopen(reader, "rb") as pipe:
            first = pipe.readline()
            while first and not own_stderr(first):
                first = pipe.readline()
        self.assertTrue(first.startswith(b"chapters: "), first)
        self.assertEqual(process.wait(timeout=60), 141)
        # Nothing left behind, and every file either as it was or whole without chapters.
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(os.path.basename(p) for p in originals))
        for path, before in originals.items():
            if read(path) != before:
                self.assert_no_chapters(path)
        # Standard output closed before the list is written.
        reader, writer = os.pipe()
        os.close(reader)
        listed = subprocess.run([TOOL, "list", fixture("video.mp4")], stdout=writer, stderr=subprocess.PIPE)
        os.close(writer)
        self.assertEqual((listed.returncode, own_stderr(listed.stderr)), (141, b""))

    def test_in_place_refuses_a_read_only_file_unless_forced(self):
        cases = [
            # name, options (an edit where it lies, and a copy)
            ("book.m4b", []),
            ("video.mkv", ["--remux"]),
        ]
        for name, options in cases:
            with self.subTest(name=name, options=options):
                target = self.copy_fixture(name, "ro-" + name)
                os.chmod(target, 0o444)
                before = read(target)
                refused = run("strip", "--in-place", *options, target)
                self.assertEqual((refused.returncode, own_stderr(refused.stderr)),
                                 (1, f"chapters: {target}: is read-only; not changed (use --force)\n"))
                self.assertEqual(read(target), before)
                forced = run("strip", "--in-place", "--force", *options, target)
                self.assertEqual((forced.returncode, own_stderr(forced.stderr)), (0, ""))
                self.assert_no_chapters(target)
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o444)

    def test_a_file_without_chapters_is_never_rewritten(self):
        names = ["plain.m4a", "programs.ts", "untagged.aiff", "xvid.avi", "cover-id3.mp3", "cover.flac",
                 "subtitles-srt.mkv"]
        for options in [[], ["--remux"]]:
            for name in names:
                with self.subTest(name=name, options=options):
                    target = self.copy_fixture(name, "nc-" + name)
                    self.assertEqual(self.chapters_of(target), [])
                    os.utime(target, (1000000000, 1000000000))
                    before = (read(target), os.stat(target).st_ino)
                    result = run("--verbose", "strip", "--in-place", *options, target)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(f"chapters: {target}: no chapters; nothing to change",
                                  result.stderr.splitlines())
                    self.assertEqual((read(target), os.stat(target).st_ino), before)
                    self.assertEqual(os.stat(target).st_mtime, 1000000000)
                    os.remove(target)

    def test_file_and_folder_are_synced_around_the_rename(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        log = self.path("trace")
        output = self.path("out.mkv")
        # LeakSanitizer cannot run under ptrace.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        subprocess.run(["strace", "-f", "-qq", "-o", log,
                        "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                        TOOL, "strip", fixture("video.mp4"), output], check=True, env=env)
        with open(log) as f:
            calls = [line.split(None, 1)[1].split("(")[0] for line in f if "(" in line]
        renames = [i for i, call in enumerate(calls) if call.startswith("rename")]
        self.assertEqual(len(renames), 1, calls)
        self.assertIn("fsync", calls[:renames[0]])
        self.assertIn("fsync", calls[renames[0] + 1:])
        self.assert_no_chapters(output)

    def test_a_copy_to_another_file_system_is_whole(self):
        # tmpfs beside the tree's disk: copy_file_range refuses to cross
        # (EXDEV) and the copy goes by hand. A file of several MiB and far
        # more packets than the edit's check compares, compared whole.
        other = "/dev/shm"
        if not os.path.isdir(other) or os.stat(other).st_dev == os.stat(self.dir).st_dev:
            self.skipTest("no other file system at hand")
        ffmeta = self.write_ffmeta("chapters.ffmeta", [("1/1000", 0, b"One"), ("1/1000", 5000, b"Two")])
        big = self.path("big.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=16", "-i", ffmeta,
               "-map", "0", "-map_chapters", "1", "-c:v", "mpeg4", "-q:v", "1", "-g", "50", big)
        self.assertGreater(os.path.getsize(big), 3 << 20)
        with open(self.path("list.txt"), "w") as f:
            f.write("0:00 Start\n0:03 Later\n")
        away = tempfile.mkdtemp(dir=other)
        self.addCleanup(shutil.rmtree, away)
        for output, args, says in [
            ("stripped.mp4", ["strip", big, "{out}"], "edited in place and checked"),
            ("set.mp4", ["set", "--out", "{out}", big, self.path("list.txt")], "copied with a new index"),
        ]:
            with self.subTest(output):
                outputs = []
                for folder in (self.dir, away):
                    path = os.path.join(folder, output)
                    result = run("--verbose", *[path if a == "{out}" else a for a in args])
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(says, result.stderr)
                    outputs.append(read(path))
                self.assertEqual(len(outputs[0]), len(outputs[1]))
                self.assertTrue(outputs[0] == outputs[1], "the copies across file systems differ")

    # ---- standard output ----

    def test_output_that_cannot_be_written_is_a_failure(self):
        for args in [["list", fixture("video.mp4")], ["list", "--json", fixture("video.mp4")],
                     ["--help"]]:
            with self.subTest(args=args):
                with open("/dev/full", "w") as full:
                    result = subprocess.run([TOOL, *args], stdout=full, stderr=subprocess.PIPE,
                                            text=True)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(own_stderr(result.stderr),
                                 "chapters: standard output: No space left on device\n")

    # ---- the terminal ----

    def test_table_escapes_controls_and_only_them(self):
        cases = [
            (b"esc\x1b[31m", "esc\\x1b[31m"),
            (b"del\x7f", "del\\x7f"),
            ("csi\u009b2J".encode(), "csi\\u{009b}2J"),
            (b"lone\x9b", "lone\\x9b"),
            ("rlo\u202egnp.exe".encode(), "rlo\\u{202e}gnp.exe"),
            ("isolate\u2066x\u2069".encode(), "isolate\\u{2066}x\\u{2069}"),
            ("caf\u00e9 \u2615 \u05e9\u05dc\u05d5\u05dd".encode(), "caf\u00e9 \u2615 \u05e9\u05dc\u05d5\u05dd"),
        ]
        meta = self.write_ffmeta("controls.ffmeta", [("1/1", i, t) for i, (t, _) in enumerate(cases)])
        result = run("list", meta)
        self.assertEqual(result.returncode, 0, result.stderr)
        shown = [line.split(None, 3)[3] for line in result.stdout.splitlines()[2:]]
        self.assertEqual(shown, [expected for _, expected in cases])

    # ---- arguments ----

    def test_arguments_as_people_write_them(self):
        self.copy_fixture("video.mkv", "--verbose")
        self.copy_fixture("video.mkv", "v.mkv")
        os.makedirs(self.path("out"))
        cases = [
            (["strip", "-j4", "--out-dir=out", "v.mkv"], "out/v.mkv"),
            (["strip", "-j", "4", "--out-dir", "out", "--force", "v.mkv"], "out/v.mkv"),
            (["strip", "--", "--verbose", "copy.mkv"], "copy.mkv"),
            (["strip", "--verbose", "v.mkv", "verbose.mkv"], "verbose.mkv"),
            (["strip", "v.mkv", ".mp4"], ".mp4"),  # a name that is all extension
        ]
        for args, output in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_no_chapters(self.path(output))
        listed = run("list", "--", "--verbose", cwd=self.dir)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("--verbose: 3 chapters", listed.stdout)
        for command in ["list", "strip"]:
            with self.subTest(help=command):
                result = run(command, "--help")
                self.assertEqual(result.returncode, 0)
                self.assertIn(f"usage: chapters {command}", result.stdout)


if __name__ == "__main__":
    main()
