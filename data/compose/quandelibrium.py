#!/usr/bin/env python3
"""Writes quandelibrium.mid, the notes of "Quandelibrium" (the song the build compiles).

Run from anywhere: python3 data/compose/quandelibrium.py
The MIDI file and data/quandelibrium.json are the song's sources; this script is how the MIDI
file was made and can be edited and run again. Note numbers are standard pitches (A4 = 69 =
440 Hz); the melodic patches raise the synthesizer's pitch by the 12 semitones this needs.

Form, 112 bars of 4/4 at 160 beats per minute (about 168 s), A minor:
  bars   1-8   introduction: pad and arpeggio, the filters opening, a riser
  bars   9-16  groove: drums and bass come in
  bars  17-32  theme A: the lead's melody over Am F C G
  bars  33-48  theme B: the voice sings, a bell answers, over Dm Am F E
  bars  49-64  break: no drums, a sub bass, plucks, the voice low and slow, a build-up
  bars  65-80  return of theme A: two leads in thirds, stabs, full drums
  bars  81-96  theme B again over the full groove
  bars  97-112 ending: the melody's first phrase, the drums thin out, a last chord rings
"""
import os
import random

from midifile import vlq

TPB = 128
BAR = 4 * TPB
BPM = 160

# Channels and their programs (the patch order of quandelibrium.json).
BASS, KICK, SNARE, HAT, LEAD, BELL, PAD, ARP, TOM, PLUCK, STAB, RISER, VOICE = 0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 13, 15
PROGRAM = {BASS: 0, KICK: 2, SNARE: 3, HAT: 4, LEAD: 5, BELL: 6, PAD: 7, ARP: 8, TOM: 9, PLUCK: 10, STAB: 11,
           RISER: 12, VOICE: 13}
SUB = 1  # program of the break's sub bass on the bass channel

events = {c: [] for c in PROGRAM}  # channel -> list of (tick, order, bytes)
_order = [0]


def ev(channel, tick, data):
    _order[0] += 1
    events[channel].append((int(tick), _order[0], data))


def note(channel, beat, length, pitch, velocity):
    """A note from `beat` (in beats from the song start) lasting `length` beats."""
    start = round(beat * TPB)
    end = max(start + 1, round((beat + length) * TPB))
    ev(channel, start, [0x90 | channel, pitch, velocity])
    ev(channel, end, [0x90 | channel, pitch, 0])


def program(channel, beat, number):
    ev(channel, round(beat * TPB), [0xC0 | channel, number])


def controller(channel, beat, number, value):
    ev(channel, round(beat * TPB), [0xB0 | channel, number, max(0, min(127, int(round(value))))])


NAMES = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def pitch(name):
    """'A4' -> 69, 'G#5' -> 80, 'Bb3' -> 58."""
    n = NAMES[name[0]]
    rest = name[1:]
    while rest and rest[0] in "#b":
        n += 1 if rest[0] == "#" else -1
        rest = rest[1:]
    return 12 * (int(rest) + 1) + n


def line(channel, beat, text, velocity, legato=0.92, accent=None):
    """Plays "E5:.5 A5:1 r:.5 ..." from `beat`; returns the beat after the last note."""
    for token in text.split():
        if token == "|":
            continue
        name, length = token.split(":")
        length = float(length)
        if name != "r":
            v = velocity(beat) if callable(velocity) else velocity
            note(channel, beat, length * legato, pitch(name), v)
        beat += length
    return beat


def bars(first, last):
    return range(first - 1, last)  # 1-based inclusive bar numbers to 0-based


# Chords: name -> pitches of a close pad voicing, and the bass root.
CHORDS = {
    "Am": (["A3", "C4", "E4", "A4"], "A1"),
    "F": (["A3", "C4", "F4", "A4"], "F1"),
    "C": (["G3", "C4", "E4", "G4"], "C2"),
    "G": (["G3", "B3", "D4", "G4"], "G1"),
    "Dm": (["A3", "D4", "F4", "A4"], "D2"),
    "E": (["G#3", "B3", "E4", "G#4"], "E1"),
    "Fmaj7": (["A3", "C4", "E4", "F4"], "F1"),
    "Em": (["G3", "B3", "E4", "G4"], "E1"),
}
P1 = ["Am", "F", "C", "G"]
P2 = ["Dm", "Am", "F", "E"]
P3 = ["Fmaj7", "G", "Am", "Am"]


