#!/usr/bin/env python3
"""Prints the headline speed figures from a q3bench JSON report (--benchmark_out):
the embedded song's and a sparse General MIDI file's real-time factors on one core (CPU time) and
the share of one core that 64 heavy voices, and 64 of the heaviest audible patch, take at 44.1 kHz. With --callgrind Q3 it also counts the instructions of
`Q3 render` of the embedded song under valgrind's callgrind, a figure that does not depend on load.
  python3 bench/headline.py build/bench.json [--callgrind build/q3]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile


def counter(report, name, key):
    for b in report["benchmarks"]:
        if b["name"] == name and key in b:
            return b[key]
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("report")
    parser.add_argument("--callgrind", metavar="Q3", help="also count `Q3 render` of the embedded song")
    args = parser.parse_args()
    with open(args.report) as f:
        report = json.load(f)
    for name, what in (("BM_EmbeddedSongRender", "embedded song"), ("BM_SparseMidiRender", "sparse MIDI file")):
        factor = counter(report, name, "realtime_factor")
        if factor is not None:
            print(f"{what}: {factor:.1f} x real time on one core (CPU time)")
    for name, what in (("BM_SixtyFourHeavyVoices", "64 heavy voices"),
                       ("BM_SixtyFourHeaviestVoices", "64 voices of the heaviest audible patch")):
        share = counter(report, name, "core_percent")
        if share is not None:
            print(f"{what} at 44.1 kHz: {share:.1f} % of one core (CPU time)")
    if args.callgrind:
        with tempfile.TemporaryDirectory(prefix="q3-headline-") as tmp:
            wav = os.path.join(tmp, "song.wav")
            result = subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=no",
                                     "--callgrind-out-file=" + os.path.join(tmp, "cg.out"),
                                     args.callgrind, "render", "-o", wav],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
            found = re.findall(r"Collected : (\d+)", result.stderr)
            if result.returncode != 0 or not found:
                print(f"callgrind run failed: {result.stderr[-400:]}", file=sys.stderr)
                return 1
            info = subprocess.run([args.callgrind, "info", "--json"], capture_output=True, text=True, check=True)
            seconds = json.loads(info.stdout)["durationSeconds"] + 5.0  # the render's 5-second tail
            count = int(found[-1])
            print(f"embedded song under callgrind: {count / 1e9:.2f} G instructions, "
                  f"{count / seconds / 1e6:.0f} M per second of music")
    return 0


if __name__ == "__main__":
    sys.exit(main())
