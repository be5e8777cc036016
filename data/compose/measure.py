#!/usr/bin/env python3
"""Measures a song as a listener hears it: loudness, peaks, clicks, the voice against the
accompaniment, and how well an offline recogniser understands the sung words.

Usage: python3 data/compose/measure.py [--build DIR] [--song SONG.json] [--no-words] [--keep DIR]
`make measure-song` installs what this needs (ffmpeg, numpy, scipy, pocketsphinx and its US English
model, espeak-ng) and runs it on data/quandelibrium.json.

What it prints, and how:
- loudness: ffmpeg's ebur128 filter on the 16-bit render (integrated loudness, loudness range,
  sample peak and true peak, EBU R 128 / ITU-R BS.1770); clamped: 16-bit samples at or beyond
  +-32600, where the output's conversion saturates.
- sections: each section's level in bands (dBFS RMS of the mono mix), to see a boomy or boxy one.
- clicks: the mix high-passed at 3 kHz; every 1 ms peak is compared with the RMS of the 40 ms on
  either side; peaks 20 dB or more above it that are not drum hits (10 ms before to 60 ms after a
  note-on of the kick, snare, hat or tom) are listed.
- the voice exactly as it sounds in the mix: three more renders with the master compressor off, all
  of the song's notes kept (so every voice slot, aux bus and LFO seed runs as in the mix): the
  whole song; the voice alone, every other patch's channel volume at 0 (its sends to the reverb and
  delay go with the volume; its aux-bus sends stay, so the voice's excitation is unchanged); and the
  accompaniment, the voice's patch at volume 0. The master is linear without its compressor, so
  voice + accompaniment equals the whole (the difference is printed). The compressor's gain is then
  held: per side and per 1.5 ms block, the gain that takes the uncompressed whole (delayed by the
  compressor's look-ahead) to the real mix is applied to the voice and to the accompaniment alike.
- vowel onsets: on that voice, per sung note (from 30 ms before its note-on to the next), the
  first 5 ms frame after the last dip 12 dB under the syllable's 250-1000 Hz peak that comes within
  6 dB of it, against the nearest eighth note of the song's grid.
- voice against accompaniment: in the frames where the voice sounds, per band, the median of voice
  minus accompaniment in dB and the share of frames in which the voice is the louder.
- words: pocketsphinx (US English model) decodes each sung sentence (a noise floor 50 dB under
  the clip's level added, as the recogniser fails on digital silence) from the mix, from the voice
  alone, from the accompaniment alone (the no-voice control) and from espeak-ng speaking the
  sentence mixed into the accompaniment at the voice's level; in grammar mode (the sentence's words
  in any order) and in open vocabulary (the model's own language model and dictionary). Word
  accuracy = (words found in order - words inserted) / words, by an edit-distance alignment.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np
from scipy import signal

from midifile import read_midi, write_midi

SENTENCE = "the quick brown fox jumps over the lazy dog".split()
VOICE_CHANNEL = 15
DRUM_CHANNELS = (1, 2, 3, 9)
RATE = 44100
SECTIONS = [("intro", 1, 8), ("groove", 9, 16), ("theme A", 17, 32), ("theme B", 33, 48), ("break", 49, 64),
            ("return A", 65, 80), ("theme B2", 81, 96), ("ending", 97, 112)]
SECTION_BANDS = [(60, 250), (250, 400), (400, 800), (800, 1500), (1500, 3000), (3000, 6000), (6000, 12000)]
VOICE_BANDS = [(150, 400), (400, 800), (800, 1500), (1500, 3000), (3000, 6000), (6000, 12000)]


def is_note(payload, channel=None):
    return payload[0] & 0xF0 in (0x80, 0x90) and (channel is None or payload[0] & 0x0F == channel)


def notes(tracks, tpb, channel):
    """(start s, end s) of each note of `channel`, at the song's first tempo."""
    tempo = next((int.from_bytes(p[3:6], "big") for t in tracks for _, p in t if p[:2] == b"\xff\x51"), 500000)
    sec = tempo / 1e6 / tpb
    on, out = {}, []
    for tick, p in sorted((e for t in tracks for e in t), key=lambda e: e[0]):
        if not is_note(p, channel):
            continue
        if p[0] & 0xF0 == 0x90 and p[2] > 0:
            if p[1] in on:  # a new note on a sounding key ends the old one
                out.append((on[p[1]] * sec, tick * sec))
            on[p[1]] = tick
        elif p[1] in on:
            out.append((on.pop(p[1]) * sec, tick * sec))
    return sorted(out), tempo / 1e6 * 4  # and the length of a bar