def chord_of(bar):
    """The chord of 0-based bar `bar`."""
    b = bar + 1
    if 33 <= b <= 48 or 81 <= b <= 96:
        return P2[(b - 1) % 4]
    if 49 <= b <= 64:
        return P3[(b - 1) % 4]
    if b >= 109:
        return "Am"
    return P1[(b - 1) % 4]


rng = random.Random(1729)


def human(v, spread=6):
    return max(1, min(127, v + rng.randint(-spread, spread)))


# ---------------------------------------------------------------------------------------------
# Programs at the start; the bass changes to the sub bass for the break and back.
for c, p in PROGRAM.items():
    program(c, 0, p)
program(BASS, 48 * 4, SUB)
program(BASS, 64 * 4, PROGRAM[BASS])

# Pad: whole-bar chords almost everywhere; cc1 opens its filter in the introduction.
for bar in range(112):
    b = bar + 1
    if 17 <= b <= 24 or 65 <= b <= 72:
        continue  # the lead has the space to itself for its first phrases
    voicing, _ = CHORDS[chord_of(bar)]
    length = 3.9 if b < 109 else 15.5
    if b > 109:
        continue
    vel = 70 if b < 9 else 80
    for i, n in enumerate(voicing):
        note(PAD, bar * 4, length, pitch(n), vel - 4 * i)
for step in range(65):  # bars 1-8: cc1 from 0 to 100
    controller(PAD, step * 0.5, 1, 100 * step / 64)
controller(PAD, 33 * 4, 1, 35)  # darker under the voice
controller(PAD, 49 * 4, 1, 40)  # the break starts dark and opens again
for step in range(33):
    controller(PAD, 49 * 4 + step * 2, 1, 40 + 60 * step / 32)
controller(PAD, 97 * 4, 1, 100)
for step in range(33):  # the ending closes the filter
    controller(PAD, 105 * 4 + step * 0.5, 1, 100 - 90 * step / 32)

# Arpeggio: sixteenths over the chord, a six-note figure against the bar.
FIGURE = [0, 2, 3, 1, 3, 2]  # indexes into the voicing raised an octave
for bar in range(112):
    b = bar + 1
    if not (3 <= b <= 16 or 25 <= b <= 32 or 41 <= b <= 48 or 53 <= b <= 64 or 73 <= b <= 80 or 89 <= b <= 108):
        continue
    voicing, _ = CHORDS[chord_of(bar)]
    tones = [pitch(n) + 12 for n in voicing]
    for i in range(16):
        k = (bar * 16 + i) % len(FIGURE)
        accent = 96 if i % 4 == 0 else 72
        note(ARP, bar * 4 + i * 0.25, 0.2, tones[FIGURE[k]], human(accent, 4))
for step in range(57):  # the arpeggio's filter opens over bars 3-16
    controller(ARP, 2 * 4 + step, 1, 20 + 80 * step / 56)
controller(ARP, 25 * 4, 1, 60)
controller(ARP, 41 * 4, 1, 35)  # darker under the voice
for step in range(49):  # the build-up of the break
    controller(ARP, 53 * 4 + step, 1, 10 + 110 * step / 48)
controller(ARP, 73 * 4, 1, 70)
controller(ARP, 89 * 4, 1, 55)
for step in range(41):
    controller(ARP, 99 * 4 + step * 0.5, 1, 80 - 70 * step / 40)

# Bass.
def bass_bar(bar, pattern):
    _, root = CHORDS[chord_of(bar)]
    r = pitch(root)
    for beat, length, offset, vel in pattern:
        note(BASS, bar * 4 + beat, length, r + offset, human(vel, 3))


DRIVE = [(0, .4, 0, 110), (.5, .4, 0, 80), (1, .4, 12, 100), (1.5, .4, 0, 80),
         (2, .4, 0, 105), (2.5, .4, 12, 85), (3, .4, 0, 100), (3.5, .4, 7, 85)]
SYNCO = [(0, 1.3, 0, 112), (1.5, .4, 12, 90), (2, .4, 0, 100), (2.75, .6, 0, 95), (3.5, .4, 7, 90)]
for bar in range(112):
    b = bar + 1
    if 9 <= b <= 32 or 65 <= b <= 80 or 97 <= b <= 104:
        bass_bar(bar, DRIVE)
    elif 33 <= b <= 48 or 81 <= b <= 96:
        bass_bar(bar, SYNCO)
    elif 49 <= b <= 64:
        _, root = CHORDS[chord_of(bar)]
        note(BASS, bar * 4, 3.8, pitch(root) + 12, 100)  # the sub bass, an octave up (it is a sine)
    elif 105 <= b <= 108:
        bass_bar(bar, [(0, 1.8, 0, 110), (2, 1.8, 0, 100)])
