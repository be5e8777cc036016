#!/usr/bin/env python3
"""Checks of `q3 live` recordings (interleaved stereo float32 files).

live_check.py notes LIVE.f32 REF.f32 RATE PERIOD
    The recording is the reference render of the same notes: envelope correlation >= 0.95 after
    alignment, and the onset is late by at most the graph's periods plus one control frame.
live_check.py edit LIVE.f32 RATE START_US SAVE_US BAD_US
    A held note changes to the new patch's spectrum within 150 ms of the save at SAVE_US, and
    stays as it is after the save that does not compile at BAD_US (times in microseconds of the
    monotonic clock; START_US is that of the recording's first frame).
live_check.py song LIVE.f32 REF.f32 [SECONDS]
    The recording holds the render's opening (from its onset on, SECONDS of it if given), envelope
    correlation >= 0.95.
live_check.py reload LIVE.f32 REF.f32
    A song reloaded with a brighter patch while recording: the recording starts with the render's
    sound, turns brighter partway (the reload is inside the recording), and has no gap: wherever
    the render sounds, so does the recording, in 5-ms windows.
live_check.py syllables LIVE.f32 REF.f32 RATE NOTES
    NOTES notes, one each half second: each note of the recording matches the same note of the
    render (the same syllable) better than any other note.
"""
import sys

import numpy as np


def load(path):
    """A raw recording, or a float32 WAV file from q3 render (its data chunk)."""
    raw = open(path, "rb").read()
    if raw[:4] == b"RIFF":
        at = 12
        while raw[at : at + 4] != b"data":
            at += 8 + int.from_bytes(raw[at + 4 : at + 8], "little")
        raw = raw[at + 8 : at + 8 + int.from_bytes(raw[at + 4 : at + 8], "little")]
    data = np.frombuffer(raw, dtype=np.float32).reshape(-1, 2)
    return data.mean(axis=1).astype(np.float64)


def envelope(x, window=256):
    n = len(x) // window
    return np.sqrt((x[: n * window].reshape(n, window) ** 2).mean(axis=1))


def onset(x, threshold=1e-3):
    above = np.nonzero(np.abs(x) > threshold)[0]
    return int(above[0]) if len(above) else None


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def notes(live_path, ref_path, rate, period):
    live, ref = load(live_path), load(ref_path)
    start_live, start_ref = onset(live), onset(ref)
    if start_live is None or start_ref is None:
        fail("no sound in the %s" % ("recording" if start_live is None else "render"))
    lag = start_live - start_ref
    # MIDI reaches q3 in the next period after the test client wrote it; the audio comes back to
    # the client in a later cycle again: two periods, plus at most one control frame.
    bound = 2 * period + 128
    print("onset: %d frames (%.1f ms) after the render's; bound %d" % (lag, 1000 * lag / rate, bound))
    if lag < 0 or lag > bound:
        fail("the onset is %d frames from the render's, outside 0 to %d" % (lag, bound))
    n = min(len(live) - lag, len(ref))
    a, b = envelope(live[lag : lag + n]), envelope(ref[:n])
    corr = float(np.corrcoef(a, b)[0, 1])
    print("envelope correlation: %.4f" % corr)
    if corr < 0.95:
        fail("envelope correlation %.4f < 0.95" % corr)


def song(live_path, ref_path, seconds=None):
    live, ref = load(live_path), load(ref_path)
    start_live, start_ref = onset(live), onset(ref)
    if start_live is None:
        fail("no sound in the recording")
    n = min(len(live) - start_live, len(ref) - start_ref)
    if seconds is not None:
        n = min(n, int(seconds * 44100))
    corr = float(np.corrcoef(envelope(live[start_live : start_live + n]), envelope(ref[start_ref : start_ref + n]))[0, 1])
    print("envelope correlation: %.4f over %.2f s" % (corr, n / 44100))
    if corr < 0.95:
        fail("envelope correlation %.4f < 0.95" % corr)