# --- Rendering ---------------------------------------------------------------------------------
def patch_spec(base, entry):
    """A patch entry of a song file as an inline object with its mod list resolved."""
    if isinstance(entry, dict):
        inline = dict(entry)
        chain = inline
    else:
        inline = {"base": entry}
        chain = None
    mods = inline.get("mod")
    ref = inline.get("base") if mods is None else None
    while ref is not None and mods is None:  # the nearest mod list up the base chain
        path, _, name = ref.partition("#")
        data = json.load(open(os.path.join(base, path)))
        found = next(p for p in data["patches"] if p.get("name") == name) if name else data
        mods = found.get("mod")
        nxt = found.get("base")
        ref = None if nxt is None else (nxt if not nxt.startswith("#") else path + nxt)
    inline["mod"] = mods or []
    return inline


def silenced(patch):
    """The patch at channel volume 0, without modulation of the volume."""
    patch = dict(patch)
    patch["channel"] = dict(patch.get("channel", {}), volume=0)
    patch["mod"] = [m for m in patch["mod"] if m.get("dest") != "channel.volume"]
    return patch


def voice_programs(tracks):
    """The programs channel 16 plays (program 0 when it has no program change)."""
    progs = {p[1] for t in tracks for _, p in t if p[0] == 0xC0 | VOICE_CHANNEL}
    return progs or {0}


def prepare(song, work, strip_voice=False, bypass_master=False, name="song", keep=None):
    """Copies the song's sources to `work`, changed as asked, and compiles them; returns the image.
    keep: "voice" or "accompaniment" sets every other patch's channel volume to 0."""
    src = json.load(open(song))
    base = os.path.dirname(os.path.abspath(song))
    fmt, tpb, tracks = read_midi(os.path.join(base, src["midi"]))
    if strip_voice:
        tracks = [[e for e in t if not is_note(e[1], VOICE_CHANNEL)] for t in tracks]
    if bypass_master:
        src.setdefault("globals", {}).setdefault("compressor", {})["mode"] = "off"
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    for p in src["patches"]:
        for ref in ([p] if isinstance(p, str) else [p.get("base", "")]):
            rel = ref.split("#")[0]
            if rel:
                os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
                shutil.copy(os.path.join(base, rel), os.path.join(folder, rel))
    if keep:
        voiced = voice_programs(tracks)
        src["patches"] = [silenced(patch_spec(base, p)) if (i in voiced) != (keep == "voice") else p
                          for i, p in enumerate(src["patches"])]
    write_midi(os.path.join(folder, "song.mid"), fmt, tpb, tracks)
    src["midi"] = "song.mid"
    json.dump(src, open(os.path.join(folder, "song.json"), "w"))
    image = os.path.join(folder, "song.img")
    subprocess.run([q3, "compile", os.path.join(folder, "song.json"), "-o", image], check=True, capture_output=True)
    return image


def render(image, out, fmt="f32"):
    window = ["--start", f"{args.window[0]:.3f}", "--seconds", f"{args.window[1] - args.window[0]:.3f}"] if args.window else []
    subprocess.run([q3, "render", image, "-o", out, "--format", fmt, *window], check=True, capture_output=True)
    w = wave.open(out) if fmt == "s16" else None
    if w:
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        return x.reshape(-1, 2)
    return read_float_wav(out)


def render_free(path):
    """A kept 16-bit WAV file as a mono signal."""
    w = wave.open(path)
    x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64).reshape(-1, w.getnchannels())
    return x.mean(axis=1) / 32768


