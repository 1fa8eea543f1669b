#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a copy of an Ogg file whose next-to-last page repeats the granule
position of the page before it, with that page's CRC computed anew. Such
files exist (a tag library's empty Vorbis sample is one). FFmpeg's demuxer
times the first packet of a page by the granule of the page before, so with
one packet a page the last two packets share a timestamp. No encoder writes
one.

usage: ogg_repeated_granule.py INPUT.ogg OUTPUT.ogg
"""
import struct
import sys


def ogg_crc(page):
    # CRC-32 with polynomial 0x04c11db7, not reflected, initial value 0.
    crc = 0
    for byte in page:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def pages(data):
    at = 0
    while at < len(data):
        if data[at:at + 4] != b"OggS":
            raise SystemExit("not an Ogg page at byte %d" % at)
        count = data[at + 26]
        size = 27 + count + sum(data[at + 27:at + 27 + count])
        yield at, size
        at += size


def main():
    source, target = sys.argv[1:3]
    data = bytearray(open(source, "rb").read())
    found = list(pages(data))
    if len(found) < 4:
        raise SystemExit("need three pages after the first")
    (before, _), (page, size) = found[-3], found[-2]
    data[page + 6:page + 14] = data[before + 6:before + 14]
    data[page + 22:page + 26] = b"\0\0\0\0"
    crc = ogg_crc(bytes(data[page:page + size]))
    data[page + 22:page + 26] = struct.pack("<I", crc)
    open(target, "wb").write(bytes(data))


if __name__ == "__main__":
    main()