def reload(live_path, ref_path):
    live, ref = load(live_path), load(ref_path)
    start_live, start_ref = onset(live), onset(ref)
    if start_live is None:
        fail("no sound in the recording")
    n = min(len(live) - start_live, len(ref) - start_ref)
    a, b = live[start_live : start_live + n], ref[start_ref : start_ref + n]
    window = 220  # 5 ms
    la, lb = envelope(a, window), envelope(b, window)
    loud = lb > lb.max() * 10 ** (-30 / 20)
    gaps = np.nonzero(loud & (la < la.max() * 10 ** (-50 / 20)))[0]
    # Brightness per 2048-frame stretch where the render sounds: the recording's against the render's.
    ratio = []
    for at in range(0, n - 2048, 1024):
        if lb[at // window] > lb.max() * 0.1:
            ratio.append((at, centroid(a, 1, at) / max(centroid(b, 1, at), 1e-12)))
    brighter = [at for at, r in ratio if r > 1.5]
    same = [at for at, r in ratio if r < 1.2]
    print("5-ms windows where the render sounds and the recording is silent: %d; the recording turns brighter at "
          "%s s" % (len(gaps), "%.2f" % (brighter[0] / 44100) if brighter else "no point"))
    if len(gaps):
        fail("a gap of %d windows from %.3f s" % (len(gaps), gaps[0] * window / 44100))
    if not brighter or not same or same[0] > brighter[0]:
        fail("the reload is not inside the recording (the render's sound first, the new patch after)")


def centroid(x, rate, at, length=2048):
    seg = x[at : at + length] * np.hanning(length)
    mag = np.abs(np.fft.rfft(seg))
    freqs = np.fft.rfftfreq(length, 1 / rate)
    return float((mag * freqs).sum() / max(mag.sum(), 1e-12))


def edit(live_path, rate, start_us, save_us, bad_us):
    live = load(live_path)
    hop = 256
    times = list(range(0, len(live) - 2048, hop))
    cents = np.array([centroid(live, rate, t) for t in times])
    to_frame = lambda us: int((us - start_us) * rate / 1e6)
    save, bad = to_frame(save_us), to_frame(bad_us)
    before = [c for t, c in zip(times, cents) if save - rate // 4 <= t and t + 2048 <= save]
    after = [c for t, c in zip(times, cents) if save + rate // 4 <= t and t + 2048 <= bad]
    if not before or not after:
        fail("the recording does not cover the saves (save at frame %d, bad save at %d)" % (save, bad))
    old, new = float(np.median(before)), float(np.median(after))
    print("spectral centroid: %.0f Hz before the save, %.0f Hz after" % (old, new))
    if new < 1.5 * old:
        fail("the spectrum did not change to the new patch")
    # The first analysis window (its end) past the midpoint between the two sounds.
    middle = (old + new) / 2
    changed = next((t + 2048 for t, c in zip(times, cents) if t > save - 2048 and c > middle), None)
    if changed is None:
        fail("no change after the save")
    delay = 1000 * (changed - save) / rate
    print("new patch heard %.0f ms after the save" % delay)
    if delay > 150:
        fail("the new patch was heard %.0f ms after the save (more than 150 ms)" % delay)
    later = [c for t, c in zip(times, cents) if bad <= t and t + 2048 <= len(live) - rate // 10]
    if not later:
        fail("the recording ends before the bad save")
    kept = float(np.median(later))
    print("after the bad save: %.0f Hz" % kept)
    if abs(kept - new) > 0.1 * new:
        fail("the sound changed after a save that did not compile")


def syllables(live_path, ref_path, rate, count):
    live, ref = load(live_path), load(ref_path)
    start_live, start_ref = onset(live), onset(ref)
    if start_live is None or start_ref is None:
        fail("no sound")
    live, ref = live[start_live:], ref[start_ref:]
    # One note each half second, 0.4 s long.
    spacing, length = rate // 2, 4 * rate // 10
    if min(len(live), len(ref)) < (count - 1) * spacing + length:
        fail("the recording is too short for %d notes" % count)
    spectrum = lambda x, k: np.abs(np.fft.rfft(x[k * spacing : k * spacing + length] * np.hanning(length)))[: length // 8]
    score = np.zeros((count, count))
    for i in range(count):
        a = spectrum(live, i)
        for j in range(count):
            b = spectrum(ref, j)
            score[i, j] = float(np.dot(a, b) / max(np.linalg.norm(a) * np.linalg.norm(b), 1e-12))
    print("note similarity (recording rows, render columns):")
    for row in score:
        print("  " + " ".join("%.3f" % v for v in row))
    for i in range(count):
        if int(np.argmax(score[i])) != i:
            fail("note %d of the recording sounds most like note %d of the render" % (i, int(np.argmax(score[i]))))


if __name__ == "__main__":
    kind, args = sys.argv[1], sys.argv[2:]
    if kind == "notes":
        notes(args[0], args[1], int(args[2]), int(args[3]))
    elif kind == "edit":
        edit(args[0], int(args[1]), int(args[2]), int(args[3]), int(args[4]))
    elif kind == "song":
        song(args[0], args[1], float(args[2]) if len(args) > 2 else None)
    elif kind == "reload":
        reload(args[0], args[1])
    elif kind == "syllables":
        syllables(args[0], args[1], int(args[2]), int(args[3]))
    else:
        fail("unknown check " + kind)
    print("ok")