def read_float_wav(path):
    """A WAV file of 32-bit floats (format 3), which the wave module does not read."""
    data = open(path, "rb").read()
    p, channels = 12, 2
    while p < len(data):
        cid, size = data[p:p + 4], int.from_bytes(data[p + 4:p + 8], "little")
        if cid == b"fmt ":
            channels = int.from_bytes(data[p + 10:p + 12], "little")
        if cid == b"data":
            return np.frombuffer(data[p + 8:p + 8 + size], dtype="<f4").astype(np.float64).reshape(-1, channels)
        p += 8 + size + (size & 1)
    sys.exit(f"{path}: no data chunk")


# --- Figures -------------------------------------------------------------------------------------
def loudness(path):
    report = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", path, "-af", "ebur128=peak=sample+true", "-f", "null", "-"],
                            capture_output=True, text=True, check=True).stderr
    s = report[report.rindex("Summary:"):]
    get = lambda pattern: re.search(pattern, s, re.S).group(1)
    return {"I": float(get(r"I:\s+(-?[\d.]+) LUFS")), "LRA": float(get(r"LRA:\s+(-?[\d.]+) LU")),
            "sample": get(r"Sample peak:\s+Peak:\s+(-?[\d.]+|-inf) dBFS"), "true": get(r"True peak:\s+Peak:\s+(-?[\d.]+|-inf) dBFS")}


def band_db(x, lo, hi):
    """RMS in dBFS of the mono signal x in the band lo..hi Hz (a power spectrum sum)."""
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    f = np.fft.rfftfreq(len(x), 1 / RATE)
    power = spectrum[(f >= lo) & (f < hi)].sum() * 2 / (len(x) * np.mean(np.hanning(len(x)) ** 2) * len(x))
    return 10 * np.log10(power + 1e-20)


def section_table(mono, bar):
    print("\nsections, dBFS RMS per band of the mono mix:")
    print("  " + " " * 10 + " ".join(f"{f'{lo}-{hi}':>10}" for lo, hi in SECTION_BANDS) + "      all")
    for name, first, last in SECTIONS:
        seg = mono[int((first - 1) * bar * RATE):int(last * bar * RATE)]
        if len(seg) < RATE:
            continue
        cells = []
        for lo, hi in SECTION_BANDS:
            # Welch average keeps the figure steady over a section's length.
            f, p = signal.welch(seg, RATE, nperseg=8192)
            cells.append(10 * np.log10(p[(f >= lo) & (f < hi)].sum() * (f[1] - f[0]) + 1e-20))
        total = 10 * np.log10(np.mean(seg ** 2) + 1e-20)
        print(f"  {name:<10}" + " ".join(f"{c:10.1f}" for c in cells) + f" {total:8.1f}")


def clicks(mix, drum_times):
    sos = signal.butter(4, 3000, "highpass", fs=RATE, output="sos")
    hp = np.max(np.abs(signal.sosfilt(sos, mix, axis=0)), axis=1)
    win = RATE // 1000
    n = len(hp) // win
    peak = hp[:n * win].reshape(n, win).max(axis=1)
    power = (hp[:n * win] ** 2).reshape(n, win).mean(axis=1)
    side = 40
    csum = np.concatenate([[0], np.cumsum(power)])
    idx = np.arange(n)
    lo_a, hi_b = np.clip(idx - side, 0, n), np.clip(idx + side + 1, 0, n)
    lo_b, hi_a = np.clip(idx - 2, 0, n), np.clip(idx + 3, 0, n)
    around = (csum[lo_b] - csum[lo_a] + csum[hi_b] - csum[hi_a]) / np.maximum(1, (lo_b - lo_a) + (hi_b - hi_a))
    ratio = 20 * np.log10((peak + 1e-12) / np.sqrt(around + 1e-24))
    audible = peak > 10 ** (-60 / 20)
    drum = np.zeros(n, bool)
    for t in drum_times:
        drum[max(0, int(t * 1000) - 10):int(t * 1000) + 60] = True
    found = []
    for i in np.argsort(-ratio):
        if ratio[i] < 20:
            break
        if audible[i] and not drum[i] and all(abs(i - j) > 50 for j, _ in found):
            found.append((i, ratio[i]))
    outside = ratio[audible & ~drum]
    print(f"\nclicks (3 kHz high-pass, 1 ms peak against the 40 ms around, not drum hits): "
          f"{len(found)} at 20 dB or more; the highest {outside.max():.1f} dB")
    for i, r in sorted(found)[:20]:
        print(f"  {i / 1000:8.3f} s  {r:5.1f} dB")


