#!/usr/bin/python3
"""Measures q3's General MIDI rendering against FluidSynth with the FluidR3 General MIDI soundfont,
the reference for balance, level and character (not for exact timbre).

It renders with both, through `q3 render` and `fluidsynth -ni -F`:
  - a program sweep: one C4 note of each of the 128 programs, then one note in the program's usual
    register, each note 1 s long at velocity 100 with no reverb send (CC 91 = 0);
  - the drum kit: each of the 47 notes 35 to 81 on channel 10;
  - controller cases: velocity, CC 7 and CC 11 curves, pitch-bend range 12 through RPN 0, the
    sustain pedal on a piano, CC 93 (chorus) on a held organ, the reverb of a file without CC 91;
  - the corpus (bench/MIDI_FILES.md): each file whole and each of its channels alone.
and prints, per program, drum note and channel: the level difference after a common offset (dB),
the spectral centroid difference (octaves), the attack (time to 3 dB below the peak) and the level
0.5 s after the onset relative to the peak; per file the integrated loudness and the loudness
range (ITU-R BS.1770 / EBU R128, computed here with numpy). The reference renders are kept in a
cache directory, since they only change with FluidSynth or the soundfont.

  python3 bench/gm_reference.py [--q3 build/q3] [--bank FILE] [--only sweep,drums,controllers,corpus]
                                [--cache DIR] [FILE.mid ...]
"""
import argparse
import hashlib
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import wave

import numpy as np

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
OPENMSX = "/usr/share/games/openttd/baseset/openmsx/"
CORPUS = [OPENMSX + n for n in ("keep_on_rolling.mid", "tttheme2.mid", "city_blues_redfarn.mid", "harp_harmony.mid")]
RATE = 44100
TPB = 480          # ticks per beat; tempo 120: one beat is 0.5 s
SLOT = 3.0         # seconds per note in the sweeps

PROGRAM_NAMES = [
    "Acoustic Grand Piano", "Bright Acoustic Piano", "Electric Grand Piano", "Honky-tonk Piano",
    "Electric Piano 1", "Electric Piano 2", "Harpsichord", "Clavinet", "Celesta", "Glockenspiel",
    "Music Box", "Vibraphone", "Marimba", "Xylophone", "Tubular Bells", "Dulcimer", "Drawbar Organ",
    "Percussive Organ", "Rock Organ", "Church Organ", "Reed Organ", "Accordion", "Harmonica",
    "Tango Accordion", "Nylon Guitar", "Steel Guitar", "Jazz Guitar", "Clean Guitar", "Muted Guitar",
    "Overdriven Guitar", "Distortion Guitar", "Guitar Harmonics", "Acoustic Bass", "Fingered Bass",
    "Picked Bass", "Fretless Bass", "Slap Bass 1", "Slap Bass 2", "Synth Bass 1", "Synth Bass 2",
    "Violin", "Viola", "Cello", "Contrabass", "Tremolo Strings", "Pizzicato Strings",
    "Orchestral Harp", "Timpani", "String Ensemble 1", "String Ensemble 2", "Synth Strings 1",
    "Synth Strings 2", "Choir Aahs", "Voice Oohs", "Synth Voice", "Orchestra Hit", "Trumpet",
    "Trombone", "Tuba", "Muted Trumpet", "French Horn", "Brass Section", "Synth Brass 1",
    "Synth Brass 2", "Soprano Sax", "Alto Sax", "Tenor Sax", "Baritone Sax", "Oboe", "English Horn",
    "Bassoon", "Clarinet", "Piccolo", "Flute", "Recorder", "Pan Flute", "Blown Bottle", "Shakuhachi",
    "Whistle", "Ocarina", "Square Lead", "Saw Lead", "Calliope Lead", "Chiff Lead", "Charang Lead",
    "Voice Lead", "Fifths Lead", "Bass + Lead", "New Age Pad", "Warm Pad", "Polysynth Pad",
    "Choir Pad", "Bowed Pad", "Metallic Pad", "Halo Pad", "Sweep Pad", "Rain", "Soundtrack",
    "Crystal", "Atmosphere", "Brightness", "Goblins", "Echoes", "Sci-fi", "Sitar", "Banjo",
    "Shamisen", "Koto", "Kalimba", "Bagpipe", "Fiddle", "Shanai", "Tinkle Bell", "Agogo",
    "Steel Drums", "Woodblock", "Taiko Drum", "Melodic Tom", "Synth Drum", "Reverse Cymbal",
    "Guitar Fret Noise", "Breath Noise", "Seashore", "Bird Tweet", "Telephone Ring", "Helicopter",
    "Applause", "Gunshot"]

