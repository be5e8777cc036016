#!/usr/bin/python3
"""analyze.py REC.wav [SECONDS] - check a recording of probe.c's test signal.

Run with Debian's /usr/bin/python3 (needs python3-numpy).  Finds the 100 ms
noise marker by cross-correlation, checks the 440 Hz (left) / 880 Hz (right)
peaks, compares the aligned recording sample by sample with the signal probe.c
sends.  Exit 0 when the whole signal arrived unaltered (no gap, no change).
"""
import sys
import wave

import numpy as np

RATE = 44100


def expected(total):
    f = np.arange(total)
    left = np.rint(16383.0 * np.sin(2 * np.pi * 440.0 * f / RATE))
    right = np.rint(16383.0 * np.sin(2 * np.pi * 880.0 * f / RATE))
    lcg = 12345
    burst = np.empty(RATE // 10)
    for i in range(burst.size):
        lcg = (lcg * 1664525 + 1013904223) & 0xFFFFFFFF
        v = lcg >> 16
        burst[i] = v - 65536 if v >= 32768 else v
    left[RATE:RATE + burst.size] = burst
    right[RATE:RATE + burst.size] = burst
    return np.stack([left, right], axis=1), burst


def main():
    path = sys.argv[1]
    secs = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 2, "need S16 stereo"
        rate = w.getframerate()
        rec = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(np.float64)
    print(f"recording: {rec.shape[0]} frames, {rec.shape[0] / rate:.3f} s at {rate} Hz")
    total = int(secs * RATE)
    exp, burst = expected(total)
    # marker: correlate the left channel with the burst (FFT correlation)
    x = rec[:, 0]
    n = 1 << int(np.ceil(np.log2(x.size + burst.size)))
    corr = np.fft.irfft(np.fft.rfft(x, n) * np.conj(np.fft.rfft(burst, n)), n)[: x.size]
    pos = int(np.argmax(corr))
    peak = corr[pos] / (np.linalg.norm(burst) ** 2)
    start = pos - RATE  # where frame 0 of the signal sits in the recording
    print(f"marker at {pos / rate:.4f} s (normalised peak {peak:.3f}) -> signal starts at {start / rate:.4f} s")
    ok = peak > 0.5 and start >= -RATE
    # frequency peaks in a 0.5 s window just after the marker
    seg = rec[pos + RATE // 10 + 1000: pos + RATE // 10 + 1000 + RATE // 2]
    for ch, want in ((0, 440.0), (1, 880.0)):
        s = seg[:, ch] * np.hanning(seg.shape[0])
        spectrum = np.abs(np.fft.rfft(s))
        f = np.argmax(spectrum) * rate / seg.shape[0]
        print(f"channel {'LR'[ch]}: peak {f:.1f} Hz (want {want:.0f})")
        ok = ok and abs(f - want) < 5
    # sample-exact comparison of the aligned part
    lo, hi = max(0, -start), min(total, rec.shape[0] - start)
    a = rec[start + lo: start + hi]
    b = exp[lo:hi]
    diff = np.abs(a - b)
    exact = np.mean(np.all(diff == 0, axis=1))
    print(f"aligned frames {hi - lo} of {total}; bit-exact frames {100 * exact:.2f}%; max |diff| {diff.max():.0f}")
    complete = (hi - lo) == total and exact >= 0.999
    print("SIGNAL OK" if ok and complete else "SIGNAL FOUND BUT INCOMPLETE OR ALTERED" if ok else "SIGNAL MISSING")
    ok = ok and complete
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