def voice_bands(voice, accomp, sentences, bar):
    mask = np.zeros(len(voice), bool)
    for a, b in sentences:
        mask[int(a * RATE):int(b * RATE)] = True
    f, t, v = signal.stft(voice, RATE, nperseg=2048, noverlap=1024)
    _, _, a = signal.stft(accomp, RATE, nperseg=2048, noverlap=1024)
    v, a = np.abs(v) ** 2, np.abs(a) ** 2
    in_song = mask[np.clip((t * RATE).astype(int), 0, len(mask) - 1)]
    if not in_song.any():
        print("\nvoice against accompaniment: the voice does not sing in this stretch")
        return
    vtot = 10 * np.log10(v[(f > 100) & (f < 12000)].sum(axis=0) + 1e-20)
    sounding = in_song & (vtot > np.percentile(vtot[in_song], 90) - 20)
    print(f"\nvoice against accompaniment in the {sounding.sum()} frames (46 ms) where the voice sounds:")
    print("  band           voice-accomp (median dB)   voice louder")
    for lo, hi in VOICE_BANDS:
        sel = (f >= lo) & (f < hi)
        d = 10 * np.log10(v[sel][:, sounding].sum(axis=0) + 1e-20) - 10 * np.log10(a[sel][:, sounding].sum(axis=0) + 1e-20)
        print(f"  {lo:>5}-{hi:<5} Hz  {np.median(d):10.1f}                 {100 * np.mean(d > 0):5.1f} %")


# --- Words -------------------------------------------------------------------------------------
def decoder(grammar):
    from pocketsphinx import Decoder, get_model_path
    model = get_model_path()
    config = Decoder.default_config()
    config.set_string("-hmm", os.path.join(model, "en-us"))
    config.set_string("-logfn", os.devnull)
    if grammar:
        full = {}
        for line in open(os.path.join(model, "cmudict-en-us.dict")):
            w, _, phones = line.strip().partition(" ")
            if w in SENTENCE and w not in full:
                full[w] = phones
        tmp = tempfile.mkdtemp()
        dic = os.path.join(tmp, "words.dict")
        with open(dic, "w") as f:
            f.writelines(f"{w} {full[w]}\n" for w in sorted(set(SENTENCE)))
        gram = os.path.join(tmp, "words.gram")
        with open(gram, "w") as f:
            f.write("#JSGF V1.0;\ngrammar words;\npublic <s> = ( " + " | ".join(sorted(set(SENTENCE))) + " )* ;\n")
        config.set_string("-dict", dic)
        config.set_string("-jsgf", gram)
    else:
        config.set_string("-dict", os.path.join(model, "cmudict-en-us.dict"))
        config.set_string("-lm", os.path.join(model, "en-us.lm.bin"))
    return Decoder(config)


def recognise(dec, mono, rate, seed=0):
    """The clip at 16 kHz, its peak at 0.7 of full scale, white noise 50 dB under its RMS."""
    x = signal.resample_poly(mono, 16000, rate)
    x = x / (np.max(np.abs(x)) + 1e-12) * 0.7
    rms = np.sqrt(np.mean(x ** 2)) + 1e-12
    x = x + np.random.default_rng(seed).standard_normal(len(x)) * rms * 10 ** (-50 / 20)
    dec.start_utt()
    dec.process_raw((np.clip(x, -1, 1) * 32767).astype("<i2").tobytes(), False, True)
    dec.end_utt()
    words = dec.hyp().hypstr.split() if dec.hyp() else []
    return [re.sub(r"\(\d+\)$", "", w) for w in words if not w.startswith("<") and not w.startswith("[")]


