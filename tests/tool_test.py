#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The chapters command-line tool, driven as a person or a script would."""
import json
import os
import pty
import random
import resource
import shutil
import stat
import subprocess
import unittest

from tool_support import FIXTURES, LIBRARY, TOOL, ToolCase, ffmpeg, fixture, main, own_stderr, read, run

SPECIAL_TITLE = 'Say "hi" \\ caf\u00e9 \u2615'


class ToolTest(ToolCase):
    def special_titles_file(self):
        meta = self.path("special.ffmeta")
        with open(meta, "w", encoding="utf-8") as f:
            f.write(";FFMETADATA1\n")
            for start, line in [(0, "title=" + SPECIAL_TITLE.replace("\\", "\\\\")),
                                (1000, "title="), (2000, None)]:
                f.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={start}\nEND={start + 1000}\n")
                if line is not None:
                    f.write(line + "\n")
        out = self.path("special.mkv")
        ffmpeg("-i", fixture("video.mkv"), "-i", meta, "-map", "0", "-map_chapters", "1",
               "-c", "copy", out)
        return out

    # ---- list ----

    def test_list_table(self):
        result = run("list", self.special_titles_file())
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertIn("3 chapters", lines[0])
        self.assertRegex(lines[2], r"^\s+0\s+0\.000\s+0:00:00\.000\s+" + "Say \"hi\" \\\\ caf\u00e9")
        self.assertRegex(lines[3], r'^\s+1\s+1\.000\s+0:00:01\.000\s+""$')
        self.assertRegex(lines[4], r"^\s+2\s+2\.000\s+0:00:02\.000\s+\(no title\)$")

    def test_list_clock_column(self):
        meta = self.path("times.ffmeta")
        with open(meta, "w") as f:
            f.write(";FFMETADATA1\n")
            for timebase, start in [("1/1000", 3723500), ("1/1000", -1500), ("1/1", 36000),
                                    ("1000/1", 4611686018427387904)]:
                f.write(f"[CHAPTER]\nTIMEBASE={timebase}\nSTART={start}\nEND={start}\ntitle=t\n")
        result = run("list", meta)
        self.assertEqual(result.returncode, 0, result.stderr)
        clocks = [line.split()[2] for line in result.stdout.splitlines()[2:]]
        self.assertEqual(clocks, ["1:02:03.500", "-0:00:01.500", "10:00:00.000", "-"])

    def test_list_json_escapes_titles_and_marks_absent_ones(self):
        result = run("list", "--json", self.special_titles_file())
        self.assertEqual(result.returncode, 0, result.stderr)
        [document] = json.loads(result.stdout)
        self.assertEqual(document["chapters"], [
            {"index": 0, "start": 0, "title": SPECIAL_TITLE},
            {"index": 1, "start": 1, "title": ""},
            {"index": 2, "start": 2, "title": None},
        ])

    def test_list_json_parses_for_every_fixture(self):
        names = sorted(n for n in os.listdir(FIXTURES) if not n.endswith(".png"))
        result = run("list", "--json", *[fixture(n) for n in names])
        self.assertEqual(result.returncode, 0, result.stderr)
        documents = json.loads(result.stdout)
        self.assertEqual([os.path.basename(d["file"]) for d in documents], names)
        counts = {os.path.basename(d["file"]): len(d["chapters"]) for d in documents}
        self.assertEqual(counts["video.mp4"], 3)
        self.assertEqual(counts["plain.m4a"], 0)

    def test_list_json_replaces_bytes_that_are_not_utf8(self):
        # One U+FFFD per maximal subpart, as Python decodes them.
        titles = [b"a\xff\x01b", b"x\xF0\x9F\x98y", b"\xed\xa0\x80", b"\xc0\xaf"]
        meta = self.write_ffmeta("bytes.ffmeta", [("1/1", i, t) for i, t in enumerate(titles)])
        result = subprocess.run([TOOL, "list", "--json", meta], capture_output=True)
        self.assertEqual(result.returncode, 0)
        self.assertEqual([c["title"] for c in json.loads(result.stdout)[0]["chapters"]],
                         [t.decode("utf-8", errors="replace") for t in titles])

    def test_list_reports_each_unreadable_file_with_its_reason(self):
        junk = self.path("junk.mp4")
        with open(junk, "wb") as f:
            # Fixed bytes: some random draws probe as a raw audio format.
            f.write(random.Random(1234).randbytes(4096))
        text = self.path("notes.txt")
        with open(text, "w") as f:
            f.write("not media\n")
        folder = self.path("folder")
        os.mkdir(folder)
        cases = [
            (self.path("missing.mp4"), "cannot open: No such file or directory"),
            (folder, "cannot open: Is a directory (-r walks a folder)"),
            (text, "cannot open: Invalid data found when processing input"),
            (junk, "cannot open: Invalid data found when processing input"),
        ]
        if os.geteuid() != 0:  # root reads any file
            closed = self.copy_fixture("video.mp4", "closed.mp4")
            os.chmod(closed, 0)
            cases.append((closed, "cannot open: Permission denied"))
        result = run("list", fixture("video.mp4"), *[path for path, _ in cases])
        self.assertEqual(result.returncode, 1)
        self.assertIn("video.mp4: 3 chapters", result.stdout)
        self.assertEqual(own_stderr(result.stderr).splitlines(),
                         [f"chapters: {path}: {reason}" for path, reason in cases])

    # ---- usage ----

    def test_usage_errors_exit_2(self):
        for args in [[], ["frobnicate"], ["list"], ["list", "--bogus", "x"], ["strip"],
                     ["strip", "one"], ["strip", "a", "b", "c"], ["strip", "--in-place"],
                     ["strip", "--out-dir"], ["strip", "--out-dir", self.dir, "-j", "0", "x"],
                     ["strip", "--in-place", "--out-dir", self.dir, "x"]]:
            with self.subTest(args=args):
                self.assertEqual(run(*args).returncode, 2)

    def test_usage_messages_name_what_is_wrong(self):
        source = self.copy_fixture("video.mp4", "in.mp4")
        self.copy_fixture("video.mp4", "-flac.flac")
        os.mkdir(self.path("dir"))
        cases = [
            (["lsit", "in.mp4"], "unknown command 'lsit'; did you mean 'list'?"),
            (["stirp", "in.mp4", "o.mp4"], "unknown command 'stirp'; did you mean 'strip'?"),
            (["frobnicate"], "unknown command 'frobnicate'; the commands are list, strip"),
            (["in.mp4"], "unknown command 'in.mp4'; to show the chapters of that file: chapters list in.mp4"),
            (["strip", "in.mp4", "dir/"],
             "OUTPUT dir/ is a folder; to write the copy into it, use --out-dir dir/"),
            (["strip", "in.mp4", "./in.mp4"],
             "in.mp4 and ./in.mp4 are the same file; to strip it where it lies, use --in-place"),
            (["list", "-flac.flac"], "'-flac.flac' was read as an option, but it is a file: put '--' "
                                     "before the files (chapters list -- -flac.flac) or write it as ./-flac.flac"),
            (["strip", "--in-place", "-flac.flac"], "(chapters strip -- -flac.flac)"),
            (["strip", "-r", "dir", "out"], "-r writes with --in-place or --out-dir DIR"),
            (["strip", "-n", "-f", "in.mp4", "o.mp4"], "--force excludes --no-clobber"),
        ]
        before = sorted(os.listdir(self.dir))
        for args, message in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir)
                self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                self.assertIn(message, own_stderr(result.stderr).splitlines()[0])
                self.assertEqual(sorted(os.listdir(self.dir)), before)
        # Named as the messages say, the file is taken.
        for args in [["list", "--", "-flac.flac"], ["list", "./-flac.flac"]]:
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir)
                self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read(source), read(fixture("video.mp4")))

    def test_help_and_version(self):
        for args in [["--help"], ["-h"], ["list", "--help"], ["strip", "--help"]]:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 0)
                self.assertIn("usage: chapters", result.stdout)
                self.assertIn("Every FILE is a local file", result.stdout)
        version = run("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^chapters \d+\.\d+\.\d+\n$")

    def test_no_command_names_every_command(self):
        # The commands as --help lists them, each with what it does.
        helped = run("--help").stdout
        listed = helped.split("\nSubcommands:\n")[1].split("\n\n")[0]
        commands = [line.split(None, 1) for line in listed.splitlines()]
        names = [name for name, _ in commands]
        self.assertIn("set", names)
        first = helped.splitlines()[0].lower()
        self.assertEqual([name for name in names if name not in first], [])
        for args in [[], ["--verbose"]]:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                lines = own_stderr(result.stderr).splitlines()
                self.assertEqual(lines[0], "chapters: a command is required: " +
                                 ", ".join(names[:-1]) + " or " + names[-1])
                self.assertTrue(lines[1].startswith("usage: chapters "), lines)
                self.assertEqual([line.split(None, 1) for line in lines[2:-1]], commands)
                self.assertIn("chapters COMMAND --help", lines[-1])

    # ---- strip ----

    def test_strip_to_another_container(self):
        out = self.path("out.mkv")
        result = run("strip", fixture("video.mp4"), out)
        self.assertEqual((result.returncode, own_stderr(result.stderr)), (0, ""))
        self.assert_no_chapters(out)

    def test_strip_failures_name_the_file_and_the_cause(self):
        full = self.path("full.mp4")
        os.symlink("/dev/full", full)
        source = fixture("video.mp4")
        cases = [
            ([self.path("missing.mp4"), self.path("o.mp4")],
             "missing.mp4: cannot open: No such file or directory"),
            # FFmpeg's reason, told of the output named, not of its temporary file.
            # FFmpeg's reason (worded differently across releases), told of
            # the output named rather than of its temporary file.
            ([source, self.path("o.unknownext")],
             "output format for '" + self.path("o.unknownext") + "'"),
            ([source, self.path("no/such/dir/o.mp4")], "o.mp4: cannot write: No such file or directory"),
            ([source, full], "full.mp4: cannot write: not a regular file"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                result = run("strip", *args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(own_stderr(result.stderr).splitlines()), 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn(".chapters-", result.stderr)
                self.assertEqual(os.listdir(self.dir), ["full.mp4"])

    def test_an_input_that_cannot_be_opened_is_told_first(self):
        # Outputs of the input's own kind open the input only when the edit
        # cannot be made; the message stays the input's, before any refusal.
        junk = self.path("junk.mkv")
        with open(junk, "wb") as f:
            f.write(b"\x1a\x45\xdf\xa3 not really Matroska" * 10)
        existing = self.path("existing.mka")
        with open(existing, "wb") as f:
            f.write(b"keep me")
        for output in [self.path("fresh.mkv"), existing]:
            with self.subTest(output=output):
                result = run("strip", junk, output)
                self.assertEqual((result.returncode, own_stderr(result.stderr)),
                                 (1, f"chapters: {junk}: cannot open: "
                                     "Invalid data found when processing input\n"))
                self.assertEqual(sorted(os.listdir(self.dir)), ["existing.mka", "junk.mkv"])
                self.assertEqual(read(existing), b"keep me")

    def test_in_place_replaces_the_file_and_keeps_its_identity(self):
        target = self.copy_fixture("book.m4b")
        os.chmod(target, 0o640)
        # As root, the file of another user stays that user's.
        owner = (65534, 65534) if os.geteuid() == 0 else (os.getuid(), os.getgid())
        os.chown(target, *owner)
        link = self.path("link.m4b")
        os.symlink(target, link)
        # The copy path: an edit where the file lies would keep all this trivially.
        result = run("strip", "--in-place", "--remux", link)
        self.assertEqual((result.returncode, own_stderr(result.stderr)), (0, ""))
        self.assertTrue(os.path.islink(link))
        info = os.stat(target)
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
        self.assertEqual((info.st_uid, info.st_gid), owner)
        self.assert_no_chapters(target)
        self.assertEqual(sorted(os.listdir(self.dir)), ["book.m4b", "link.m4b"])

    def assert_in_place_failure_keeps_original(self, target, **kwargs):
        before = read(target)
        result = run("strip", "--in-place", target, **kwargs)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(own_stderr(result.stderr).splitlines()), 1, result.stderr)
        self.assertIn(os.path.basename(target) + ": cannot write: File too large", result.stderr)
        self.assertEqual(read(target), before)
        self.assertEqual(os.listdir(os.path.dirname(target)), [os.path.basename(target)])

    def test_in_place_in_an_unwritable_folder(self):
        # A file the user may write, in a folder where nothing can be created:
        # an edit where the file lies needs no new name; a copy does, and fails.
        folder = self.path("locked")
        os.mkdir(folder)
        target = os.path.join(folder, "video.mp4")
        command, env = [TOOL], None
        if os.geteuid() == 0:
            # Root writes anywhere: run the tool as an unprivileged user instead.
            if shutil.which("setpriv") is None:
                self.skipTest("setpriv is needed to drop root")
            # The build folder may be closed to that user: run copies from here.
            tool = self.path("chapters")
            shutil.copy(TOOL, tool)
            env = dict(os.environ)
            if LIBRARY:
                shutil.copy(LIBRARY, self.path(os.path.basename(LIBRARY)))
                env["LD_LIBRARY_PATH"] = self.dir
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool]
            if subprocess.run(command + ["--version"], capture_output=True, env=env).returncode:
                self.skipTest("the unprivileged user cannot run the tool")
        cases = [
            # options, exit status, what it says
            (["--remux"], 1, f"chapters: {target}: cannot write: Permission denied; the file is unchanged\n"),
            ([], 0, ""),
        ]
        for options, status, said in cases:
            with self.subTest(options=options):
                os.chmod(folder, 0o755)
                shutil.copyfile(fixture("video.mp4"), target)
                os.chmod(target, 0o644)
                if os.geteuid() == 0:
                    os.chown(target, 65534, 65534)
                os.chmod(folder, 0o555)
                before = read(target)
                result = subprocess.run(command + ["strip", "--in-place", *options, target],
                                        capture_output=True, text=True, env=env)
                self.assertEqual((result.returncode, own_stderr(result.stderr)), (status, said))
                self.assertEqual(os.listdir(folder), ["video.mp4"])
                if status:
                    self.assertEqual(read(target), before)
                else:
                    self.assert_no_chapters(target)

    def test_in_place_failure_while_writing_keeps_original(self):
        folder = self.path("small")
        os.mkdir(folder)
        target = os.path.join(folder, "video.mp4")
        shutil.copyfile(fixture("video.mp4"), target)

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))

        self.assert_in_place_failure_keeps_original(target, preexec_fn=limit_file_size)

    def test_batch_with_one_broken_file(self):
        inputs = [self.copy_fixture(n) for n in ["video.mp4", "video.mkv", "book.m4b", "programs.ts"]]
        broken = self.path("broken.mp4")
        with open(broken, "wb") as f:
            f.write(read(fixture("video.mp4"))[:300])
        out = self.path("out")
        os.mkdir(out)
        result = run("strip", "--out-dir", out, "-j", "3", *inputs, broken)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(own_stderr(result.stderr).splitlines(),
                         [f"chapters: {broken}: cannot open: Invalid data found when processing input"])
        self.assertEqual(sorted(os.listdir(out)),
                         sorted(os.path.basename(p) for p in inputs))
        for name in os.listdir(out):
            self.assert_no_chapters(os.path.join(out, name))

    def on_terminal(self, args):
        """(exit status, what a pseudo-terminal on standard error showed)."""
        leader, follower = pty.openpty()
        process = subprocess.Popen([TOOL, *args], stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closes with the tool
                break
            if not chunk:
                break
            shown += chunk
        os.close(leader)
        return process.wait(), shown.decode()

    def test_progress_line(self):
        inputs = [self.copy_fixture("video.mkv", f"v{i}.mkv") for i in range(3)]
        broken = self.path("broken.mkv")
        with open(broken, "wb") as f:
            f.write(b"not media")
        cases = [
            # name, on a terminal, options, inputs, what shows
            ("terminal", True, [], inputs, ["stripped 0/3 files", "stripped 3/3 files"]),
            ("one file", True, [], inputs[:1], []),
            ("piped", False, [], inputs, []),
            ("piped, asked for", False, ["--progress"], inputs, ["stripped 3/3 files\n"]),
            ("a failure", True, [], [inputs[0], broken], ["stripped 2/2 files, 1 failed"]),
        ]
        for name, terminal, options, files, shown in cases:
            with self.subTest(name):
                out = self.path("out-" + name.replace(" ", "-").replace(",", ""))
                args = [*options, "strip", "--out-dir", out, "-j", "2", *files]
                if terminal:
                    status, errors = self.on_terminal(args)
                else:
                    result = run(*args)
                    status, errors = result.returncode, result.stderr
                self.assertEqual(status, 1 if broken in files else 0, errors)
                for text in shown:
                    self.assertIn(text, errors)
                if not shown:
                    self.assertNotIn("stripped", errors)
                if terminal and shown:
                    # Redrawn in place, gone at the end; a failure on a line of its own.
                    self.assertTrue(errors.endswith("\r\x1b[K"), repr(errors))
                    self.assertNotIn("\n", errors.replace(f"chapters: {broken}", "").split("\r\n")[-1])
                if broken in files:
                    self.assertIn(f"\r\x1b[Kchapters: {broken}: cannot open", errors)

    def test_verbose_lines_are_whole(self):
        inputs = [self.copy_fixture(n, f"in{i}-{n}") for i, n in
                  enumerate(["video.mkv", "book.m4b", "programs.ts", "video.mp4"] * 3)]
        quiet = run("strip", "--out-dir", self.path("quiet"), "-j", "4", *inputs)
        self.assertEqual((quiet.returncode, own_stderr(quiet.stderr)), (0, ""))
        told = run("--verbose", "strip", "--out-dir", self.path("told"), "-j", "4", *inputs)
        self.assertEqual(told.returncode, 0, told.stderr)
        lines = own_stderr(told.stderr).splitlines()
        self.assertTrue(all(line.startswith("chapters: ") for line in lines), told.stderr)
        # One line for each file's way, and FFmpeg's messages on lines of their own.
        for path in inputs:
            output = self.path("told", os.path.basename(path))
            ways = [l for l in lines if l.startswith(f"chapters: {output}: ") and "FFmpeg:" not in l]
            self.assertEqual(len(ways), 1, told.stderr)
        self.assertTrue(any("FFmpeg: [" in line for line in lines), told.stderr)

    # ---- folders ----

    def make_tree(self):
        """A library: nested folders, hidden ones, a leftover temporary folder, not media."""
        tree = self.path("library")
        for rel, name in [("a/x.m4b", "book.m4b"), ("a/b/x.m4b", "book.m4b"), ("c/v.mkv", "video.mkv"),
                          ("c/plain.m4a", "plain.m4a"), (".hidden/h.m4b", "book.m4b"),
                          ("a/.x.m4b.chapters-AbC123/x.m4b", "book.m4b"), ("a/cover.jpg", "cover.jpg"),
                          ("c/chapters.ffmeta", "chapters.ffmeta")]:
            self.copy_fixture(name, os.path.join("library", rel))
        with open(os.path.join(tree, "notes.txt"), "w") as f:
            f.write("not media\n")
        os.symlink("a", os.path.join(tree, "link-to-a"))
        return tree

    def test_recursive_walk(self):
        tree = self.make_tree()
        taken = ["library/a/b/x.m4b", "library/a/x.m4b", "library/c/plain.m4a", "library/c/v.mkv"]
        leftover = "chapters: library/a/.x.m4b.chapters-AbC123: a temporary folder a stopped run of " \
                   "chapters left behind; not entered (remove it)"
        listed = run("list", "-r", "--json", "library", cwd=self.dir)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual([d["file"] for d in json.loads(listed.stdout)], taken)
        self.assertEqual(own_stderr(listed.stderr).splitlines(), [
            leftover, "chapters: skipped 4 entries that are not media files (--verbose names them)"])
        told = run("--verbose", "list", "-r", "library", cwd=self.dir)
        for line in ["library/a/cover.jpg: not media; skipped", "library/c/chapters.ffmeta: not media; skipped",
                     "library/notes.txt: not media; skipped",
                     "library/link-to-a: a link to a folder; not followed; skipped"]:
            self.assertIn("chapters: " + line, told.stderr.splitlines())
        # Mirrored below --out-dir, which is made: two x.m4b no longer collide.
        before = {rel: read(os.path.join(tree, rel)) for rel in ["a/x.m4b", "c/v.mkv"]}
        stripped = run("strip", "-r", "--out-dir", "out/new", "library", cwd=self.dir)
        self.assertEqual(stripped.returncode, 0, stripped.stderr)
        written = sorted(os.path.relpath(os.path.join(root, n), self.path("out", "new"))
                         for root, _, names in os.walk(self.path("out", "new")) for n in names)
        self.assertEqual(written, ["a/b/x.m4b", "a/x.m4b", "c/plain.m4a", "c/v.mkv"])
        for rel in written:
            self.assert_no_chapters(self.path("out", "new", rel))
        for rel, data in before.items():
            self.assertEqual(read(os.path.join(tree, rel)), data)
        # A re-run: everything exists; -n skips it, quietly unless asked.
        again = run("strip", "-r", "-n", "--out-dir", "out/new", "library", cwd=self.dir)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn("exists", again.stderr)
        refused = run("strip", "-r", "--out-dir", "out/new", "library", cwd=self.dir)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("out/new/a/x.m4b: exists; not overwritten (use --force)", refused.stderr)
        told = run("--verbose", "strip", "-r", "-n", "--out-dir", "out/new", "library", cwd=self.dir)
        self.assertIn("chapters: out/new/a/b/x.m4b: exists; skipped (--no-clobber)", told.stderr.splitlines())
        # An output folder inside the tree is not walked, on a re-run either.
        for options in [[], ["-n"]]:
            inside = run("strip", "-r", *options, "--out-dir", "library/stripped", "library", cwd=self.dir)
            self.assertEqual(inside.returncode, 0, inside.stderr)
        self.assertFalse(os.path.exists(self.path("library", "stripped", "stripped")))
        again = run("list", "-r", "--json", "library", cwd=self.dir)
        self.assertEqual(len(json.loads(again.stdout)), len(taken) * 2)  # the copies, once
        in_place = run("strip", "-r", "--in-place", "library", cwd=self.dir)
        self.assertEqual(in_place.returncode, 0, in_place.stderr)
        for rel in taken:
            self.assert_no_chapters(self.path(rel))
        self.assertEqual(len(self.chapters_of(self.path("library", ".hidden", "h.m4b"))), 3)
        self.assertEqual(read(self.path("library", "a", ".x.m4b.chapters-AbC123", "x.m4b")),
                         read(fixture("book.m4b")))

    def test_leftovers_are_never_inputs(self):
        self.make_tree()
        leftover = "library/a/.x.m4b.chapters-AbC123/x.m4b"
        for args in [["list", leftover], ["strip", "--in-place", leftover],
                     ["strip", leftover, "copy.m4b"], ["strip", "--out-dir", "out", leftover]]:
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(own_stderr(result.stderr),
                                 f"chapters: {leftover}: is in a temporary folder a stopped "
                                 "run of chapters left behind; not taken (remove the folder)\n")
        self.assertFalse(os.path.exists(self.path("copy.m4b")))
        self.assertEqual(read(self.path(leftover)), read(fixture("book.m4b")))

    # ---- operands are file names ----

    def test_operands_are_file_names_never_protocols(self):
        self.copy_fixture("video.mp4", "concat:video.mp4")
        self.copy_fixture("book.m4b", "Part1:Intro.m4b")
        self.copy_fixture("video.mkv", "plain.mkv")
        listed = run("list", "concat:video.mp4", "Part1:Intro.m4b", cwd=self.dir)
        self.assertEqual((listed.returncode, own_stderr(listed.stderr)), (0, ""))
        self.assertIn("concat:video.mp4: 3 chapters", listed.stdout)
        self.assertIn("Part1:Intro.m4b: 3 chapters", listed.stdout)
        # Read as FFmpeg would, this is the file plain.mkv; it is a missing file.
        missing = run("list", "concat:plain.mkv", cwd=self.dir)
        self.assertEqual(missing.returncode, 1)
        self.assertEqual(missing.stdout, "")
        stripped = run("strip", "Part1:Intro.m4b", "Part2:Outro.m4b", cwd=self.dir)
        self.assertEqual((stripped.returncode, own_stderr(stripped.stderr)), (0, ""))
        self.assert_no_chapters(self.path("Part2:Outro.m4b"))
        in_place = run("strip", "--in-place", "concat:video.mp4", cwd=self.dir)
        self.assertEqual((in_place.returncode, own_stderr(in_place.stderr)), (0, ""))
        self.assert_no_chapters(self.path("concat:video.mp4"))


if __name__ == "__main__":
    main()
