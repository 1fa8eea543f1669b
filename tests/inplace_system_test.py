#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The in-place editor and the write path as the system sees them: the calls
they make (strace), a reflink on a file system that has them (XFS on a loop
device, as root), a rename that cannot refuse to replace, FIFOs, and the
attributes a copy keeps.

usage: inplace_system_test.py INPLACE_DRIVER TOOL FIXTURES_DIR
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

DRIVER, TOOL, FIXTURES = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
EDITED, UNTOUCHED = 0, 3


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, **kwargs)


def has(program):
    return shutil.which(program) is not None


def sanitized(program):
    """True when `program` carries a sanitizer runtime, which refuses LD_PRELOAD and slows strace."""
    return "libasan" in run("ldd", program).stdout or "libtsan" in run("ldd", program).stdout


def chapters(path):
    out = run("ffprobe", "-v", "error", "-show_chapters", "-of", "csv", path).stdout
    return [line for line in out.splitlines() if line.startswith("chapter")]


# A shared object that takes renameat2 away, as on file systems that cannot
# refuse to replace in the rename itself; with APPEAR set, the target name
# appears just before the call, as if another program made it meanwhile.
SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned flags) {
    (void)olddirfd; (void)oldpath; (void)newdirfd; (void)flags;
    if (getenv("APPEAR")) {
        int fd = open(newpath, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) { (void)!write(fd, "someone else's\n", 15); close(fd); }
    }
    errno = EINVAL;
    return -1;
}
"""


class SystemTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="chapters-system-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def copy(self, fixture, name=None, folder=None):
        target = os.path.join(folder or self.dir, name or fixture)
        shutil.copyfile(os.path.join(FIXTURES, fixture), target)
        return target

    def strace(self, *command):
        """The calls a command makes, as strace writes them, and its exit status."""
        log = self.path("strace.log")
        # LeakSanitizer cannot run under a tracer.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        result = run("strace", "-f", "-qq", "-o", log, "-e",
                     "trace=pwrite64,fsync,fdatasync,renameat2,rename,link,unlink,ioctl", *command, env=env)
        with open(log) as f:
            return f.read().splitlines(), result

    @unittest.skipUnless(has("strace"), "needs strace")
    def test_an_edit_is_synced_after_its_last_write(self):
        """An fsync follows the last pwrite64 of an edit, on the same descriptor,
        and one follows each phase: at least three for an MP4 with a text track."""
        for command in ([DRIVER, "edit"], [TOOL, "strip", "--in-place"]):
            with self.subTest(command[-1]):
                path = self.copy("video.mp4", "synced.mp4")
                calls, result = self.strace(*command, path)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(chapters(path), [])
                writes = [i for i, c in enumerate(calls) if "pwrite64(" in c]
                syncs = [i for i, c in enumerate(calls) if re.search(r"\bf(data)?sync\(", c)]
                self.assertTrue(writes)
                last = calls[writes[-1]]
                fd = re.search(r"pwrite64\((\d+),", last).group(1)
                after = [calls[i] for i in syncs if i > writes[-1]]
                self.assertTrue(any(re.search(r"fsync\(%s\)" % fd, c) for c in after), "\n".join(calls))
                self.assertGreaterEqual(len([i for i in syncs if writes[0] < i]), 3, "\n".join(calls))

    @unittest.skipUnless(has("strace"), "needs strace")
    def test_a_new_output_is_renamed_without_replacing(self):
        calls, result = self.strace(TOOL, "strip", os.path.join(FIXTURES, "video.mkv"), self.path("new.mkv"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(any("renameat2(" in c and "RENAME_NOREPLACE" in c and c.endswith("= 0") for c in calls),
                        "\n".join(calls))

    @unittest.skipUnless(has("cc"), "needs a C compiler")
    def test_without_renameat2_a_name_that_appears_is_kept(self):
        """Where the rename cannot refuse, a hard link does: a new output is
        written, and a file that appeared meanwhile under its name is kept."""
        if sanitized(TOOL):
            self.skipTest("a sanitized tool refuses LD_PRELOAD")
        source, shim = self.path("shim.c"), self.path("shim.so")
        with open(source, "w") as f:
            f.write(SHIM)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, source], check=True)
        env = dict(os.environ, LD_PRELOAD=shim)

        made = run(TOOL, "strip", os.path.join(FIXTURES, "video.mkv"), self.path("linked.mkv"), env=env)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(chapters(self.path("linked.mkv")), [])
        self.assertEqual(os.stat(self.path("linked.mkv")).st_nlink, 1)

        env["APPEAR"] = "1"
        kept = run(TOOL, "strip", os.path.join(FIXTURES, "video.mkv"), self.path("appears.mkv"), env=env)
        self.assertEqual(kept.returncode, 1, kept.stderr)
        self.assertIn("exists; not overwritten", kept.stderr)
        with open(self.path("appears.mkv")) as f:
            self.assertEqual(f.read(), "someone else's\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["appears.mkv", "linked.mkv", "shim.c", "shim.so"])

    def test_fifos_and_devices_are_refused_before_they_are_opened(self):
        fifo = self.path("pipe.mp4")
        os.mkfifo(fifo)
        for command in ([DRIVER, "edit", fifo], [TOOL, "strip", "--in-place", fifo],
                        [TOOL, "strip", fifo, self.path("out.mp4")], [TOOL, "strip", "--in-place", "/dev/null"]):
            with self.subTest(" ".join(command[1:])):
                result = run(*command, timeout=20)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("not a regular file", result.stdout + result.stderr)
        self.assertFalse(os.path.exists(self.path("out.mp4")))

    def test_a_3gp_is_edited_in_place(self):
        path = self.path("phone.3gp")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", os.path.join(FIXTURES, "video.mp4"),
                        "-map", "0:v", "-map", "0:a", "-c", "copy", "-f", "3gp", path], check=True)
        self.assertTrue(chapters(path))
        result = run(DRIVER, "edit", path)
        self.assertEqual(result.returncode, EDITED, result.stdout)
        self.assertEqual(chapters(path), [])

    def test_a_copy_in_place_keeps_mode_and_owner(self):
        """The copy path of --in-place (--remux) gives the new file the old one's
        mode, and its owner and group where the user may set them."""
        path = self.copy("book.m4b", "kept.m4b")
        os.chmod(path, 0o640)
        owner = (65534, 65534) if os.geteuid() == 0 else (os.getuid(), os.getgid())
        os.chown(path, *owner)
        before = os.stat(path)
        result = run(TOOL, "--verbose", "strip", "--in-place", "--remux", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("copied (--remux)", result.stderr)
        after = os.stat(path)
        self.assertNotEqual(after.st_ino, before.st_ino, "the copy path replaces the file")
        self.assertEqual(stat.S_IMODE(after.st_mode), 0o640)
        self.assertEqual((after.st_uid, after.st_gid), owner)
        self.assertEqual(chapters(path), [])

    @unittest.skipUnless(has("setpriv") and has("prlimit"), "needs util-linux")
    def test_a_batch_under_a_process_limit_runs_without_threads(self):
        """With no thread to be had (one process allowed to an unprivileged
        user), -j 4 runs inline: every file is stripped, nothing aborts."""
        if os.geteuid() != 0:
            self.skipTest("switching to another user needs root")
        if sanitized(TOOL):
            self.skipTest("a sanitizer's runtime needs threads of its own")
        os.chmod(self.dir, 0o777)
        unprivileged = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        if run(*unprivileged, TOOL, "--version").returncode != 0:
            self.skipTest("the build is out of an unprivileged user's reach (a checkout under /root)")
        names = [self.copy("video.mp4", "limited-%d.mp4" % i) for i in range(3)]
        names.append(self.copy("video.mkv", "limited.mkv"))
        for name in names:
            os.chown(name, 65534, 65534)
        result = run(*unprivileged, "prlimit", "--nproc=1", "--", TOOL, "strip", "--in-place", "-j", "4", *names)
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in names:
            self.assertEqual(chapters(name), [], name)

    @unittest.skipUnless(has("mkfs.xfs") and has("strace"), "needs xfsprogs and strace")
    def test_a_copy_of_one_kind_is_a_reflink_on_xfs(self):
        """On a file system that shares extents, `strip IN OUT` of one kind clones
        IN (FICLONE) before it edits the copy."""
        if os.geteuid() != 0:
            self.skipTest("a loop device needs root")
        image, mount = self.path("xfs.img"), self.path("mnt")
        os.mkdir(mount)
        with open(image, "wb") as f:
            f.truncate(320 << 20)
        if run("mkfs.xfs", "-q", "-m", "reflink=1", image).returncode != 0:
            self.skipTest("mkfs.xfs failed")
        if run("mount", "-o", "loop", image, mount).returncode != 0:
            self.skipTest("cannot mount a loop device here")
        try:
            source = self.copy("video.mkv", "in.mkv", mount)
            for command in ([DRIVER, "copy", source, os.path.join(mount, "copy.mkv")],
                            [TOOL, "--verbose", "strip", source, os.path.join(mount, "out.mkv")]):
                with self.subTest(command[-2]):
                    calls, result = self.strace(*command)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertTrue(any(re.search(r"ioctl\(\d+, (FICLONE|BTRFS_IOC_CLONE)\b.*= 0$", c) for c in calls),
                                    "\n".join(calls))
                    self.assertIn("edited in place", result.stdout + result.stderr)
            self.assertEqual(chapters(os.path.join(mount, "out.mkv")), [])
            self.assertTrue(chapters(source), "the input keeps its chapters")
        finally:
            run("umount", mount)


if __name__ == "__main__":
    unittest.main()