def score(hyp):
    """(words of SENTENCE found, words inserted) in an edit-distance alignment of the hypothesis."""
    n, m = len(SENTENCE), len(hyp)
    # cost, -hits of the cheapest alignment of the first i sentence words with the first j heard
    best = [[(j, 0) for j in range(m + 1)]] + [[(i, 0)] + [None] * m for i in range(1, n + 1)]
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            same = SENTENCE[i - 1] == hyp[j - 1]
            c, h = best[i - 1][j - 1]
            best[i][j] = min((c + (not same), h - same), (best[i - 1][j][0] + 1, best[i - 1][j][1]),
                             (best[i][j - 1][0] + 1, best[i][j - 1][1]))
    cost, hits = best[n][m][0], -best[n][m][1]
    substituted_or_deleted = n - hits
    return hits, max(0, cost - substituted_or_deleted)


def espeak_in(accomp, voice, sentences):
    """espeak-ng speaking the sentence into each sentence's accompaniment, at the voice's RMS there."""
    with tempfile.TemporaryDirectory() as tmp:
        ref = os.path.join(tmp, "espeak.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", ref, " ".join(SENTENCE)], check=True)
        w = wave.open(ref)
        speech = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        speech = signal.resample_poly(speech, RATE, w.getframerate())
    out = accomp.copy()
    for a, b in sentences:
        i, j = int(a * RATE), int(b * RATE)
        level = np.sqrt(np.mean(voice[i:j] ** 2))
        piece = speech[:j - i] / (np.sqrt(np.mean(speech ** 2)) + 1e-12) * level
        out[i:i + len(piece)] += piece
    return out


def words(signals, sentences):
    """Word accuracy of each signal in both modes; returns {mode: {name: accuracy %}}."""
    total = len(SENTENCE) * len(sentences)
    results = {}
    for mode in ("grammar",) if args.grammar_only else ("grammar", "open"):
        dec = decoder(mode == "grammar")
        print(f"\nwords, {'grammar of the sentence' + chr(39) + 's words' if mode == 'grammar' else 'open vocabulary'}: "
              "found+inserted per sentence")
        sums = {name: [0, 0] for name in signals}
        for k, (a, b) in enumerate(sentences):
            row = []
            for name, sig in signals.items():
                hyp = recognise(dec, sig[int(max(0, a - 0.15) * RATE):int((b + 0.4) * RATE)], RATE, seed=k)
                hits, extra = score(hyp)
                sums[name][0] += hits
                sums[name][1] += extra
                row.append(f"{name} {hits}+{extra}" + (f": {' '.join(hyp)}" if name in ("mix",) else ""))
            print(f"  {a:7.2f} s  " + " | ".join(row))
        results[mode] = {name: 100 * (h - e) / total for name, (h, e) in sums.items()}
        print("  word accuracy: " + ", ".join(f"{name} {results[mode][name]:.0f} % ({h} found, {e} inserted)"
                                              for name, (h, e) in sums.items()))
        print(f"  the mix above the no-voice control: {results[mode]['mix'] - results[mode]['control']:+.0f} points")
    return results