DRUM_NAMES = {
    35: "Acoustic Bass Drum", 36: "Bass Drum 1", 37: "Side Stick", 38: "Acoustic Snare", 39: "Hand Clap",
    40: "Electric Snare", 41: "Low Floor Tom", 42: "Closed Hi-Hat", 43: "High Floor Tom",
    44: "Pedal Hi-Hat", 45: "Low Tom", 46: "Open Hi-Hat", 47: "Low-Mid Tom", 48: "Hi-Mid Tom",
    49: "Crash Cymbal 1", 50: "High Tom", 51: "Ride Cymbal 1", 52: "Chinese Cymbal", 53: "Ride Bell",
    54: "Tambourine", 55: "Splash Cymbal", 56: "Cowbell", 57: "Crash Cymbal 2", 58: "Vibraslap",
    59: "Ride Cymbal 2", 60: "Hi Bongo", 61: "Low Bongo", 62: "Mute Hi Conga", 63: "Open Hi Conga",
    64: "Low Conga", 65: "High Timbale", 66: "Low Timbale", 67: "High Agogo", 68: "Low Agogo",
    69: "Cabasa", 70: "Maracas", 71: "Short Whistle", 72: "Long Whistle", 73: "Short Guiro",
    74: "Long Guiro", 75: "Claves", 76: "Hi Wood Block", 77: "Low Wood Block", 78: "Mute Cuica",
    79: "Open Cuica", 80: "Mute Triangle", 81: "Open Triangle"}


# A note in each program's usual register; programs not named play C4 (60).
USUAL_NOTES = {8: 72, 9: 84, 10: 84, 11: 72, 13: 84, 14: 72, 15: 72,
               **{p: 48 for p in range(24, 32)}, **{p: 36 for p in range(32, 40)},
               40: 72, 42: 48, 43: 36, 47: 41, 56: 72, 57: 48, 58: 36, 59: 72, 64: 72, 67: 48, 68: 72, 70: 48,
               72: 84, **{p: 72 for p in range(73, 87)}, 87: 48, 108: 72, 109: 72, 110: 72, 111: 72,
               112: 84, 113: 72, 114: 72, 115: 72, 116: 48, 117: 48, 118: 48}


def usual_note(program):
    return USUAL_NOTES.get(program, 60)


# ---- Standard MIDI Files ----

def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def smf(events, tpb=TPB):
    """A format-0 file from (tick, bytes) events (tempo 120)."""
    events = sorted(events, key=lambda e: e[0])
    body, last = bytearray(b"\x00\xFF\x51\x03\x07\xA1\x20"), 0
    for tick, data in events:
        body += vlq(tick - last) + bytes(data)
        last = tick
    body += vlq(TPB * 4) + b"\xFF\x2F\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, tpb) + b"MTrk" + struct.pack(">I", len(body)) + bytes(body)


def ticks(seconds):
    return int(round(seconds * 2 * TPB))


def read_tracks(data):
    """(format, tpb, [track bytes]) of a Standard MIDI File."""
    if data[:4] != b"MThd":
        raise ValueError("not a Standard MIDI File")
    hlen = struct.unpack(">I", data[4:8])[0]
    fmt, _, tpb = struct.unpack(">HHH", data[8:14])
    pos, tracks = 8 + hlen, []
    while pos + 8 <= len(data):
        kind, length = data[pos:pos + 4], struct.unpack(">I", data[pos + 4:pos + 8])[0]
        if kind == b"MTrk":
            tracks.append(data[pos + 8:pos + 8 + length])
        pos += 8 + length
    return fmt, tpb, tracks