# The last chord rings over the sub bass: a held square would tick at every edge as the rest fades.
program(BASS, 108 * 4, SUB)
note(BASS, 108 * 4, 15.5, pitch("A1") + 12, 110)

# Drums.
def four_on_the_floor(bar, vel=118):
    for beat in range(4):
        note(KICK, bar * 4 + beat, .4, 45, vel)


def backbeat(bar, vel=110, ghosts=False):
    for beat in (1, 3):
        note(SNARE, bar * 4 + beat, .4, 50, human(vel, 4))
    if ghosts:
        note(SNARE, bar * 4 + 2.75, .2, 50, 45)
        note(SNARE, bar * 4 + 3.75, .2, 50, 38)


def hats(bar, sixteenths=True, vel=70, open_on_four=True):
    for i in range(16 if sixteenths else 8):
        pos = i * (0.25 if sixteenths else 0.5)
        if open_on_four and abs(pos - 3.5) < 1e-9:
            note(HAT, bar * 4 + pos, .45, 54, 118)
            continue
        on_beat = abs(pos - round(pos)) < 1e-9
        offbeat = abs(pos % 1 - 0.5) < 1e-9
        v = vel + (12 if offbeat else 0) - (18 if not (on_beat or offbeat) else 0)
        note(HAT, bar * 4 + pos, .12, 54, human(v, 5))


def tom_fill(bar, start=2.0):
    for i, p in enumerate(["E3", "D3", "C3", "A2", "G2", "E2", "D2", "C2"]):
        beat = start + i * 0.25
        if beat >= 4:
            break
        note(TOM, bar * 4 + beat, .22, pitch(p), human(105 - 3 * i, 3))


for bar in range(112):
    b = bar + 1
    if 5 <= b <= 8:
        hats(bar, sixteenths=False, vel=50 + 4 * (b - 5), open_on_four=False)
    if b == 8:
        note(KICK, bar * 4 + 3, .4, 45, 110)
    if 9 <= b <= 32 or 65 <= b <= 80 or 97 <= b <= 103:
        four_on_the_floor(bar)
        hats(bar, sixteenths=b >= 13, vel=66)
        if b >= 13:
            backbeat(bar, ghosts=(b % 4 == 0))
    if 33 <= b <= 48 or 81 <= b <= 96:
        # Theme B: kick on one and three with a push, the snare on three, eighth hats.
        for beat in (0, 1.75, 2):
            note(KICK, bar * 4 + beat, .4, 45, 116 if beat != 1.75 else 90)
        if b >= 81:
            note(KICK, bar * 4 + 3, .4, 45, 104)
        note(SNARE, bar * 4 + 2, .4, 50, human(112, 3))
        if b % 4 == 0:
            note(SNARE, bar * 4 + 3.5, .2, 50, 60)
        hats(bar, sixteenths=b >= 81, vel=62, open_on_four=False)  # no open hat over the voice
    if 57 <= b <= 64:
        hats(bar, sixteenths=b >= 61, vel=40 + 3 * (b - 57), open_on_four=False)
    if 61 <= b <= 64:
        # The build-up: kick in quarters, the snare in eighths then sixteenths, rising.
        four_on_the_floor(bar, 90 + 6 * (b - 61))
        step = 0.5 if b < 63 else 0.25
        count = int(4 / step)
        for i in range(count):
            note(SNARE, bar * 4 + i * step, .1, 50, min(127, 50 + 6 * (b - 61) * 2 + i * 2))
    if 104 <= b <= 106:
        hats(bar, sixteenths=False, vel=58 - 8 * (b - 104), open_on_four=False)
    if b in (16, 32, 48, 80, 96):
        tom_fill(bar)
note(KICK, 108 * 4, .5, 45, 120)
note(TOM, 108 * 4, 2, pitch("A2"), 110)

# Riser: noise swells into the sections.
for first in (5, 29, 61, 77):  # none into theme B2, where its noise would cover the voice
    note(RISER, (first - 1) * 4, 15.8, pitch("A4"), 100)

