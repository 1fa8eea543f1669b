#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a small Blu-ray (PGS) subtitle stream, a .sup file: bitmap
subtitles, which no FFmpeg encoder writes. Each display set is a
presentation composition that shows no object, then its end segment: enough
for a demuxer and a muxer, which never look at the pictures.

usage: copy_pgs_subtitles.py OUTPUT.sup
"""
import struct
import sys

WIDTH, HEIGHT = 96, 64


def segment(kind, payload, seconds):
    ticks = int(seconds * 90000)  # PGS times are in 90 kHz ticks
    return b"PG" + struct.pack(">IIBH", ticks, ticks, kind, len(payload)) + payload


def display_set(number, seconds):
    # Video size, frame rate code, composition number, state (epoch start),
    # no palette update, palette 0, no composition objects.
    composition = struct.pack(">HHBHBBBB", WIDTH, HEIGHT, 0x10, number, 0x80, 0, 0, 0)
    return segment(0x16, composition, seconds) + segment(0x80, b"", seconds)


def main():
    with open(sys.argv[1], "wb") as out:
        for number, seconds in enumerate((0.5, 1.25, 1.5, 2.0, 2.5)):
            out.write(display_set(number, seconds))


if __name__ == "__main__":
    main()
