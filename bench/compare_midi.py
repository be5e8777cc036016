#!/usr/bin/env python3
"""Renders MIDI files with q3, FluidSynth and TiMidity++ and compares how fast each renders.

For every file and renderer: the median wall time of several runs of the whole command (start-up,
reading the file and the sound bank, synthesis, writing the WAV file), and the real-time factor:
seconds of music (the file's length to its last event, as `q3 info` reports it) per second of wall
time. Peers that are not installed are installed with apt-get when the script runs as root.

With --callgrind it counts instead the instructions each whole command executes under valgrind's
callgrind (installed when missing, as root), per second of music: a figure that does not depend on
the machine's load (one run each; valgrind slows the renderers some fifty times).

Without files it takes General MIDI files that Debian packages ship (see bench/MIDI_FILES.md):
  python3 bench/compare_midi.py [--q3 build/q3] [--runs 3] [--similarity] [--callgrind] [FILE.mid ...]
"""
import argparse
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
PEER_PACKAGES = {"fluidsynth": ["fluidsynth", "fluid-soundfont-gm"], "timidity": ["timidity"]}
OPENMSX = "/usr/share/games/openttd/baseset/openmsx/"
DEFAULT_FILES = [OPENMSX + name for name in
                 ("keep_on_rolling.mid", "tttheme2.mid", "city_blues_redfarn.mid", "harp_harmony.mid")]
FILE_PACKAGES = ["openttd-openmsx"]


def apt_install(packages):
    missing = [p for p in packages
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout.find("install ok installed") < 0]
    if not missing:
        return True
    if os.geteuid() != 0:
        print(f"not root: cannot install {' '.join(missing)}", file=sys.stderr)
        return False
    print(f"installing {' '.join(missing)}", file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], env=env, check=False)
    return subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                          env=env, stdout=subprocess.DEVNULL).returncode == 0


def most_simultaneous_notes(path):
    """The largest number of notes held at once, over all channels (a note-on without its note-off)."""
    data = open(path, "rb").read()
    if data[:4] != b"MThd":
        return None
    pos = 8 + struct.unpack(">I", data[4:8])[0]
    events = []  # (tick, order, +1 note-on / -1 note-off, channel, note)
    order = 0
    while pos + 8 <= len(data):
        kind, length = data[pos:pos + 4], struct.unpack(">I", data[pos + 4:pos + 8])[0]
        start, end = pos + 8, min(pos + 8 + length, len(data))
        pos = start + length
        if kind != b"MTrk":
            continue
        p, tick, status = start, 0, 0
        while p < end:
            delta = 0
            while True:
                b = data[p]
                p += 1
                delta = delta << 7 | (b & 0x7F)
                if b < 0x80:
                    break
            tick += delta
            b = data[p]
            if b >= 0x80:
                status = b
                p += 1
            if status in (0xF0, 0xF7) or status == 0xFF:
                if status == 0xFF:
                    p += 1
                n = 0
                while True:
                    c = data[p]
                    p += 1
                    n = n << 7 | (c & 0x7F)
                    if c < 0x80:
                        break
                p += n
                status = 0
                continue
            size = 1 if status & 0xF0 in (0xC0, 0xD0) else 2
            a, v = data[p], data[p + 1] if size == 2 else 0
            p += size
            if status & 0xF0 == 0x90 and v > 0:
                events.append((tick, order, 1, status & 15, a))
            elif status & 0xF0 == 0x80 or status & 0xF0 == 0x90:
                events.append((tick, order, -1, status & 15, a))
            order += 1
    events.sort(key=lambda e: (e[0], e[2], e[1]))  # at one tick, note-offs first
    held, most = {}, 0
    for _, _, step, ch, note in events:
        key = (ch, note)
        if step > 0:
            held[key] = held.get(key, 0) + 1
        elif held.get(key):
            held[key] -= 1
        most = max(most, sum(held.values())) if step > 0 else most
    return most


def music_seconds(q3, path):
    out = subprocess.run([q3, "info", path, "--json"], capture_output=True, text=True, check=True).stdout
    return json.loads(out)["durationSeconds"]


def wall_time(command):
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.decode(errors='replace')[-400:]}")
    return elapsed


def instructions(command, tmp):
    """Instructions the command executes (every thread), counted by callgrind."""
    result = subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=no",
                             "--callgrind-out-file=" + os.path.join(tmp, "callgrind.out")] + command,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed under callgrind: {result.stderr[-400:]}")
    found = re.findall(r"Collected : (\d+)", result.stderr)
    if not found:
        raise RuntimeError(f"callgrind gave no instruction count for {' '.join(command)}")
    return int(found[-1])