# Lead: theme A (16 bars), twice, and the first phrase in the ending.
THEME_A = [
    "E5:.5 A5:.5 C6:1 B5:.5 A5:.5 E5:1",
    "F5:.5 A5:.5 C6:1.5 D6:.5 C6:1",
    "E6:1 D6:.5 C6:.5 G5:1 C6:1",
    "B5:1.5 A5:.5 G5:.5 A5:.5 B5:1",
    "E5:.5 A5:.5 C6:1 B5:.5 A5:.5 E6:1",
    "F6:.5 E6:.5 C6:1 A5:1 C6:1",
    "E6:1.5 D6:.5 C6:.5 D6:.5 E6:1",
    "D6:2 B5:1 G5:1",
    "A5:.5 C6:.5 E6:1 D6:.5 C6:.5 A5:1",
    "C6:.5 A5:.5 F5:1.5 G5:.5 A5:1",
    "G5:1 E5:.5 G5:.5 C6:1 E6:1",
    "D6:1.5 C6:.5 B5:.5 C6:.5 D6:1",
    "E6:1 C6:.5 A5:.5 E6:1 D6:.5 C6:.5",
    "A5:1 C6:.5 F6:.5 E6:1 C6:1",
    "G5:1 C6:1 E6:1 D6:1",
    "D6:1.5 B5:.5 A5:1 G5:1",
]
for i, text in enumerate(THEME_A):
    assert abs(sum(float(t.split(":")[1]) for t in text.split()) - 4) < 1e-9, text


def lead_velocity(beat):
    return human(100 if abs(beat - round(beat)) < 1e-9 else 88, 4)


for start in (16, 64):
    for i, text in enumerate(THEME_A):
        line(LEAD, (start + i) * 4, text, lead_velocity)
for i, text in enumerate(THEME_A[:4]):
    line(LEAD, (96 + i) * 4, text, lead_velocity)
note(LEAD, 100 * 4, 4, pitch("A5"), 96)

# The second lead (the bell) doubles the return a third below, in the chord's scale.
A_MINOR = [pitch(n) for n in ["A2", "B2", "C3", "D3", "E3", "F3", "G3"]]
SCALE = sorted({p + 12 * k for p in A_MINOR for k in range(5)})


def third_below(p):
    below = [s for s in SCALE if s < p]
    return below[-2] if len(below) >= 2 else p


def bell_velocity(beat):
    return human(84, 4)


for i, text in enumerate(THEME_A):
    beat = (64 + i) * 4
    for token in text.split():
        name, length = token.split(":")
        note(BELL, beat, float(length) * 0.9, third_below(pitch(name)), bell_velocity(beat))
        beat += float(length)

# Theme B: the voice sings the sentence, one syllable per note, in A3-A4 where the vowels' first
# formants lie above the notes. Each note starts early by the time its onset consonants take, so
# that the vowel falls on the beat, and ends early enough for its coda and the pause after it.
SYLLABLES = ["the", "quick", "brown", "fox", "jumps", "o-", "-ver", "the", "la-", "-zy", "dog"]
RHYTHM = [(0, .5), (1, .75), (2.5, 1.25), (4.5, .7), (6, .5), (8, .4), (8.5, .75), (10, .5), (11, .9), (12, .6),
          (13, 1.5)]
# Phoneme frames (384 samples at speech speed 3) of each syllable of the text in quandelibrium.json:
# its onset consonants before the vowel; onset and vowel, which the note must cover before its
# note-off (or before the next note-on, for "o-" and "la-", which run on without a note-off);
# and what follows the note-off (coda and the blank) before the next syllable's note-on.
ONSET = [9, 21, 25, 12, 12, 0, 9, 9, 8, 9, 10]
NEEDS_ON = [13, 27, 49, 27, 18, 12, 25, 13, 20, 16, 25]
NEEDS_OFF = [5, 18, 21, 30, 36, 0, 5, 5, 0, 5, 18]
FRAME_MS = 384 * 1000 / 44100
MS_PER_BEAT = 60000 / BPM
MARGIN_MS = 15
# The vowel-initial "o-" starts a little early too, to leave its vowel the time it needs before
# "-ver" (whose note starts early by its v).
EARLY = [0, 0, 0, 0, 0, .06, 0, 0, 0, 0, 0]


def sung_notes():
    """(note-on, note-off) in beats from the sentence's start, checked against the text's needs."""
    ons = [start - ONSET[i] * FRAME_MS / MS_PER_BEAT - EARLY[i] for i, (start, _) in enumerate(RHYTHM)]
    out = []
    for i, (start, length) in enumerate(RHYTHM):
        nxt = ons[i + 1] if i + 1 < len(ons) else 16 + ons[0]
        if NEEDS_OFF[i] == 0:  # runs on into the next syllable
            off = nxt - 1 / TPB
            assert (nxt - ons[i]) * MS_PER_BEAT >= NEEDS_ON[i] * FRAME_MS + MARGIN_MS, SYLLABLES[i]
        else:
            off = min(start + length, nxt - (NEEDS_OFF[i] * FRAME_MS + MARGIN_MS) / MS_PER_BEAT)
            assert (off - ons[i]) * MS_PER_BEAT >= NEEDS_ON[i] * FRAME_MS + MARGIN_MS, SYLLABLES[i]
        out.append((ons[i], off))
    return out


