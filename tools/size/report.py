#!/usr/bin/env python3
"""Size report of the player programs: each section's bytes in the file and in memory, the file's
total against its limit, and the packed song's share. A Windows player packed behind its start-up
stub is followed by the program it holds (q3player-unpacked.exe or q3player-unpacked beside it) and
its sections. Where the linker's map lies beside that program (q3player-unpacked.map), the bytes per unit
and per function follow, and for a packed program what each unit costs packed (--exepack names
the q3exepack that measures it).

usage: report.py [--exepack Q3EXEPACK] PACKED_SONG_CPP PROGRAM:LIMIT...
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import units  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def pe_sections(data):
    at = struct.unpack_from("<I", data, 0x3C)[0]
    count, = struct.unpack_from("<H", data, at + 6)
    optional, = struct.unpack_from("<H", data, at + 20)
    table = at + 24 + optional
    for i in range(count):
        name, vsize, _, raw = struct.unpack_from("<8sIII", data, table + 40 * i)
        yield name.rstrip(b"\0").decode(), raw, vsize


def elf_segments(data):
    """A program without section headers (the packed player's stub): its loaded segments."""
    phoff, = struct.unpack_from("<Q", data, 0x20)
    size, count = struct.unpack_from("<HH", data, 0x36)
    for i in range(count):
        kind, flags, _, _, _, filesz, memsz = struct.unpack_from("<IIQQQQQ", data, phoff + size * i)
        if kind == 1:  # PT_LOAD
            label = "segment " + "".join(c if flags & bit else "-" for c, bit in (("r", 4), ("w", 2), ("x", 1)))
            yield label, filesz, memsz


def elf_sections(data):
    shoff, = struct.unpack_from("<Q", data, 0x28)
    size, count, names = struct.unpack_from("<HHH", data, 0x3A)
    if count == 0:
        yield from elf_segments(data)
        return
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + size * i) for i in range(count)]
    strings = headers[names][4]
    for name, kind, flags, _, offset, length in headers[1:]:
        if not flags & 2:  # not loaded: the section-name table and the like
            continue
        label = data[strings + name:data.index(b"\0", strings + name)].decode()
        yield label, 0 if kind == 8 else length, length  # 8: no bits in the file (.bss)


def print_sections(data, sections, indent="  "):
    print(f"{indent}{'section':<20} {'in file':>8} {'in memory':>10}")
    placed = 0
    for name, raw, vsize in sections:
        print(f"{indent}{name:<20} {raw:>8} {vsize:>10}")
        placed += raw
    print(f"{indent}{'(headers, padding)':<20} {len(data) - placed:>8}")


def main():
    exepack = None
    if len(sys.argv) > 2 and sys.argv[1] == "--exepack":
        exepack = sys.argv[2]
        del sys.argv[1:3]
    source = open(sys.argv[1]).read()
    packed = int(re.search(r"kPackedSongSize = (\d+)", source).group(1))
    image = int(re.search(r"kSongImageSize = (\d+)", source).group(1))
    print(f"song image {image} bytes, packed {packed} ({100 * packed / image:.1f} %)")
    for target in sys.argv[2:]:
        path, limit = target.rsplit(":", 1)
        data = open(path, "rb").read()
        sections = pe_sections(data) if data[:2] == b"MZ" else elf_sections(data)
        print(f"\n{path}: {len(data)} bytes (limit {limit}); the packed song is "
              f"{100 * packed / len(data):.1f} % of it")
        print_sections(data, sections)
        folder = os.path.dirname(path)
        inner = os.path.join(folder, "q3player-unpacked.exe")
        packed_program = os.path.join(folder, "PackedProgram.cpp")
        if data[:2] == b"MZ" and os.path.exists(inner) and os.path.exists(packed_program):
            held = int(re.search(r"kPackedProgramSize = (\d+)", open(packed_program).read()).group(1))
            inner_data = open(inner, "rb").read()
            print(f"  it holds {inner} ({len(inner_data)} bytes) packed to {held} bytes:")
            print_sections(inner_data, pe_sections(inner_data), "    ")
            if len(inner_data) > int(limit):
                print(f"    {len(inner_data) - int(limit)} bytes over the limit without the packer")
            inner_map = os.path.join(folder, "q3player-unpacked.map")
            if os.path.exists(inner_map):
                units.print_units(inner_map, ROOT, inner, exepack, indent="    ")
                units.print_modes(inner_map, ROOT, inner, exepack, indent="    ")
        elif data[:4] == b"\x7fELF" and os.path.exists(path + "-unpacked"):
            inner = path + "-unpacked"
            inner_data = open(inner, "rb").read()
            held = os.path.join(folder, "PackedElf.cpp")
            held = int(re.search(r"kPackedElfSize = (\d+)", open(held).read()).group(1)) if os.path.exists(held) else 0
            print(f"  it holds {inner} ({len(inner_data)} bytes) packed to {held} bytes:")
            print_sections(inner_data, elf_sections(inner_data), "    ")
            if os.path.exists(inner + ".map"):
                units.print_units(inner + ".map", ROOT, indent="    ")
        if len(data) > int(limit):
            print(f"  {len(data) - int(limit)} bytes over the limit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
