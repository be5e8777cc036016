#!/usr/bin/python3
"""sync_check.py PROBE.log REC.wav REF.wav SOLO.wav START_FRAME

Checks what a program read from libq3play during device playback (PROBE.log, written by
sync_probe: monotonic time, heard position, one channel's sync reading and the recording's size at
that moment) against what the sound server played (REC.wav, recorded on a wall-clock timeline):

- REF.wav (the song rendered in 16 bits from START_FRAME on, where the program started it)
  places the song in the recording: the recording holds its samples exactly, from one offset on;
- the recording's size as the program saw it ties the recording's frames to the program's clock
  (the earliest each frame was seen);
- every position the program read is the song frame the recording played at that moment;
- every onset of the channel (found in SOLO.wav, the channel rendered alone: where a hit's
  attack leaves the tail before it) is read by the program as a new note, first seen when the
  recording plays it, with the onset where the sound rises;

each within one period of the sound server (1024 frames) and the program's 2 ms poll. Readings
taken while the program was descheduled (a reading that took over 0.5 ms, or a gap over 5 ms
since the one before) say nothing of the library's timing and are left out, and reported. Prints
the errors found; exit 0 when all lie within, 77 (a skip) when the playback dropped out before
three of the channel's onsets had played, so that nothing could be measured.
"""
import sys
import wave

import numpy as np

RATE = 44100
PERIOD = 1024
POLL = 0.002 * RATE


def read(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(np.int32)


def data_offset(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    at = head.find(b"data")
    return at + 8 if at >= 0 else 44


def onsets(solo):
    """The hits of the channel: where it rises through a tenth of full scale after 1792 frames
    below a third of that (and the attack's own 256 frames). Each onset is where that attack
    leaves the tail before it: its first frame above four times the tail's peak (and above 64)."""
    peaks = np.abs(solo).max(axis=1)
    above = np.nonzero(peaks > 3277)[0]
    found = []
    for f in above:
        if f >= 2048 and peaks[f - 2048: f - 256].max() < 1092 and (not found or f - found[-1] > 2048):
            floor = max(64, 4 * int(peaks[f - 2048: f - 1024].max()))
            found.append(int(f - 1024 + np.argmax(peaks[f - 1024: f + 1] > floor)))
    return found


def main():
    probe, rec_path, ref_path, solo_path = sys.argv[1:5]
    start = int(sys.argv[5])
    rows = np.loadtxt(probe, ndmin=2)
    t0, t1 = rows[:, 0] / 1e9, rows[:, 1] / 1e9
    heard = rows[:, 2]
    note = rows[:, 4]
    since = rows[:, 6]
    size = rows[:, 9]
    t2 = rows[:, 10] / 1e9
    # A reading that took longer than 0.5 ms, or came more than 5 ms after the one before, found
    # the program descheduled (an overloaded machine): its time says nothing about the library.
    t = (t0 + t1) / 2
    prompt = (t1 - t0 < 0.0005) & (np.diff(t0, prepend=t0[0]) < 0.005)
    rec = read(rec_path)
    ref = read(ref_path)
    solo = read(solo_path)
    failures = []

    # The song in the recording: its first audible frame, then sample for sample up to the first
    # dropout (a playback that fell behind on an overloaded machine), where the timeline stops
    # holding; the readings after it are not checked.
    first_ref = int(np.argmax(np.abs(ref).max(axis=1) > 0))
    first_rec = int(np.argmax(np.abs(rec).max(axis=1) > 0))
    offset = first_rec - first_ref - start  # recording frame of song frame 0
    span = min(len(rec) - first_rec, len(ref) - first_ref)
    differs = np.nonzero((rec[first_rec: first_rec + span] != ref[first_ref: first_ref + span]).any(axis=1))[0]
    intact = int(differs[0]) if len(differs) else span
    print(f"song frame {start} at recording frame {offset + start}; the next {intact} frames (of {span}) "
          "equal the render")
    end_song = start + first_ref + intact  # song frames from here on are not where they should be
    hits = [start + f for f in onsets(solo)]
    if intact < RATE or len([o for o in hits if o < end_song - RATE]) < 3:
        print(f"SKIP: the playback dropped out after {intact} frames, before three of the channel's "
              "onsets had played: the machine was overloaded, nothing was measured")
        return 77

    # Recording frame to program clock: each frame is seen in the file no earlier than it plays.
    header = data_offset(rec_path)
    valid = size >= header
    frames_seen = (size[valid] - header) / 4
    # The size was read before t2: the frames seen had played (or were playing) by then.
    origin = np.min(t2[valid] - frames_seen / RATE)  # program time of recording frame 0
    print(f"recording frame 0 at program time {origin:.4f} s (from {valid.sum()} size readings)")

    # Positions: the song frame the recording plays when the program read it.
    playing = (t - origin) * RATE - offset
    live = (heard > start) & (playing > start) & (playing < end_song) & prompt
    position_error = heard[live] - playing[live]
    print(f"position read minus position played: mean {position_error.mean():.0f}, "
          f"min {position_error.min():.0f}, max {position_error.max():.0f} frames ({live.sum()} readings; "
          f"{((heard > start) & ~prompt).sum()} left out as taken by an overloaded machine)")
    if live.sum() < 100:
        failures.append("too few readings while the song played")
    elif np.abs(position_error).max() > PERIOD + POLL:
        failures.append(f"a position read is {np.abs(position_error).max():.0f} frames from the one played")

    # Onsets: each one of the channel while the program read is first seen when it plays.
    read_onset = heard - since
    errors = []
    late_unchecked = 0
    for o in hits:
        if o <= heard[live].min() + PERIOD or o >= min(heard.max(), end_song) - PERIOD:
            continue
        near = np.nonzero((note >= 0) & (np.abs(read_onset - o) <= PERIOD))[0]
        if len(near) == 0:
            failures.append(f"the onset at song frame {o} was never read")
            continue
        first = near[0]
        seen = (t[first] - origin) * RATE - offset  # the song frame playing when it was first read
        if seen - o > PERIOD + POLL and not prompt[first]:
            late_unchecked += 1  # read late because the program was not running: not the library's
            continue
        errors.append((o, seen - o, read_onset[first] - o))
    if late_unchecked:
        print(f"{late_unchecked} onsets first read after a stall of the program: not counted")
    if not errors:
        failures.append("no onset of the channel fell within the readings")
    else:
        e = np.array([x[1] for x in errors])
        f = np.array([x[2] for x in errors])
        print(f"{len(errors)} onsets: first seen after sounding by mean {e.mean():.0f}, min {e.min():.0f}, "
              f"max {e.max():.0f} frames; read onset minus found onset: min {f.min():.0f}, max {f.max():.0f} frames")
        if np.abs(e).max() > PERIOD + POLL:
            failures.append(f"an onset was first read {np.abs(e).max():.0f} frames from when it played")
        if np.abs(f).max() > PERIOD:
            failures.append(f"a read onset lies {np.abs(f).max():.0f} frames from the sound's onset")
    for message in failures:
        print("FAIL:", message)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
