#!/usr/bin/env python3
"""What libq3play adds to a program: for each build folder, the empty C program and the programs
on the library (bench/libsize: pull mode, device playback), on the whole library and on the one
built for the embedded song (as its player is: only the modes and effects the song reaches), their
file sizes and loaded bytes (code and data in the file), and the difference from the empty program.
The song is not counted.

usage: library.py BUILD_DIR...
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import elf_sections, pe_sections  # noqa: E402


def measure(path):
    data = open(path, "rb").read()
    sections = pe_sections(data) if data[:2] == b"MZ" else elf_sections(data)
    return len(data), sum(raw for _, raw, _ in sections)


def main():
    for folder in sys.argv[1:]:
        suffix = ".exe" if os.path.exists(os.path.join(folder, "libsize-empty.exe")) else ""
        archive = os.path.join(folder, "libq3play.a")
        print(f"\n{folder}: libq3play.a {os.path.getsize(archive)} bytes")
        print(f"  {'program':<24} {'file':>8} {'loaded':>8} {'added file':>11} {'added loaded':>13}")
        base = measure(os.path.join(folder, "libsize-empty" + suffix))
        for kind in ("empty", "pull", "device", "pull-song", "device-song"):
            size, loaded = measure(os.path.join(folder, f"libsize-{kind}{suffix}"))
            print(f"  {'libsize-' + kind + suffix:<24} {size:>8} {loaded:>8} {size - base[0]:>11} {loaded - base[1]:>13}")


if __name__ == "__main__":
    main()
