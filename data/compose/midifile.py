"""Reads and writes standard MIDI files as lists of events at absolute ticks (the song scripts'
shared MIDI code)."""
import sys


def read_midi(path):
    """(format, ticks per beat, tracks): each track a list of (absolute tick, event bytes)."""
    data = open(path, "rb").read()
    if data[:4] != b"MThd":
        sys.exit(f"{path}: not a MIDI file")
    fmt, ntracks, tpb = int.from_bytes(data[8:10], "big"), int.from_bytes(data[10:12], "big"), int.from_bytes(data[12:14], "big")
    pos = 8 + int.from_bytes(data[4:8], "big")
    tracks = []
    for _ in range(ntracks):
        if data[pos:pos + 4] != b"MTrk":
            sys.exit(f"{path}: byte {pos}: expected a track chunk")
        end = pos + 8 + int.from_bytes(data[pos + 4:pos + 8], "big")
        p, tick, status, events = pos + 8, 0, 0, []
        while p < end:
            delta, p = _read_vlq(data, p)
            tick += delta
            if data[p] >= 0x80:
                status = data[p]
                p += 1
            if status == 0xFF:
                kind = data[p]
                n, p = _read_vlq(data, p + 1)
                events.append((tick, bytes([0xFF, kind]) + _vlq_bytes(n) + data[p:p + n]))
                p += n
            elif status in (0xF0, 0xF7):
                n, p = _read_vlq(data, p)
                events.append((tick, bytes([status]) + _vlq_bytes(n) + data[p:p + n]))
                p += n
            else:
                size = 1 if status & 0xF0 in (0xC0, 0xD0) else 2
                events.append((tick, bytes([status]) + data[p:p + size]))
                p += size
        tracks.append(events)
        pos = end
    return fmt, tpb, tracks


def _read_vlq(data, p):
    v = 0
    while True:
        b = data[p]
        p += 1
        v = (v << 7) | (b & 0x7F)
        if b < 0x80:
            return v, p


def vlq(v):
    """The bytes of a MIDI variable-length quantity."""
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.insert(0, 0x80 | (v & 0x7F))
        v >>= 7
    return out


def _vlq_bytes(v):
    return bytes(vlq(v))


def write_midi(path, fmt, tpb, tracks):
    """Writes tracks as read_midi gives them, each event with its status byte."""
    chunks = []
    for events in tracks:
        body, last = b"", 0
        for tick, payload in events:
            body += _vlq_bytes(tick - last) + payload
            last = tick
        chunks.append(b"MTrk" + len(body).to_bytes(4, "big") + body)
    with open(path, "wb") as f:
        f.write(b"MThd" + (6).to_bytes(4, "big") + fmt.to_bytes(2, "big") + len(chunks).to_bytes(2, "big") +
                tpb.to_bytes(2, "big") + b"".join(chunks))
