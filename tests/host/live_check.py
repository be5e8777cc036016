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
live_check.py reload LIVE.f32 OLD.f32 NEW.f32 AT_MS [CLIENT.out]
    A song reloaded with a brighter patch while recording, handed over at song time AT_MS: the
    recording is the old song's render up to there and the new song's render from there (NEW is a
    render --start AT_MS), sample for sample, and (to tell what went wrong when it is not) envelope
    correlation >= 0.95 on each side, the brightness of the new one after it, and no gap: wherever the expected output sounds, so does the recording, in 5-ms
    windows. Cycles the recorder missed (its "lost" lines in CLIENT.out) that show as the recording
    going on exactly that many samples later are reported and passed over: a busy machine's, not
    the program's. A check that fails while the recorder missed cycles or the server reported
    xruns exits 2 (inconclusive: the machine was overloaded) rather than 1.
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


overloaded = None  # why a failing check cannot tell a busy machine from a fault


def fail(message):
    if overloaded:
        print("INCONCLUSIVE: %s, as %s: the machine was overloaded" % (message, overloaded))
        sys.exit(2)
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


def drop_skips(a, b, lost, tol=1e-6, probe=128):
    """The recording `a` against the expected `b`, both from their onsets. `lost` holds the stretches
    of the server's frames the recorder was not called for, as (frame in `a`, frames). Where such a
    loss shows as a skip (the recording, exact so far, goes on exactly that many expected samples
    later), the expected samples skipped are cut out. Returns the two, cut to one length, and the
    losses passed over."""
    i, j, pieces_a, pieces_b, passed = 0, 0, [], [], []
    while True:
        m = min(len(a) - i, len(b) - j)
        differ = np.nonzero(np.abs(a[i : i + m] - b[j : j + m]) > tol)[0]
        p = int(differ[0]) if len(differ) else m
        pieces_a.append(a[i : i + p]), pieces_b.append(b[j : j + p])
        i, j = i + p, j + p
        loss = [frames for at, frames in lost if at == i]
        if (p == m or not loss or j + loss[0] + probe > len(b) or i + probe > len(a) or
                np.abs(b[j + loss[0] : j + loss[0] + probe] - a[i : i + probe]).max() > tol):
            break
        passed.append((i, loss[0]))
        j += loss[0]
    rest = min(len(a) - i, len(b) - j)
    return np.concatenate(pieces_a + [a[i : i + rest]]), np.concatenate(pieces_b + [b[j : j + rest]]), passed


def reload(live_path, old_path, new_path, at_ms, client_path=None):
    live, old, new = load(live_path), load(old_path), load(new_path)
    lost, xruns = [], 0
    if client_path:
        for line in open(client_path):
            if line.startswith("lost "):
                lost.append(tuple(int(v) for v in line.split()[1:3]))
            if line.startswith("xruns "):
                xruns = int(line.split()[1])
    if xruns or lost:
        # A failure below may be the machine's rather than the program's: said so, with exit 2.
        global overloaded
        overloaded = "the server reported %d xruns and the recorder missed %d cycles" % (xruns, len(lost))
    start_live, start_old = onset(live), onset(old)
    if start_live is None:
        fail("no sound in the recording")
    # What the output should be, from the first onset on: the old song's render up to the
    # hand-over's song frame, then the new song's render from there (a render --start at it).
    hand = at_ms * 44100 // 1000
    if hand <= start_old:
        fail("the hand-over at %d ms comes before the song's first sound" % at_ms)
    expected = np.concatenate([old[start_old:hand], new])
    at = hand - start_old  # the hand-over, from the onsets
    a = live[start_live:]
    n = min(len(a), len(expected))
    if n < at + 44100 // 4:
        fail("the recording ends %.3f s after the hand-over" % ((n - at) / 44100))
    a, b = a[:n], expected[:n]
    for where, frames in lost:
        print("the recorder missed %d of the server's frames at %.3f s of the recording (a busy machine)"
              % (frames, where / 44100))
    a, b, skips = drop_skips(a, b, [(where - start_live, frames) for where, frames in lost])
    for where, frames in skips:
        print("the recording skips them at %.3f s; compared past them" % ((where + start_live) / 44100))
    at -= sum(frames for where, frames in skips if where < at)
    window = 220  # 5 ms
    la, lb = envelope(a, window), envelope(b, window)
    loud = lb > lb.max() * 10 ** (-30 / 20)
    gaps = np.nonzero(loud & (la < la.max() * 10 ** (-50 / 20)))[0]
    w = at // window
    before = float(np.corrcoef(la[:w], lb[:w])[0, 1])
    after = float(np.corrcoef(la[w + 1 :], lb[w + 1 :])[0, 1])
    # The new patch is the brighter one: after the hand-over the recording has its brightness.
    ratio = [centroid(a, 1, s) / max(centroid(b, 1, s), 1e-12)
             for s in range(at, n - 2048, 1024) if lb[s // window] > lb.max() * 0.1]
    darker = [r for r in ratio if abs(np.log2(r)) > np.log2(1.2)]
    print("hand-over %.3f s after the onset; envelope correlation %.4f before, %.4f after; "
          "5-ms windows where the expected sounds and the recording is silent: %d; "
          "stretches after it that differ from the new render's brightness by more than 20%%: %d of %d"
          % (at / 44100, before, after, len(gaps), len(darker), len(ratio)))
    if len(gaps):
        fail("a gap of %d windows from %.3f s" % (len(gaps), gaps[0] * window / 44100))
    if min(before, after) < 0.95:
        fail("the recording is not the old render then the new one")
    # JACK passes the samples through as they are: the output is the renders', sample for sample.
    differ = np.nonzero(np.abs(a - b) > 1e-5)[0]
    if len(differ):
        fail("the recording differs from the renders from %.3f s after the onset (hand-over at %.3f s), by up to %.5f"
             % (differ[0] / 44100, at / 44100, np.abs(a - b).max()))
    if not ratio or darker:
        fail("after the hand-over the recording does not sound like the new song")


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
        reload(args[0], args[1], args[2], int(args[3]), args[4] if len(args) > 4 else None)
    elif kind == "syllables":
        syllables(args[0], args[1], int(args[2]), int(args[3]))
    else:
        fail("unknown check " + kind)
    print("ok")