def read_vlq(data, p):
    """The variable-length quantity at p, and the position after it."""
    n, c = 0, 0x80
    while c & 0x80:
        c = data[p]
        p += 1
        n = n << 7 | (c & 0x7F)
    return n, p


def filter_channel(data, keep):
    """The file with the note-ons of every channel but `keep` turned into note-offs (same length,
    same timing, every controller kept)."""
    fmt, tpb, tracks = read_tracks(data)
    out = bytearray(data[:8 + struct.unpack(">I", data[4:8])[0]])
    used = set()
    for t in tracks:
        t = bytearray(t)
        p, status = 0, 0
        while p < len(t):
            while t[p] & 0x80:
                p += 1
            p += 1
            b = t[p]
            if b >= 0x80:
                status = b
                p += 1
            if status in (0xFF, 0xF0, 0xF7):  # meta (after its type byte) and sysex: a length, then data
                n, p = read_vlq(t, p + 1 if status == 0xFF else p)
                p += n
                continue
            size = 1 if status & 0xF0 in (0xC0, 0xD0) else 2
            if status & 0xF0 == 0x90 and t[p + 1] > 0:
                if status & 0x0F != keep:
                    t[p + 1] = 0
                else:
                    used.add(keep)
            p += size
        out += b"MTrk" + struct.pack(">I", len(t)) + t
    return bytes(out), bool(used)


def note_channels(data):
    fmt, tpb, tracks = read_tracks(data)
    chans = set()
    for c in range(16):
        if filter_channel(data, c)[1]:
            chans.add(c)
    return sorted(chans)


# ---- Rendering ----

def read_wav(path):
    with wave.open(path) as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: expected 16-bit samples")
        x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64) / 32768.0
        return x.reshape(-1, w.getnchannels()), w.getframerate()


