#!/usr/bin/python3
"""make docs: rewrites the generated tables of docs/sound-guide.md from the patch codec's field
list (and the phoneme map), renders the guide's audio examples with q3 and draws its plots with
matplotlib into docs/media/.  Usage: make_docs.py BUILD_DIR"""
import json, math, os, re, struct, subprocess, sys, tempfile, wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
GUIDE = os.path.join(ROOT, "docs", "sound-guide.md")
MEDIA = os.path.join(ROOT, "docs", "media")
RATE = 44100
FRAME = 128 / RATE  # one control frame in seconds


def exp_map10(x):
    return 2.0 ** (10.0 * (x - 1.0))


def seconds(s):
    return f"{s * 1000:.0f} ms" if s < 1 else f"{s:.2f} s"


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def field_rows(fields):
    rows = []
    for f in fields:
        if f["kind"] == "mode":
            values = ", ".join(f"{i} `{n}`" for i, n in enumerate(f["names"]))
            default = f"`{f['names'][f['default']]}`" if f["default"] < len(f["names"]) else f["default"]
        elif f["kind"] == "switch":
            values, default = "false, true", "true" if f["default"] else "false"
        elif f["kind"] == "distortion parameter":
            values, default = "named after the mode (see Distortion)", "by mode"
        else:
            values, default = f"{f['min']} to 127", f["default"]
        rows.append((f"`{f['path']}`", f["byte"], default, values))
    return table(("field", "byte", "default", "values"), rows)


def generated_tables():
    fields = json.loads(subprocess.check_output([os.path.join(BUILD, "q3fields")]))
    bytes_ = (0, 16, 32, 48, 64, 80, 96, 112, 127)
    cutoff = []
    for p in bytes_:
        f = exp_map10(p / 128)
        cutoff.append((p, f"{f:.4f}", f"{RATE / math.pi * math.asin(min(f / 2, 1)):.0f} Hz"))
    env = []
    for p in (0, 8, 16, 32, 48, 64, 80, 96, 112, 127):
        step = 2.0 ** (p * -0.09375 + 7.0)
        factor = 1 - 2.0 ** (-11 * p / 128)
        fall = math.log(1e-3) / math.log(factor) * FRAME if factor > 0 else 0
        env.append((p, seconds(math.ceil(128 / step) * FRAME), seconds(fall)))
    lfo = []
    for p in bytes_:
        hz = exp_map10(p / 128) * 2 ** 30 / 2 ** 32 / FRAME
        lfo.append((p, f"{hz:.3g} Hz", seconds(1 / hz)))
    phonemes = re.findall(r'\{"([a-z]+)", \{([-0-9, ]+)\}\}', open(os.path.join(ROOT, "speech", "PhonemeMap.cpp")).read()
                          if os.path.exists(os.path.join(ROOT, "speech", "PhonemeMap.cpp"))
                          else open(os.path.join(ROOT, "synth", "speech", "PhonemeMap.cpp")).read())
    return {
        "cutoff": "Generated: the filter coefficient and the cutoff frequency it gives (state-variable modes).\n\n"
        + table(("cutoff", "coefficient", "about"), cutoff),
        "envelope": "Generated: attack from silence to full level; decay and release to fall by 60 dB.\n\n"
        + table(("value", "attack", "decay / release"), env),
        "lfo": "Generated: LFO rate (at any sample rate).\n\n" + table(("rate", "frequency", "one cycle"), lfo),
        "sources": "Generated: the modulation sources.\n\n"
        + table(("source", "what"), [(f"`{s}`", {
            "velocity": "the note's velocity", "env1": "envelope 1", "env2": "envelope 2", "lfo1": "LFO 1",
            "lfo2": "LFO 2", "note": "the note number (key tracking)"}.get(s, "the channel's controller " + s[2:]))
            for s in fields["sources"]]),
        "globals": "Generated from the codec's field list.\n\n" + field_rows(fields["globals"]),
        "patch": "Generated from the codec's field list: a patch is 90 bytes plus 3 per modulation entry.\n\n"
        + field_rows(fields["patch"]),
        "phonemes": "Generated from the phoneme map: the names and how many table rows (sounds in a row) each "
        "speaks.\n\n" + table(("name", "rows"), [(f"`{n}`", len([r for r in rows.split(",") if int(r) >= 0]))
                                                 for n, rows in phonemes]),
    }


def rewrite_guide(tables):
    text = open(GUIDE).read()
    for name, body in tables.items():
        pattern = re.compile(r"(<!-- generated: %s -->\n).*?(<!-- end -->)" % re.escape(name), re.S)
        text, n = pattern.subn(lambda m: m.group(1) + body + "\n" + m.group(2), text)
        if n != 1:
            sys.exit(f"docs/sound-guide.md: no marker for the generated table '{name}'")
    open(GUIDE, "w").write(text)


def midi(notes, ticks=96, length=None):
    """A format-0 MIDI file of (tick, channel, note, velocity) events, velocity 0 ending a note."""
    events = sorted(notes)
    data, last = bytearray(), 0
    for tick, ch, note, vel in events:
        delta = tick - last
        last = tick
        var = [delta & 0x7F]
        while delta > 0x7F:
            delta >>= 7
            var.insert(0, (delta & 0x7F) | 0x80)
        data += bytes(var) + bytes([0x90 | ch, note, vel])
    end = max(0, (length or last) - last)
    var = [end & 0x7F]
    while end > 0x7F:
        end >>= 7
        var.insert(0, (end & 0x7F) | 0x80)
    data += bytes(var) + b"\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, ticks) + b"MTrk" + struct.pack(">I", len(data)) + data