MELODIES = [
    ["A3", "C4", "D4", "E4", "C4", "C4", "A3", "F3", "A3", "B3", "G#3"],
    ["D4", "F4", "A4", "A4", "E4", "F4", "C4", "A3", "C4", "D4", "B3"],
    ["F4", "E4", "D4", "C4", "A3", "A3", "C4", "F4", "E4", "E4", "B3"],
    ["A3", "C4", "D4", "E4", "C4", "C4", "A3", "F3", "A3", "G#3", "E3"],
]
BREAK_MELODY = ["A3", "C4", "C4", "D4", "B3", "C4", "A3", "E3", "A3", "B3", "A3"]


def sentence(bar, melody, velocity=100):
    for (on, off), p in zip(sung_notes(), melody):
        note(VOICE, bar * 4 + on, off - on, pitch(p), velocity)


for k in range(4):
    sentence(32 + 4 * k, MELODIES[k])
    sentence(80 + 4 * k, MELODIES[k])
# In the break the voice sings darker (controller 5 scales the formants).
controller(VOICE, 52 * 4 - 1, 5, 44)
sentence(52, BREAK_MELODY)
controller(VOICE, 56 * 4 + 2, 5, 64)

# While the voice sings, controller 2 makes room for it: the hats, arpeggio, bell and stabs are
# quieter, and so is the pad, whose sound still reaches the voice.
DUCKED = [HAT, ARP, BELL, STAB, PAD]
for first, last in ((33, 48), (53, 56), (81, 96)):
    for c in DUCKED:
        controller(c, (first - 1) * 4 - 0.5, 2, 64)
        controller(c, last * 4, 2, 0)

# The bell answers in the bars where the voice holds "dog", and plays along in the second half.
ANSWERS = ["B5:.5 G#5:.5 E5:1", "E6:.5 B5:.5 G#5:1", "B5:.5 E6:.5 G#6:1", "G#5:.5 B5:.5 E6:1"]
for section in (32, 80):
    for k in range(4):
        line(BELL, (section + 4 * k + 3) * 4 + 2, ANSWERS[k], 90, legato=0.8)
    for k in (2, 3):
        bar = section + 4 * k
        for j in range(3):
            voicing, _ = CHORDS[chord_of(bar + j)]
            for i, n in enumerate(voicing[1:] + voicing[1:2]):
                note(BELL, (bar + j) * 4 + i, .5, pitch(n) + 12, 62)

# Plucks: the break's rhythm of three, three and two eighths.
for bar in range(48, 64):
    voicing, _ = CHORDS[chord_of(bar)]
    for beat in (0, 1.5, 3):
        for i, n in enumerate(voicing[1:]):
            note(PLUCK, bar * 4 + beat + 0.02 * i, .6, pitch(n) + 12, human(92 - 6 * i, 3))

# Stabs on the offbeats in the second half of theme A, the return and the groove of theme B2.
for bar in range(112):
    b = bar + 1
    if not (25 <= b <= 32 or 73 <= b <= 80 or 89 <= b <= 96):
        continue
    voicing, _ = CHORDS[chord_of(bar)]
    for beat in (0.5, 1.5, 2.5, 3.5):
        for n in voicing[:3]:
            note(STAB, bar * 4 + beat, .2, pitch(n) + 12, human(90, 3))


# ---------------------------------------------------------------------------------------------
def track(items):
    data = []
    last = 0
    for tick, _, payload in sorted(items, key=lambda e: (e[0], e[1])):
        data += vlq(tick - last) + payload
        last = tick
    data += [0, 0xFF, 0x2F, 0]
    return b"MTrk" + len(data).to_bytes(4, "big") + bytes(data)


tempo = round(60_000_000 / BPM)
conductor = [(0, 0, [0xFF, 0x51, 3] + list(tempo.to_bytes(3, "big"))), (0, 1, [0xFF, 0x58, 4, 4, 2, 24, 8])]
chunks = [track(conductor)] + [track(events[c]) for c in sorted(events)]
header = b"MThd" + (6).to_bytes(4, "big") + (1).to_bytes(2, "big") + len(chunks).to_bytes(2, "big") + TPB.to_bytes(2, "big")
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quandelibrium.mid")
with open(out, "wb") as f:
    f.write(header + b"".join(chunks))
print("wrote", os.path.normpath(out), sum(len(v) for v in events.values()), "events")