class Renderer:
    def __init__(self, q3, cache, tmp, bank=None):
        self.q3, self.cache, self.tmp, self.bank = q3, cache, tmp, bank
        os.makedirs(cache, exist_ok=True)

    def render(self, engine, midi, name):
        path = os.path.join(self.tmp, name + ".mid")
        with open(path, "wb") as f:
            f.write(midi)
        if engine == "fs":
            key = hashlib.sha1(midi).hexdigest()[:20]
            out = os.path.join(self.cache, key + ".wav")
            if not os.path.exists(out):
                subprocess.run(["fluidsynth", "-ni", "-q", "-F", out + ".part", "-r", str(RATE), SOUNDFONT, path],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                os.replace(out + ".part", out)
        else:
            out = os.path.join(self.tmp, name + ".q3.wav")
            r = subprocess.run([self.q3, "render", path, "-o", out, "--rate", str(RATE)] +
                               (["--bank", self.bank] if self.bank else []), capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError(f"q3 render failed: {r.stderr[-500:]}")
        return read_wav(out)[0]


# ---- Measures ----

def db(x):
    return 10 * np.log10(max(x, 1e-20))


def segment(x, start, length):
    a, b = int(start * RATE), int((start + length) * RATE)
    seg = x[a:b]
    if len(seg) < b - a:
        seg = np.concatenate([seg, np.zeros((b - a - len(seg), x.shape[1]))])
    return seg


def level(seg):
    """Mean power of both sides, dB."""
    return db(np.mean(seg ** 2))


def centroid(seg):
    """Power spectral centroid of the mono sum (Hz), 40 Hz to 16 kHz."""
    m = seg.mean(axis=1)
    n = min(len(m), RATE)
    power = np.abs(np.fft.rfft(m[:n] * np.hanning(n))) ** 2
    f = np.fft.rfftfreq(n, 1 / RATE)
    band = (f > 40) & (f < 16000)
    total = power[band].sum()
    return float((f[band] * power[band]).sum() / total) if total > 0 else float("nan")


def envelope(seg, frame=0.01):
    n = int(frame * RATE)
    m = (seg ** 2).mean(axis=1)
    k = len(m) // n
    return 10 * np.log10(m[:k * n].reshape(k, n).mean(axis=1) + 1e-20)


def attack_ms(env):
    peak = env.max()
    return float(np.argmax(env >= peak - 3) * 10)


def at_time(env, t):
    i = int(t / 0.01)
    return float(env[i] - env.max()) if i < len(env) else -120.0


def note_figures(x, onset, held=1.0):
    seg = segment(x, onset, SLOT)
    env = envelope(seg)
    return {"level": level(segment(x, onset, held)), "centroid": centroid(segment(x, onset, held)),
            "attack": attack_ms(env), "d05": at_time(env, 0.5), "rel": at_time(env, held + 0.5)}


# Loudness after ITU-R BS.1770 and EBU R128 through libebur128 (Debian's libebur128-1, which q3
# also links).

_EBUR128 = None


def _ebur128():
    global _EBUR128
    if _EBUR128 is None:
        import ctypes
        lib = ctypes.CDLL("libebur128.so.1")
        lib.ebur128_init.restype = ctypes.c_void_p
        lib.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.ebur128_add_frames_double.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        lib.ebur128_loudness_global.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
        lib.ebur128_loudness_range.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
        lib.ebur128_destroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        _EBUR128 = lib
    return _EBUR128


def loudness(x):
    """(integrated loudness LUFS, loudness range LU) of a stereo signal."""
    import ctypes
    lib = _ebur128()
    st = ctypes.c_void_p(lib.ebur128_init(x.shape[1], RATE, 0xF))  # modes M, S, I and LRA
    data = np.ascontiguousarray(x, dtype=np.float64)
    lib.ebur128_add_frames_double(st, data.ctypes.data, len(data))
    i, r = ctypes.c_double(), ctypes.c_double()
    lib.ebur128_loudness_global(st, ctypes.byref(i))
    lib.ebur128_loudness_range(st, ctypes.byref(r))
    lib.ebur128_destroy(ctypes.byref(st))
    return (i.value if np.isfinite(i.value) else -70.0), r.value


def fundamental(seg):
    """The strongest spectral peak's frequency (Hz), refined by parabolic interpolation on the log
    magnitude, over a long window."""
    m = seg.mean(axis=1)
    n = len(m)
    magnitude = np.abs(np.fft.rfft(m * np.hanning(n), 8 * n))
    f = np.fft.rfftfreq(8 * n, 1 / RATE)
    band = (f > 100) & (f < 2000)
    i = int(np.argmax(magnitude * band))
    if magnitude[i] <= 0 or i < 1:
        return float("nan")
    a, b, c = np.log(magnitude[i - 1:i + 2] + 1e-30)
    d = 0.5 * (a - c) / (a - 2 * b + c)
    return float(f[i] + d * (f[1] - f[0]))


# ---- The cases ----

def sweep_midi(notes, channel=0):
    """One note per slot: notes is a list of (program, note)."""
    ev = [(0, [0xB0 | channel, 91, 0]), (0, [0xB0 | channel, 93, 0])]
    for i, (prog, note) in enumerate(notes):
        t = ticks(i * SLOT)
        ev.append((t, [0xC0 | channel, prog]))
        ev.append((t + 1, [0x90 | channel, note, 100]))
        ev.append((t + 1 + ticks(1.0), [0x80 | channel, note, 0]))
    return smf(ev)


def offset_table(rows, key):
    diffs = [r["q3"]["level"] - r["fs"]["level"] for r in rows if r["fs"]["level"] > -90 and r["q3"]["level"] > -90]
    return statistics.median(diffs) if diffs else 0.0


def print_notes(title, rows, offset):
    print(f"\n{title} (level difference after the common offset {offset:+.1f} dB; centroid difference "
          "in octaves; attack ms; level at 0.5 s and 0.5 s after the note-off, dB from the peak)")
    print(f"{'#':>3} {'name':22} {'dB':>6} {'oct':>6} {'q3 Hz':>7} {'ref Hz':>7} {'att':>5} {'ref':>5} "
          f"{'d0.5':>6} {'ref':>6} {'rel':>6} {'ref':>6}")
    off6 = oct1 = 0
    for r in rows:
        q, f = r["q3"], r["fs"]
        dl = q["level"] - f["level"] - offset
        oc = np.log2(q["centroid"] / f["centroid"]) if q["centroid"] > 0 and f["centroid"] > 0 else float("nan")
        off6 += abs(dl) > 6
        oct1 += abs(oc) >= 1
        print(f"{r['id']:>3} {r['name'][:22]:22} {dl:+6.1f} {oc:+6.2f} {q['centroid']:7.0f} {f['centroid']:7.0f} "
              f"{q['attack']:5.0f} {f['attack']:5.0f} {q['d05']:6.1f} {f['d05']:6.1f} {q['rel']:6.1f} {f['rel']:6.1f}")
    print(f"{title}: {off6} of {len(rows)} more than 6 dB off, {oct1} with a centroid an octave or more off; "
          f"median |dB| {statistics.median(abs(r['q3']['level'] - r['fs']['level'] - offset) for r in rows):.1f}")
    return off6, oct1


def run_sweep(R, notes, title, ids, names):
    midi = sweep_midi(notes)
    x = {e: R.render(e, midi, "sweep-" + e) for e in ("q3", "fs")}
    rows = []
    for i, (prog, note) in enumerate(notes):
        rows.append({"id": ids[i], "name": names[i],
                     **{e: note_figures(x[e], i * SLOT + 1 / (2 * TPB) * 1) for e in x}})
    return rows


def sweep(R):
    progs = list(range(128))
    rows = run_sweep(R, [(p, 60) for p in progs], "C4", progs, PROGRAM_NAMES)
    off = offset_table(rows, "level")
    res = print_notes("Program sweep at C4", rows, off)
    rows2 = run_sweep(R, [(p, usual_note(p)) for p in progs], "usual", progs,
                      [f"{PROGRAM_NAMES[p][:17]} n{usual_note(p)}" for p in progs])
    print_notes("Program sweep in each program's usual register", rows2, offset_table(rows2, "level"))
    return res, off


def drums(R, offset):
    notes = list(range(35, 82))
    ev = [(0, [0xB9, 91, 0])]
    for i, n in enumerate(notes):
        t = ticks(i * SLOT)
        ev.append((t + 1, [0x99, n, 100]))
        ev.append((t + 1 + ticks(0.2), [0x89, n, 0]))
    midi = smf(ev)
    x = {e: R.render(e, midi, "drums-" + e) for e in ("q3", "fs")}
    rows = [{"id": n, "name": DRUM_NAMES[n], **{e: note_figures(x[e], i * SLOT + 1 / (2 * TPB), 0.5) for e in x}}
            for i, n in enumerate(notes)]
    print_notes("Drum kit (offset from the program sweep)", rows, offset)
    return rows


def controllers(R):
    print("\nControllers")
    # Velocity, CC 7 and CC 11: an organ note (steady) at each value; level relative to 127.
    for what in ("velocity", "cc7", "cc11"):
        ev, values = [(0, [0xC0, 16]), (0, [0xB0, 91, 0])], [127, 100, 64, 32, 16]
        for i, v in enumerate(values):
            t = ticks(i * 2.0)
            vel = v if what == "velocity" else 100
            if what != "velocity":
                ev.append((t, [0xB0, 7 if what == "cc7" else 11, v]))
            ev.append((t + 1, [0x90, 60, vel]))
            ev.append((t + 1 + ticks(1.0), [0x80, 60, 0]))
        x = {e: R.render(e, smf(ev), what + e) for e in ("q3", "fs")}
        lv = {e: [level(segment(x[e], i * 2.0 + 0.2, 0.6)) for i in range(len(values))] for e in x}
        curve = [40 * np.log10(v / 127) for v in values]
        print(f"  {what:8} value " + " ".join(f"{v:>6}" for v in values))
        for e in ("q3", "fs"):
            print(f"  {'':8} {e:5} " + " ".join(f"{l - lv[e][0]:+6.1f}" for l in lv[e]))
        print(f"  {'':8} 40log " + " ".join(f"{c:+6.1f}" for c in curve))
    # Bend range 12 through RPN 0, bend full up, on a held organ A4: the strongest partial against
    # the same render without the bend.
    rpn = [(0, [0xC0, 16]), (0, [0xB0, 91, 0]), (0, [0xB0, 101, 0]), (0, [0xB0, 100, 0]), (0, [0xB0, 6, 12]),
           (0, [0xB0, 38, 0])]
    note = [(1, [0x90, 69, 100]), (ticks(2.0), [0x80, 69, 0])]
    want = 1200 * 8191 / 8192
    for e in ("q3", "fs"):
        bent = fundamental(segment(R.render(e, smf(rpn + [(0, [0xE0, 0x7F, 0x7F])] + note), "bend" + e), 0.5, 1.0))
        plain = fundamental(segment(R.render(e, smf(rpn + note), "nobend" + e), 0.5, 1.0))
        print(f"  bend range 12, bend +8191: {e} {plain:7.1f} Hz -> {bent:7.1f} Hz, {1200 * np.log2(bent / plain):7.1f} "
              f"cents ({1200 * np.log2(bent / plain) - want:+.1f} from {want:.1f})")
    # Sustain pedal on a piano: pedal down, C4 struck, key up at 0.5 s, level 0.5 s after the key-up.
    for pedal in (True, False):
        ev = [(0, [0xC0, 0]), (0, [0xB0, 91, 0])] + ([(0, [0xB0, 64, 127])] if pedal else []) + \
             [(1, [0x90, 60, 100]), (ticks(0.5), [0x80, 60, 0]), (ticks(3.0), [0xB0, 64, 0])]
        x = {e: R.render(e, smf(ev), f"pedal{pedal}" + e) for e in ("q3", "fs")}
        out = []
        for e in ("q3", "fs"):
            env = envelope(segment(x[e], 0, 3.0))
            out.append(f"{e} {at_time(env, 1.0):+6.1f} dB")
        print(f"  piano C4, key up at 0.5 s, {'pedal held' if pedal else 'no pedal  '}: level at 1.0 s from the peak: "
              + ", ".join(out))
    # CC 93 at 127 on a held organ chord: left/right correlation.
    for cc93 in (0, 127):
        ev = [(0, [0xC0, 16]), (0, [0xB0, 91, 0]), (0, [0xB0, 93, cc93])] + \
             [(1, [0x90, n, 100]) for n in (60, 64, 67)] + [(ticks(3.0), [0x80, n, 0]) for n in (60, 64, 67)]
        x = {e: R.render(e, smf(ev), f"chorus{cc93}" + e) for e in ("q3", "fs")}
        out = []
        for e in ("q3", "fs"):
            s = segment(x[e], 0.5, 2.0)
            c = np.corrcoef(s[:, 0], s[:, 1])[0, 1] if s.std() > 0 else float("nan")
            out.append(f"{e} {c:5.2f}")
        print(f"  organ chord, CC 93 = {cc93:3}: left/right correlation " + ", ".join(out))
    # Reverb: claves (a dry sound gone within 0.2 s) with no CC 91 and with CC 91 = 0, 40 and 127;
    # the tail from 0.3 s to 1.5 s after the stroke against the first 50 ms.
    for cc91 in (None, 0, 40, 127):
        ev = ([] if cc91 is None else [(0, [0xB9, 91, cc91])]) + [(1, [0x99, 75, 100]), (ticks(2.0), [0x89, 75, 0])]
        out = []
        for e in ("q3", "fs"):
            x = R.render(e, smf(ev), f"rv{cc91}{e}")
            out.append(f"{e} {level(segment(x, 0.3, 1.2)) - level(segment(x, 0.0, 0.05)):+6.1f} dB")
        print(f"  claves, CC 91 {'not set' if cc91 is None else '= ' + str(cc91):8}: tail 0.3-1.5 s against the "
              "first 50 ms: " + ", ".join(out))


def corpus(R, files):
    print("\nCorpus: each file's integrated loudness (LUFS) and loudness range (LU); per channel, rendered "
          "alone: its loudness relative to the mix in each renderer, the difference, and the centroids")
    shares, lufs_ok, lra_ok, drum_ok = [], 0, 0, 0
    for path in files:
        data = open(path, "rb").read()
        name = os.path.basename(path)[:-4]
        mix = {e: R.render(e, data, name + e) for e in ("q3", "fs")}
        ml = {e: loudness(mix[e]) for e in mix}
        dl = ml["q3"][0] - ml["fs"][0]
        lufs_ok += abs(dl) <= 3
        lra_ok += ml["q3"][1] >= 0.7 * ml["fs"][1]
        print(f"\n{name}: q3 {ml['q3'][0]:6.1f} LUFS LRA {ml['q3'][1]:4.1f}; reference {ml['fs'][0]:6.1f} LUFS "
              f"LRA {ml['fs'][1]:4.1f}; difference {dl:+.1f} LU")
        print(f"  {'ch':>3} {'q3 LU':>7} {'ref LU':>7} {'diff':>6} {'q3 Hz':>7} {'ref Hz':>7} {'oct':>6}")
        for c in note_channels(data):
            solo, _ = filter_channel(data, c)
            x = {e: R.render(e, solo, f"{name}-{c}{e}") for e in ("q3", "fs")}
            lu = {e: loudness(x[e])[0] - ml[e][0] for e in x}
            # centroid over the loud stretches: power-weighted mean of 1 s frames' centroids
            cen = {}
            for e in x:
                frames = [x[e][i:i + RATE] for i in range(0, len(x[e]) - RATE, RATE)]
                pw = np.array([np.mean(f ** 2) for f in frames])
                cs = np.array([centroid(f) for f in frames])
                ok = (pw > pw.max() * 1e-3) & np.isfinite(cs)
                cen[e] = float((cs[ok] * pw[ok]).sum() / pw[ok].sum()) if ok.any() else float("nan")
            d = lu["q3"] - lu["fs"]
            shares.append(d)
            oc = np.log2(cen["q3"] / cen["fs"])
            if c == 9:
                drum_ok += abs(oc) <= 1
            print(f"  {c + 1:3} {lu['q3']:+7.1f} {lu['fs']:+7.1f} {d:+6.1f} {cen['q3']:7.0f} {cen['fs']:7.0f} {oc:+6.2f}")
    a = [abs(s) for s in shares]
    print(f"\nCorpus: {len(files)} files, {len(shares)} channels; median |balance difference| "
          f"{statistics.median(a):.1f} dB, {sum(x > 6 for x in a)} beyond 6 dB, {sum(x > 8 for x in a)} beyond 8 dB "
          f"(largest {max(a):.1f}); loudness within 3 LU in {lufs_ok} of {len(files)} files; loudness range at "
          f"least 0.7 of the reference's in {lra_ok}; drum channel centroid within a factor of 2 in {drum_ok}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--q3", default=os.path.join(os.path.dirname(__file__), "..", "build", "q3"))
    ap.add_argument("--only", default="sweep,drums,controllers,corpus")
    ap.add_argument("--cache", default=os.path.join(os.path.dirname(__file__), "..", "build", "gm-reference"))
    ap.add_argument("--bank", help="a General MIDI bank for q3 instead of its built-in one")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    for tool, package in (("fluidsynth", "fluidsynth"),):
        if shutil.which(tool) is None:
            print(f"{tool} is missing: install {package} and fluid-soundfont-gm (make gm-compare does)", file=sys.stderr)
            return 1
    if not os.path.exists(SOUNDFONT):
        print(f"{SOUNDFONT} is missing: install fluid-soundfont-gm", file=sys.stderr)
        return 1
    files = args.files or [f for f in CORPUS if os.path.exists(f)]
    only = set(args.only.split(","))
    tmp = tempfile.mkdtemp(prefix="q3-gm-reference-")
    try:
        R = Renderer(args.q3, args.cache, tmp, args.bank)
        offset = 0.0
        if "sweep" in only:
            _, offset = sweep(R)
        if "drums" in only:
            drums(R, offset)
        if "controllers" in only:
            controllers(R)
        if "corpus" in only:
            corpus(R, files)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
