#!/usr/bin/env python3
"""Renders a song image with `q3 render` and prints its loudness and clamped samples.

Usage: python3 data/compose/measure.py [BUILD_DIR] [IMAGE]
Loudness: ffmpeg's ebur128 filter (integrated loudness, EBU R 128 / ITU-R BS.1770). Clamped
samples: 16-bit samples at or beyond +-32600, where the output's conversion saturates.
"""
import array
import os
import re
import subprocess
import sys
import tempfile
import wave

build = sys.argv[1] if len(sys.argv) > 1 else "build"
image = sys.argv[2:3]
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "song.wav")
    subprocess.run([os.path.join(build, "q3"), "render", *image, "-o", out], check=True)
    report = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", out, "-af", "ebur128=peak=sample", "-f", "null", "-"],
                            capture_output=True, text=True, check=True).stderr
    summary = report[report.rindex("Summary:"):]
    loudness = re.search(r"I:\s+(-?[\d.]+) LUFS", summary).group(1)
    lra = re.search(r"LRA:\s+(-?[\d.]+) LU", summary).group(1)
    peak = re.search(r"Peak:\s+(-?[\d.]+|-inf) dBFS", summary).group(1)
    w = wave.open(out)
    samples = array.array("h", w.readframes(w.getnframes()))
    clamped = sum(1 for v in samples if v >= 32600 or v <= -32600)
    print(f"length {w.getnframes() / w.getframerate():.2f} s, integrated loudness {loudness} LUFS, "
          f"loudness range {lra} LU, sample peak {peak} dBFS, "
          f"clamped {clamped} of {len(samples)} samples ({100.0 * clamped / len(samples):.4f} %)")
