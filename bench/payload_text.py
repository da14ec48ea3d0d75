#!/usr/bin/env python3
"""Writes the text that the kova-tool of bench/payload_bench.sh prints.

Usage: payload_text.py mixed|ascii SIZE OUT

mixed: lines of 128 bytes, each holding a double quote, an "é" (two bytes
       of UTF-8), a "<", a tab and its newline among ASCII letters: every
       line needs escapes in JSON and holds a multi-byte sequence.
ascii: lines of 128 bytes, ASCII letters and a newline.
The letters shift from line to line; SIZE bytes in all (the last line is
cut short when SIZE is not a multiple of 128).
"""
import sys

LINE = 128
LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" * 4


def line(kind, shift):
    if kind == "ascii":
        return (LETTERS[shift:shift + LINE - 1] + "\n").encode()
    # 122 letters around the five special characters (é is two bytes).
    x = LETTERS[shift:shift + LINE - 6]
    return (x[:40] + '"' + x[40:80] + "é" + x[80:100] + "<" + x[100:110] + "\t" + x[110:] +
            "\n").encode()


def main():
    kind, size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind not in ("mixed", "ascii"):
        sys.exit(__doc__)
    block = b"".join(line(kind, shift) for shift in range(52))
    assert all(len(line(kind, s)) == LINE for s in range(52))
    data = block * (size // len(block) + 1)
    with open(out, "wb") as f:
        f.write(memoryview(data)[:size])


if __name__ == "__main__":
    main()