def render(work, name, patch, notes, out, seconds_=None, texts=None, fmt=None, tick_len=None):
    """Writes a song with one patch and renders it with q3."""
    with open(os.path.join(work, name + ".mid"), "wb") as f:
        f.write(midi(notes, length=tick_len))
    song = {"midi": name + ".mid", "patches": [patch], "globals": {"reverb": {"volume": 24}}}
    if texts:
        song["texts"] = texts
    with open(os.path.join(work, name + ".json"), "w") as f:
        json.dump(song, f)
    cmd = [os.path.join(BUILD, "q3"), "render", os.path.join(work, name + ".json"), "-o", out]
    if seconds_:
        cmd += ["--seconds", str(seconds_)]
    if fmt:
        cmd += ["--format", fmt]
    subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL)


def read_wav(path):
    import numpy as np
    with wave.open(path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float) / 32768.0
    return data.reshape(-1, 2).mean(axis=1)


def save_plot(fig, ax, xlabel, ylabel, title, name):
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(title)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(MEDIA, name), dpi=100)


def media(work):
    import numpy as np
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    os.makedirs(MEDIA, exist_ok=True)
    lead = {"transpose": 76, "env1": {"attack": 4, "decay": 60, "sustain": 90, "release": 50}}
    phrase = [(t * 48, 0, n, 100) for t, n in enumerate((60, 64, 67, 72))] + \
             [(t * 48 + 44, 0, n, 0) for t, n in enumerate((60, 64, 67, 72))]
    examples = {
        "osc-trisaw": {**lead, "osc1": {"mode": "trisaw", "color": 100}},
        "osc-pulse": {**lead, "osc1": {"mode": "pulse", "color": 20}},
        "osc-noise": {**lead, "osc1": {"mode": "noise", "color": 90, "transpose": 100}},
        "osc-fm": {**lead, "osc1": {"mode": "sine", "level": 60}, "osc2": {"mode": "fm", "transpose": 88}},
    }
    for name, patch in examples.items():
        render(work, name, patch, phrase, os.path.join(MEDIA, name + ".flac"), seconds_=4)
    singer = {"transpose": 76, "osc1": {"mode": "pulse", "color": 40},
              "env1": {"attack": 8, "decay": 40, "sustain": 110, "release": 40}}
    words = [(0, 15, 57, 100), (90, 15, 57, 0), (96, 15, 60, 100), (186, 15, 60, 0),
             (192, 15, 62, 100), (282, 15, 62, 0), (288, 15, 60, 100), (330, 15, 60, 0)]
    render(work, "speech", singer, words, os.path.join(MEDIA, "speech-hello-world.flac"), seconds_=6,
           texts=["!hEH_ !lOW_ !wER_ !ld_ "])

    # The volume of one held note (2 s) for a few envelopes, measured from renders.
    fig, ax = plt.subplots(figsize=(8, 4))
    for label, env in (("attack 0, decay 64, sustain 64", {"attack": 0, "decay": 64, "sustain": 64, "release": 64}),
                       ("attack 64, decay 96, sustain 100", {"attack": 64, "decay": 96, "sustain": 100, "release": 80}),
                       ("attack 0, decay 48, sustain 0 (ends by itself)", {"attack": 0, "decay": 48, "sustain": 0, "release": 64}),
                       ("attack 16, sustain 110, sustainTime 56 (fades)", {"attack": 16, "sustain": 110, "sustainTime": 56, "release": 64})):
        out = os.path.join(work, "env.wav")
        render(work, "env", {"transpose": 76, "osc1": {"mode": "sine"}, "env1": env}, [(0, 0, 69, 127), (384, 0, 69, 0)],
               out, seconds_=3.5)
        x = read_wav(out)
        frames = len(x) // 128
        level = np.sqrt((x[: frames * 128].reshape(frames, 128) ** 2).mean(axis=1) * 2)
        ax.plot(np.arange(frames) * FRAME, level, label=label)
    ax.axvline(2.0, color="grey", linestyle=":")
    ax.text(2.02, ax.get_ylim()[1] * 0.9, "key up", color="grey")
    save_plot(fig, ax, "seconds", "level (full scale 1)", "env1: the volume of one note held for 2 s", "envelope.png")

    # The low-pass response: white noise through filter 1, spectrum by Welch's method.
    fig, ax = plt.subplots(figsize=(8, 4))
    for cutoff, resonance in ((48, 0), (64, 0), (80, 0), (96, 0), (80, 100)):
        out = os.path.join(work, "filter.wav")
        render(work, "filter", {"osc1": {"mode": "noise", "level": 60, "color": 0},
                                "filter1": {"mode": "lowpass", "cutoff": cutoff, "resonance": resonance}},
               [(0, 0, 69, 127), (400, 0, 69, 0)], out, seconds_=4)
        x = read_wav(out)[RATE // 2: 3 * RATE]
        seg = 4096
        win = np.hanning(seg)
        spectrum = np.mean([np.abs(np.fft.rfft(x[i:i + seg] * win)) ** 2 for i in range(0, len(x) - seg, seg // 2)], axis=0)
        freq = np.fft.rfftfreq(seg, 1 / RATE)
        ax.semilogx(freq[1:], 10 * np.log10(spectrum[1:] / spectrum[1:].max() + 1e-12), label=f"cutoff {cutoff}, resonance {resonance}")
    ax.set_xlim(20, RATE / 2)
    ax.set_ylim(-70, 5)
    save_plot(fig, ax, "Hz", "dB", "filter1 lowpass: white noise in, spectrum out", "filter-response.png")


def main():
    rewrite_guide(generated_tables())
    with tempfile.TemporaryDirectory() as work:
        media(work)
    print("docs/sound-guide.md tables rewritten; audio and plots in docs/media/")


if __name__ == "__main__":
    main()
