#!/usr/bin/python3
"""playback_check.py REF.wav REC.wav SECONDS [LAUNCH_BYTES]

Checks that a recording of live playback (REC, 16-bit stereo at 44100 Hz on a wall-clock
timeline) holds the song that REF (an offline render of it from time 0) holds:

- both are audible (a render or a recording of silence fails);
- after a search over every alignment, the level envelopes (RMS in 10 ms windows) of the first
  SECONDS seconds of the song correlate at 0.95 or better;
- the song sounds for at least SECONDS seconds from its aligned start, and in that time the
  recording has no run of digital silence longer than 10 ms where the render is audible.

It prints the share of frames equal to the render sample for sample at the aligned start, and,
for a recording that jumps (a player that fell behind and replayed or skipped part of its ring),
the share that equals the render at some other offset and how many jumps there were.

With LAUNCH_BYTES (the recording file's size when the player was started) it also reports the
delay to the first audible sample. Needs python3-numpy. Exit 0 when every check passes.
"""
import sys
import wave

import numpy as np

RATE = 44100
WINDOW = 441             # 10 ms
MIN_CORRELATION = 0.95
AUDIBLE_PEAK = 256       # a 16-bit peak below this counts as silence for the whole file
SONG_AUDIBLE = 100       # a render peak above this within a gap means the song was playing there


def read(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 2 or w.getframerate() != RATE:
            sys.exit(f"{path}: need 16-bit stereo at {RATE} Hz")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(np.float64)


def data_offset(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    at = head.find(b"data")
    return at + 8 if at >= 0 else 44


def envelope(x, offset, windows):
    seg = x[offset: offset + windows * WINDOW]
    power = (seg ** 2).sum(axis=1).reshape(windows, WINDOW).mean(axis=1)
    return np.sqrt(power)


def correlation(a, b):
    a = a - a.mean()
    b = b - b.mean()
    d = np.sqrt((a * a).sum() * (b * b).sum())
    return float((a * b).sum() / d) if d > 0 else 0.0


def equal_in_runs(rec, ref, start):
    """Frames of rec that lie in runs of at least RUN frames equal to ref, where rec[0] is at
    ref[start] until a run ends and another is found at another offset; and the number of jumps."""
    RUN = 64
    ref_i = ref.astype(np.int64)
    keys = {}
    packed = (ref_i[:, 0] << 16) ^ (ref_i[:, 1] & 0xFFFF)
    for i in range(0, packed.shape[0] - RUN):
        if packed[i] or packed[i + 1]:
            keys.setdefault((int(packed[i]), int(packed[i + 1])), []).append(i)
    rec_i = rec.astype(np.int64)
    rec_packed = (rec_i[:, 0] << 16) ^ (rec_i[:, 1] & 0xFFFF)
    offset, p, equal, jumps = start, 0, 0, 0
    while p + RUN <= rec.shape[0]:
        q = p + offset
        if 0 <= q and q + RUN <= ref.shape[0] and np.array_equal(rec[p: p + RUN], ref[q: q + RUN]):
            equal += RUN
            p += RUN
            continue
        found = None
        for c in keys.get((int(rec_packed[p]), int(rec_packed[p + 1])), [])[:64]:
            if np.array_equal(rec[p: p + RUN], ref[c: c + RUN]):
                found = c
                break
        if found is None:
            p += 1
            continue
        offset = found - p
        jumps += 1
    return equal, jumps


def zero_runs(x):
    """(start, end) of every run of frames where both channels are exactly 0."""
    z = np.concatenate([[0], np.all(x == 0, axis=1).astype(np.int8), [0]])
    d = np.diff(z)
    return zip(np.flatnonzero(d == 1), np.flatnonzero(d == -1))


def main():
    ref, rec = read(sys.argv[1]), read(sys.argv[2])
    seconds = float(sys.argv[3])
    launch = None
    if len(sys.argv) > 4:
        launch = max(0, int(sys.argv[4]) - data_offset(sys.argv[2])) // 4
    windows = int(seconds * RATE) // WINDOW
    span = windows * WINDOW
    ok = True

    ref_peak = np.abs(ref[:span]).max() if ref.shape[0] else 0
    rec_peak = np.abs(rec).max() if rec.shape[0] else 0
    print(f"render: peak {ref_peak:.0f} in the first {seconds:g} s; recording: {rec.shape[0] / RATE:.2f} s, peak {rec_peak:.0f}")
    if ref.shape[0] < span or ref_peak < AUDIBLE_PEAK:
        print("FAIL: the render is silent or short: there is nothing to compare the recording with")
        return 1
    if rec_peak < AUDIBLE_PEAK:
        print("FAIL: the recording is silent")
        return 1
    if rec.shape[0] < span:
        print("FAIL: the recording is shorter than the span to compare")
        return 1

    # Alignment: every lag in whole windows, then every frame around the best one.
    ref_env = envelope(ref, 0, windows)
    coarse = [(correlation(ref_env, envelope(rec, lag, windows)), lag)
              for lag in range(0, rec.shape[0] - span + 1, WINDOW)]
    _, best = max(coarse)
    fine = [(correlation(ref_env, envelope(rec, lag, windows)), lag)
            for lag in range(max(0, best - WINDOW), min(rec.shape[0] - span, best + WINDOW) + 1)]
    r, lag = max(fine)
    print(f"song starts at recording frame {lag} ({lag / RATE:.3f} s); envelope correlation {r:.4f}")
    if r < MIN_CORRELATION:
        print(f"FAIL: envelope correlation {r:.4f} is below {MIN_CORRELATION}")
        ok = False

    exact = np.mean(np.all(rec[lag: lag + span] == ref[:span], axis=1))
    print(f"frames equal to the render: {100 * exact:.2f}%")
    if exact < 0.9:
        diff = np.abs(rec[lag: lag + span] - ref[:span])
        print(f"differences from the render: largest {diff.max():.0f}, median of the unequal "
              f"{np.median(diff[diff > 0]):.0f}; first unequal frame at {np.argmax(np.any(diff > 0, axis=1)) / RATE:.3f} s")
        equal, jumps = equal_in_runs(rec[lag: lag + span], ref, 0)
        print(f"frames equal to the render at some offset: {100 * equal / span:.2f}% ({jumps} jumps)")

    audible = np.flatnonzero(np.any(rec != 0, axis=1))
    last = int(audible[-1]) if audible.size else lag
    played = (last + 1 - lag) / RATE
    print(f"the song sounds for {played:.3f} s from its start")
    if last + 1 - lag < span:
        print(f"FAIL: the song stopped sounding before {seconds:g} s")
        ok = False

    gaps = 0
    for start, end in zero_runs(rec[lag: last + 1]):
        if end - start <= WINDOW:
            continue
        song = np.abs(ref[start: min(end, ref.shape[0])]).max() if start < ref.shape[0] else 0
        if song > SONG_AUDIBLE:
            gaps += 1
            print(f"FAIL: dropout of {1000 * (end - start) / RATE:.1f} ms at {start / RATE:.3f} s of the song")
    ok = ok and gaps == 0

    if launch is not None:
        first_ref = int(np.flatnonzero(np.any(ref != 0, axis=1))[0])
        first_rec = int(audible[0])
        print(f"first audible sample: {1000 * (first_rec - launch) / RATE:.0f} ms after launch "
              f"(the song's own first sample is at {1000 * first_ref / RATE:.0f} ms); "
              f"output latency {1000 * (lag - launch) / RATE:.0f} ms")
    print("PLAYBACK OK" if ok else "PLAYBACK FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