def chroma_similarity(wav_a, wav_b):
    """Mean cosine similarity of the pitch-class profiles (50 Hz to 5 kHz) of two renders,
    frame by frame over 0.1 s frames: how closely the harmony and melody of one follow the other."""
    import numpy as np
    import wave

    def chroma(path):
        with wave.open(path) as w:
            rate, width, channels = w.getframerate(), w.getsampwidth(), w.getnchannels()
            raw = w.readframes(w.getnframes())
        x = np.frombuffer(raw, dtype=np.int16 if width == 2 else np.int32).reshape(-1, channels).mean(axis=1)
        hop, size = rate // 10, 8192
        window = np.hanning(size)
        freqs = np.fft.rfftfreq(size, 1.0 / rate)
        band = (freqs > 50) & (freqs < 5000)
        pitch_class = (np.round(12 * np.log2(freqs[band] / 440.0)).astype(int)) % 12
        frames = []
        for start in range(0, len(x) - size, hop):
            power = np.abs(np.fft.rfft(x[start:start + size] * window))[band] ** 2
            frames.append(np.bincount(pitch_class, weights=power, minlength=12))
        return np.array(frames)

    a, b = chroma(wav_a), chroma(wav_b)
    n = min(len(a), len(b))
    a, b = a[:n], b[:n]
    loud = (a.sum(axis=1) > a.sum(axis=1).max() * 1e-4) & (b.sum(axis=1) > b.sum(axis=1).max() * 1e-4)
    cos = (a * b).sum(axis=1) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1) + 1e-30)
    return float(cos[loud].mean())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*")
    parser.add_argument("--q3", default=os.path.join(os.path.dirname(__file__), "..", "build", "q3"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--similarity", action="store_true",
                        help="also print how closely q3's and TiMidity++'s pitch content follows FluidSynth's")
    parser.add_argument("--callgrind", action="store_true",
                        help="count instructions per second of music under callgrind instead of timing")
    args = parser.parse_args()
    if args.callgrind and not (apt_install(["valgrind"]) and shutil.which("valgrind")):
        print("--callgrind needs valgrind", file=sys.stderr)
        return 1

    if args.similarity:
        try:
            import numpy  # noqa: F401
        except ImportError:
            print("--similarity needs numpy (python3-numpy); left out", file=sys.stderr)
            args.similarity = False
    files = args.files
    if not files:
        apt_install(FILE_PACKAGES)
        files = DEFAULT_FILES
    files = [f for f in files if os.path.exists(f) or print(f"missing: {f}", file=sys.stderr)]
    have = {name: apt_install(pkgs) and shutil.which(name) is not None for name, pkgs in PEER_PACKAGES.items()}
    have["fluidsynth"] = have["fluidsynth"] and os.path.exists(SOUNDFONT)

    tmp = tempfile.mkdtemp(prefix="q3-midi-compare-")
    commands = {
        "q3": lambda f, o: [args.q3, "render", f, "-o", o],
        "fluidsynth": lambda f, o: ["fluidsynth", "-ni", "-F", o, "-r", "44100", SOUNDFONT, f],
        "timidity": lambda f, o: ["timidity", "-Ow", "-s", "44100", "-o", o, f],
    }
    engines = ["q3"] + [e for e in ("fluidsynth", "timidity") if have[e]]
    if args.callgrind:
        print("instructions of the whole command under callgrind, per second of music (one run each)")
    else:
        print(f"runs per file and renderer: {args.runs}, taking turns (median wall time of the whole command)")
    print(f"q3: {os.path.realpath(args.q3)}; FluidSynth: {SOUNDFONT if have['fluidsynth'] else 'not available'}; "
          f"TiMidity++: {'its default configuration' if have['timidity'] else 'not available'}")
    unit = " Mi/s" if args.callgrind else " x"
    header = f"{'file':28} {'music s':>8} {'notes':>5} " + " ".join(f"{e + unit:>13}" for e in engines)
    ratios = [e for e in engines if e != "q3"]
    header += "".join(f" {'q3/' + e:>14}" for e in ratios)
    if args.similarity and "fluidsynth" in engines:
        header += f" {'chroma q3~fs':>13}" + (f" {'timidity~fs':>12}" if "timidity" in engines else "")
    print(header)
    try:
        for f in files:
            seconds = music_seconds(args.q3, f)
            outs = {e: os.path.join(tmp, f"{e}.wav") for e in engines}
            if args.callgrind:
                # Speed as seconds of music per instruction; printed as millions per second of music.
                count = {e: instructions(commands[e](f, outs[e]), tmp) for e in engines}
                rtf = {e: seconds / count[e] for e in engines}
                shown = {e: count[e] / seconds / 1e6 for e in engines}
            else:
                times = {e: [] for e in engines}
                for _ in range(args.runs):  # the renderers take turns, so that a change of load hits all alike
                    for e in engines:
                        times[e].append(wall_time(commands[e](f, outs[e])))
                rtf = {e: seconds / statistics.median(times[e]) for e in engines}
                shown = rtf
            line = f"{os.path.basename(f)[:28]:28} {seconds:8.1f} {most_simultaneous_notes(f) or 0:5d} "
            line += " ".join(f"{shown[e]:13.1f}" for e in engines)
            line += "".join(f" {rtf['q3'] / rtf[e]:14.2f}" for e in ratios)
            if args.similarity and "fluidsynth" in engines:
                line += f" {chroma_similarity(outs['q3'], outs['fluidsynth']):13.2f}"
                if "timidity" in engines:
                    line += f" {chroma_similarity(outs['timidity'], outs['fluidsynth']):12.2f}"
            print(line, flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if args.callgrind:
        print("Mi/s: millions of instructions per second of music; q3/peer: how many times fewer q3 needs; "
              "notes: most notes held at once")
    else:
        print("x: real-time factor, seconds of music rendered per second of wall time; q3/peer: how many "
              "times faster q3 renders; notes: most notes held at once")
    return 0


if __name__ == "__main__":
    sys.exit(main())
