#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Loads the built library the way a foreign host does (by path, through
ctypes), binds the exports by their symbol names, and walks the typical road:
open, count, time and title of every chapter, copy without chapters, close."""
import ctypes
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import unittest

LIBRARY = sys.argv[1] if len(sys.argv) > 1 else None
FIXTURES = sys.argv[2] if len(sys.argv) > 2 else None
READ_NAME_SYMBOL = "_Z16ReadChaptersNameP14ChapterContexts"


def bind(path):
    lib = ctypes.CDLL(path)
    lib.OpenMP4File.argtypes = [ctypes.c_char_p]
    lib.OpenMP4File.restype = ctypes.c_void_p
    lib.CloseMP4File.argtypes = [ctypes.c_void_p]
    lib.CloseMP4File.restype = None
    lib.ReadChaptersCount.argtypes = [ctypes.c_void_p]
    lib.ReadChaptersCount.restype = ctypes.c_uint16
    lib.ReadChaptersTime.argtypes = [ctypes.c_void_p, ctypes.c_int16]
    lib.ReadChaptersTime.restype = ctypes.c_double
    lib.ClearChapters.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.ClearChapters.restype = ctypes.c_bool
    read_name = getattr(lib, READ_NAME_SYMBOL)
    read_name.argtypes = [ctypes.c_void_p, ctypes.c_int16]
    read_name.restype = ctypes.c_char_p
    return lib, read_name


class ForeignHost(unittest.TestCase):
    def setUp(self):
        self.lib, self.read_name = bind(LIBRARY)

    def test_typical_road(self):
        lib = self.lib
        handle = lib.OpenMP4File(os.path.join(FIXTURES, "video.mp4").encode())
        self.assertTrue(handle)
        try:
            self.assertEqual(lib.ReadChaptersCount(handle), 3)
            chapters = [(round(lib.ReadChaptersTime(handle, i), 3), self.read_name(handle, i))
                        for i in range(3)]
            self.assertEqual(chapters, [(0.0, b"Opening"), (1.0, b"Middle"), (2.0, b"End")])
            self.assertIsNone(self.read_name(handle, 3))
            with tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "stripped.mp4")
                self.assertTrue(lib.ClearChapters(handle, out.encode()))
                probe = subprocess.run(
                    ["ffprobe", "-v", "error", "-show_chapters", "-of", "csv=p=0", out],
                    check=True, capture_output=True, text=True)
                self.assertEqual(probe.stdout.strip(), "")
                copy = lib.OpenMP4File(out.encode())
                self.assertTrue(copy)
                self.assertEqual(lib.ReadChaptersCount(copy), 0)
                lib.CloseMP4File(copy)
            # The source's chapters are still there after the copy.
            self.assertEqual(self.read_name(handle, 1), b"Middle")
        finally:
            lib.CloseMP4File(handle)

    def test_failures_are_plain_values(self):
        lib = self.lib
        self.assertIsNone(lib.OpenMP4File(b"/nonexistent/file.mp4"))
        self.assertEqual(lib.ReadChaptersCount(None), 0)
        self.assertEqual(lib.ReadChaptersTime(None, 0), 0.0)
        self.assertIsNone(self.read_name(None, 0))
        self.assertFalse(lib.ClearChapters(None, b"x.mp4"))
        lib.CloseMP4File(None)

    def test_read_error_during_the_copy_is_a_failure(self):
        # A local server that promises the whole file and sends only the
        # first half: reading the input fails in the middle of the copy.
        data = open(os.path.join(FIXTURES, "programs.ts"), "rb").read()
        sent = {"bytes": len(data)}

        class Server(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:sent["bytes"]])
                self.close_connection = True

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{server.server_port}/programs.ts".encode()
        try:
            with tempfile.TemporaryDirectory() as tmp:
                for sent_bytes, expected in [(len(data), True), (len(data) // 2, False)]:
                    sent["bytes"] = sent_bytes
                    handle = self.lib.OpenMP4File(url)
                    self.assertTrue(handle)
                    out = os.path.join(tmp, f"{sent_bytes}.ts").encode()
                    self.assertEqual(self.lib.ClearChapters(handle, out), expected)
                    # A stream from a server cannot be read a second time.
                    self.assertFalse(self.lib.ClearChapters(handle, out + b".again.ts"))
                    self.lib.CloseMP4File(handle)
        finally:
            server.shutdown()
            server.server_close()

    def test_only_six_symbols_are_exported(self):
        nm = subprocess.run(["nm", "-D", "--defined-only", LIBRARY],
                            check=True, capture_output=True, text=True)
        names = sorted(line.split()[-1] for line in nm.stdout.splitlines() if line.strip())
        # Each under the version node, which the linker adds as a symbol of its own.
        exports = ["OpenMP4File", "CloseMP4File", "ReadChaptersCount", "ReadChaptersTime",
                   "ClearChapters", READ_NAME_SYMBOL]
        self.assertEqual(names, sorted([name + "@@LIBCHAPTERS_1.0" for name in exports]
                                       + ["LIBCHAPTERS_1.0"]))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