# --- The voice exactly ------------------------------------------------------------------------------
def held_gain(real, whole):
    """Per side, the compressor's gain: the look-ahead delay (the lag that best takes the
    uncompressed whole to the real mix) and, per 64-frame block, the least-squares gain."""
    n = min(len(real), len(whole))
    probe = slice(n // 3, n // 3 + RATE * 4)
    lags = range(0, 400)
    errs = [np.sum((real[probe][:, 0] - whole[probe.start - l:probe.stop - l][:, 0] *
                    (np.dot(real[probe][:, 0], whole[probe.start - l:probe.stop - l][:, 0]) /
                     (np.dot(whole[probe.start - l:probe.stop - l][:, 0], whole[probe.start - l:probe.stop - l][:, 0]) + 1e-20))) ** 2)
            for l in lags]
    lag = int(np.argmin(errs))
    delayed = np.concatenate([np.zeros((lag, 2)), whole[:n - lag]])
    block = 64
    m = n // block
    r = real[:m * block].reshape(m, block, 2)
    d = delayed[:m * block].reshape(m, block, 2)
    g = (r * d).sum(axis=1) / ((d * d).sum(axis=1) + 1e-20)
    quiet = (d * d).sum(axis=1) < 1e-14
    g[quiet] = np.nan
    for side in range(2):  # blocks with nothing to measure take their neighbours' gain
        idx = np.arange(m)
        ok = ~np.isnan(g[:, side])
        g[:, side] = np.interp(idx, idx[ok], g[ok, side]) if ok.any() else 1.0
    gain = np.repeat(g, block, axis=0)
    gain = np.concatenate([gain, np.repeat(gain[-1:], n - len(gain), axis=0)])
    return lag, gain, delayed


def vowel_onsets(voice, sung, bar):
    """Per sung note: the vowel onset against the nearest eighth note, in ms."""
    sos = signal.butter(4, [250, 1000], "bandpass", fs=RATE, output="sos")
    x = signal.sosfilt(sos, voice)
    hop = RATE // 200
    env = 10 * np.log10(np.add.reduceat(x ** 2, np.arange(0, len(x) - hop, hop)) / hop + 1e-20)
    eighth = bar / 8
    offsets = []
    for k, (on, off) in enumerate(sung):
        end = sung[k + 1][0] if k + 1 < len(sung) else off + 0.3
        i, j = int(max(0, on - 0.03) * 200), int(end * 200)
        seg = env[i:j]
        if len(seg) < 2:
            continue
        peak = int(np.argmax(seg))
        below = np.nonzero(seg[:peak] < seg[peak] - 12)[0]  # the dip before the nucleus (a tail or a consonant)
        rise = below[-1] + 1 if len(below) else 0
        first = rise + int(np.argmax(seg[rise:peak + 1] >= seg[peak] - 6))
        t = (i + first) / 200
        offsets.append(1000 * (t - round(t / eighth) * eighth))
    o = np.array(offsets)
    print(f"\nvowel onsets on the exact voice (250-1000 Hz rise to within 6 dB of the syllable's peak) against the eighth-note grid, "
          f"{len(o)} notes: median {np.median(o):+.0f} ms, from {o.min():+.0f} to {o.max():+.0f} ms, "
          f"{100 * np.mean(np.abs(o) <= 20):.0f} % within +-20 ms (rough: a voiced consonant, w, l, r, v, can pass for the vowel)")
    return o


# -------------------------------------------------------------------------------------------------
ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
ap.add_argument("--build", default="build", help="build folder holding q3 (default: build)")
ap.add_argument("--song", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quandelibrium.json"))
ap.add_argument("--no-words", action="store_true", help="skip the recogniser")
ap.add_argument("--grammar-only", action="store_true", help="the recogniser in grammar mode only (open vocabulary is slow)")
ap.add_argument("--keep", help="folder to keep the renders in (mix.wav; voice.wav and accompaniment.wav mono, as loud as in the mix)")
ap.add_argument("--bars", help="only bars FIRST-LAST (quicker; no section table)")
ap.add_argument("--words-from", help="only the recogniser, on mix.wav, voice.wav and accompaniment.wav kept in this folder")
args = ap.parse_args()
q3 = os.path.join(args.build, "q3")

with tempfile.TemporaryDirectory() as work:
    keep = args.keep or work
    os.makedirs(keep, exist_ok=True)
    _, tpb, tracks = read_midi(os.path.join(os.path.dirname(os.path.abspath(args.song)), json.load(open(args.song))["midi"]))
    sung, bar = notes(tracks, tpb, VOICE_CHANNEL)
    drums = [s for c in DRUM_CHANNELS for s, _ in notes(tracks, tpb, c)[0]]
    args.window = None
    if args.bars:
        first, last = (int(b) for b in args.bars.split("-"))
        args.window = (max(0.0, (first - 1) * bar - 1), last * bar)
        shift = lambda ts: [t - args.window[0] for t in ts if args.window[0] <= t < args.window[1]]
        sung = [(a - args.window[0], b - args.window[0]) for a, b in sung if args.window[0] <= a and b < args.window[1]]
        drums = shift(drums)
    # A sentence is as many notes as the text has syllables (note-on waits).
    syllables = json.load(open(args.song))["texts"][0].count("!")
    sentences = [[sung[i][0], sung[min(i + syllables, len(sung)) - 1][1]] for i in range(0, len(sung), syllables)]

    if args.words_from:
        load = lambda name: render_free(os.path.join(args.words_from, name))
        voice, accomp = load("voice.wav"), load("accompaniment.wav")
        words({"mix": load("mix.wav"), "voice": voice, "control": accomp, "espeak": espeak_in(accomp, voice, sentences)},
              sentences)
        sys.exit(0)
    mix_path = os.path.join(keep, "mix.wav")
    mix = render(prepare(args.song, work), mix_path, "s16")
    L = loudness(mix_path)
    clamped = int(np.sum(np.abs(mix) >= 32600 / 32768))
    print(f"length {len(mix) / RATE:.2f} s, integrated loudness {L['I']} LUFS, loudness range {L['LRA']} LU, "
          f"sample peak {L['sample']} dBFS, true peak {L['true']} dBTP, "
          f"clamped {clamped} of {mix.size} samples ({100.0 * clamped / mix.size:.4f} %)")
    if not args.window:
        section_table(mix.mean(axis=1), bar)
    clicks(mix, drums)

    real = render(prepare(args.song, work, name="real"), os.path.join(work, "real.wav"))
    whole = render(prepare(args.song, work, bypass_master=True, name="whole"), os.path.join(work, "whole.wav"))
    voice2 = render(prepare(args.song, work, bypass_master=True, name="voice", keep="voice"), os.path.join(work, "voice2.wav"))
    accomp2 = render(prepare(args.song, work, bypass_master=True, name="accomp", keep="accompaniment"), os.path.join(work, "accomp2.wav"))
    n = min(len(real), len(whole), len(voice2), len(accomp2))
    real, whole, voice2, accomp2 = real[:n], whole[:n], voice2[:n], accomp2[:n]
    rms = lambda x: 10 * np.log10(np.mean(x ** 2) + 1e-30)
    print(f"\nsplit: voice + accompaniment - whole (compressor off) at {rms(voice2 + accomp2 - whole):.1f} dB against the whole at "
          f"{rms(whole):.1f} dB")
    lag, gain, _ = held_gain(real, whole)
    shift = lambda x: np.concatenate([np.zeros((lag, 2)), x[:n - lag]]) * gain
    voice_st, accomp_st = shift(voice2), shift(accomp2)
    print(f"compressor held: look-ahead {lag} frames, gain from {20 * np.log10(np.percentile(gain, 1)):.1f} to "
          f"{20 * np.log10(np.percentile(gain, 99)):.1f} dB (1st-99th percentile); the voice + accompaniment so held against "
          f"the real mix: {rms(voice_st + accomp_st - real):.1f} dB against {rms(real):.1f} dB")
    voice, accomp = voice_st.mean(axis=1), accomp_st.mean(axis=1)
    for name, sig in (("voice", voice), ("accompaniment", accomp)):  # as loud as in the mix
        with wave.open(os.path.join(keep, name + ".wav"), "wb") as w:
            w.setnchannels(1), w.setsampwidth(2), w.setframerate(RATE)
            w.writeframes((np.clip(sig, -1, 1) * 32767).astype("<i2").tobytes())
    vowel_onsets(voice2.mean(axis=1), sung, bar)  # on the song's own time line (no look-ahead delay)
    voice_bands(voice, accomp, sentences, bar)
    if not args.no_words:
        mono = real.mean(axis=1)
        words({"mix": mono, "voice": voice, "control": accomp, "espeak": espeak_in(accomp, voice, sentences)}, sentences)
