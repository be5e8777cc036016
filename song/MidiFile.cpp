/*
 * Reads and writes Standard MIDI Files. readMidiFile checks the MThd header, then walks each MTrk
 * chunk with a TrackReader cursor, collecting RawEvents and counts of dropped kinds into one
 * shared TrackEvents. mergeTracks then sorts those events and sorts them out into the song's
 * per-channel lists, or into raw messages, and dropChannelsWithoutNotes clears channels that never
 * sound. writeMidiFile goes the other way: one TrackWriter builds the tempo track and one is built
 * per channel with notes, each holding delta-timed bytes with running status, and appendTo wraps
 * each in an MTrk chunk after the header. Reader errors carry the absolute byte offset; writer
 * errors carry offset 0.
 */
#include "song/MidiFile.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace q3 {

namespace {

// Microseconds per beat in force before any tempo event: 500000 is 120 beats per minute.
constexpr uint32_t kDefaultTempo = 500000;

// Big-endian reads with no bounds check of their own; callers first make sure that enough bytes
// remain.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One event kept from a track, before the tracks are merged.
struct RawEvent {
    // Tick counted from the start of its own track, widened so that the sum of delta times can be
    // checked against the 32-bit limit.
    uint64_t tick;
    uint32_t track;
    // A counter shared by all tracks, so at equal tick and track the sort keeps file order.
    uint32_t order;   // position in the file
    uint8_t kind;     // 0x80..0xE0 channel message kinds, 0x51 tempo, 0x58 time signature
    uint8_t channel;
    // The message's data bytes; a program change uses only `a`.
    uint8_t a, b;
    // Set only for kind 0x51.
    uint32_t tempo;
    // Numerator, the denominator as a number rather than its power of two, and the event's fourth
    // byte; the third byte is not kept.
    uint8_t timeSig[3];
};

// Names for the warning lines only; tempo, time signature and end-of-track are handled before this
// is asked.
const char* metaName(uint8_t type) {
    switch (type) {
    case 0x00: return "sequence number";
    case 0x01: return "text";
    case 0x02: return "copyright";
    case 0x03: return "track name";
    case 0x04: return "instrument name";
    case 0x05: return "lyric";
    case 0x06: return "marker";
    case 0x07: return "cue point";
    case 0x20: return "channel prefix";
    case 0x21: return "port";
    case 0x54: return "SMPTE offset";
    case 0x59: return "key signature";
    case 0x7F: return "sequencer-specific";
    default: return "unknown";
    }
}

// `pos` and `end` are offsets into the whole file, so every error names a file offset; each read
// checks against `end`, never the file size.
class TrackReader {
public:
    TrackReader(const uint8_t* data, size_t start, size_t end) : d(data), pos(start), end(end) {}
    const uint8_t* d;
    size_t pos;
    size_t end;

    bool atEnd() const { return pos >= end; }
    uint8_t byte(const char* what) {
        if (pos >= end) throw MidiError(pos, std::string("the track ends inside ") + what);
        return d[pos++];
    }
    // The offset is taken before reading so that the error points at the bad byte itself.
    uint8_t dataByte(const char* what) {
        const size_t at = pos;
        const uint8_t v = byte(what);
        if (v > 127)
            throw MidiError(at, std::string("data byte ") + std::to_string(v) + " of " + what + " is above 127");
        return v;
    }
    // A variable-length number: at most four bytes of seven bits.
    uint32_t varLen(const char* what) {
        // Seven bits per byte, most significant first, the top bit meaning "more follows": 0x81
        // 0x00 gives 128. Four bytes reach at most 0x0FFFFFFF.
        const size_t at = pos;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos >= end) throw MidiError(at, std::string("the track ends inside the variable-length ") + what);
            const uint8_t b = d[pos++];
            v = v << 7 | (b & 0x7Fu);
            if (!(b & 0x80)) return v;
        }
        throw MidiError(at, std::string("bad variable-length ") + what + ": more than four bytes");
    }
};

// What the tracks hold, before they are merged, and the kinds of events dropped on the way.
struct TrackEvents {
    std::vector<RawEvent> events;
    std::map<std::string, uint32_t> dropped;  // kind -> count, in name order for stable messages
    uint32_t order = 0;                       // events read so far, across tracks
};

// Checks the MThd chunk and fills format, track count and ticks per beat; returns where the
// chunks after it begin.
size_t readHeader(const uint8_t* data, size_t size, MidiImport& out) {
    // 14 bytes are the smallest header: the tag, the 4-byte length and the 6-byte body.
    if (size < 14 || std::string(reinterpret_cast<const char*>(data), 4) != "MThd")
        throw MidiError(0, "not a Standard MIDI File: it does not start with an MThd chunk");
    const uint32_t headerLength = be32(data + 4);
    // A header longer than 6 bytes is accepted; its extra bytes are skipped because the return
    // value is 8 plus the announced length.
    if (headerLength < 6) throw MidiError(4, "the MThd chunk is " + std::to_string(headerLength) + " bytes, less than 6");
    // 8ull keeps the sum from wrapping for a length near 2^32.
    if (8ull + headerLength > size) throw MidiError(4, "truncated MThd chunk: it announces " + std::to_string(headerLength) + " bytes");
    out.format = be16(data + 8);
    out.trackCount = be16(data + 10);
    const uint16_t division = be16(data + 12);
    if (out.format > 1) throw MidiError(8, "MIDI format " + std::to_string(out.format) + " is not supported (only 0 and 1)");
    if (out.format == 0 && out.trackCount != 1)
        throw MidiError(10, "a format 0 file must have one track, this one announces " + std::to_string(out.trackCount));
    // The top bit of the division marks SMPTE timing; only ticks per beat are taken.
    if (division & 0x8000) throw MidiError(12, "SMPTE time division is not supported: the file must count ticks per beat");
    if (division == 0) throw MidiError(12, "the time division is 0 ticks per beat");
    out.song.ticksPerBeat = division;
    return 8 + headerLength;
}

// Reads a channel message whose status byte is `first`; false for a kind the import drops.
bool readChannelMessage(TrackReader& r, uint8_t first, bool allMessages, RawEvent& e, TrackEvents& out) {
    // The high nibble gives the kind and the low nibble the channel; `first` is always 0x80..0xEF
    // here, so one of the cases below always runs.
    e.kind = first & 0xF0;
    e.channel = first & 0x0F;
    switch (e.kind) {
    case 0x80: e.a = r.dataByte("a note-off"); e.b = r.dataByte("a note-off"); break;
    case 0x90: e.a = r.dataByte("a note-on"); e.b = r.dataByte("a note-on"); break;
    // The data bytes are still read so the cursor stays aligned, then the event is counted and
    // dropped.
    case 0xA0: r.dataByte("a key pressure"); r.dataByte("a key pressure"); ++out.dropped["key pressure"]; return false;
    case 0xB0: e.a = r.dataByte("a controller"); e.b = r.dataByte("a controller"); break;
    case 0xC0: e.a = r.dataByte("a program change"); break;
    case 0xD0: r.dataByte("a channel pressure"); ++out.dropped["channel pressure"]; return false;
    case 0xE0: e.a = r.dataByte("a pitch bend"); e.b = r.dataByte("a pitch bend"); break;
    }
    // Without `allMessages` only controllers 1 to 7 survive, which lets mergeTracks index
    // controllers[a - 1]; controller 64, for example, is counted as "controller 64".
    if (e.kind == 0xB0 && !allMessages && (e.a < 1 || e.a > 7)) {
        ++out.dropped["controller " + std::to_string(e.a)];
        return false;
    }
    return true;
}

// Reads a meta event after its 0xFF (at `at`): keeps tempo and time signature; true at end of track.
bool readMeta(TrackReader& r, size_t at, RawEvent& e, TrackEvents& out) {
    const uint8_t type = r.byte("a meta event");
    const uint32_t n = r.varLen("meta-event length");
    // The length is checked against the bytes left before the cursor moves, so `p` never points
    // past the track.
    if (n > r.end - r.pos) throw MidiError(at, "the meta event runs past the end of its track");
    const uint8_t* p = r.d + r.pos;
    r.pos += n;
    // The end-of-track is reported to readTrack, which then refuses any further event in the
    // chunk.
    if (type == 0x2F) {
        if (n != 0) throw MidiError(at, "the end-of-track event has length " + std::to_string(n) + ", not 0");
        return true;
    }
    if (type == 0x51) {
        if (n != 3) throw MidiError(at, "a tempo event must hold 3 bytes, this one holds " + std::to_string(n));
        e.kind = 0x51;
        // A 24-bit big-endian count of microseconds per beat.
        e.tempo = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        if (e.tempo == 0) throw MidiError(at, "a tempo of 0 microseconds per beat");
        out.events.push_back(e);
    } else if (type == 0x58) {
        if (n != 4) throw MidiError(at, "a time-signature event must hold 4 bytes, this one holds " + std::to_string(n));
        // Exponents up to 7 keep 1 << p[1] within a uint8_t (128 at most). at + 4 is the exponent
        // byte when the length takes one byte: 0xFF, type, length, numerator, exponent.
        if (p[1] > 7) throw MidiError(at + 4, "time-signature denominator 2^" + std::to_string(p[1]) + " is above 128");
        e.kind = 0x58;
        e.timeSig[0] = p[0];
        e.timeSig[1] = static_cast<uint8_t>(1u << p[1]);
        e.timeSig[2] = p[3];
        out.events.push_back(e);
    } else {
        char hex[8];
        // Unknown meta types are grouped by their two-digit hex type in the warning key.
        std::snprintf(hex, sizeof hex, "%02X", type);
        ++out.dropped[std::string("meta event ") + hex + " (" + metaName(type) + ")"];
    }
    return false;
}

// Reads the events of track number `track`, the MTrk chunk body [start, end); returns the tick of
// its end-of-track event.
uint64_t readTrack(const uint8_t* data, size_t start, size_t end, uint32_t track, bool allMessages, TrackEvents& out) {
    TrackReader r(data, start, end);
    uint64_t tick = 0;
    uint8_t status = 0;
    bool ended = false;
    while (!r.atEnd()) {
        if (ended) throw MidiError(r.pos, "events after the end-of-track event");
        tick += r.varLen("delta time");
        // Later stages store ticks as uint32_t, so a sum beyond that is refused here rather than
        // truncated there.
        if (tick > 0xFFFFFFFFull) throw MidiError(r.pos, "the event time passes 4294967295 ticks");
        const size_t at = r.pos;
        uint8_t first = r.byte("an event");
        // Running status: a data byte where a status is expected reuses the last channel status.
        // The cursor steps back so the byte is read again as the first data byte.
        if (first < 0x80) {
            if (!status) throw MidiError(at, "a data byte where a status byte is needed (no running status in effect)");
            --r.pos;
            first = status;
        }
        // `order` advances for dropped events too; it only has to rise, not count kept events.
        RawEvent e{tick, track, out.order++, 0, 0, 0, 0, 0, {0, 0, 0}};
        if (first < 0xF0) {
            status = first;
            if (readChannelMessage(r, first, allMessages, e, out)) out.events.push_back(e);
            continue;
        }
        status = 0;  // system exclusive and meta events cancel running status
        if (first == 0xF0 || first == 0xF7) {
            // System exclusive is skipped by its announced length and counted as dropped.
            const uint32_t n = r.varLen("system-exclusive length");
            if (n > r.end - r.pos) throw MidiError(at, "the system-exclusive event runs past the end of its track");
            r.pos += n;
            ++out.dropped["system exclusive"];
            continue;
        }
        // Any status from 0xF1 to 0xFE other than 0xF7 ends the read.
        if (first != 0xFF) throw MidiError(at, "status byte " + std::to_string(first) + " is not allowed in a MIDI file");
        ended = readMeta(r, at, e, out);
    }
    // A chunk that runs out without 0x2F is refused even if its events were well formed.
    if (!ended) throw MidiError(r.pos, "track " + std::to_string(track) + " has no end-of-track event");
    return tick;
}

// Merges the tracks' events per channel: by tick, at one tick in track order, then file order.
void mergeTracks(std::vector<RawEvent>& events, bool allMessages, MidiImport& out) {
    // The key ends in `order`, which is unique, so the result does not depend on the input order.
    std::stable_sort(events.begin(), events.end(), [](const RawEvent& x, const RawEvent& y) {
        if (x.tick != y.tick) return x.tick < y.tick;
        if (x.track != y.track) return x.track < y.track;
        return x.order < y.order;
    });
    uint32_t tempo = kDefaultTempo;
    // 4/4 with 8 in the third field until a time-signature event changes them.
    uint8_t timeSig[3] = {4, 4, 8};
    for (const RawEvent& e : events) {
        const uint32_t t = static_cast<uint32_t>(e.tick);
        if (e.kind == 0x51 || e.kind == 0x58) {
            if (e.kind == 0x51) tempo = e.tempo;
            else std::copy(e.timeSig, e.timeSig + 3, timeSig);
            // Tempo and time signature at one tick share one TempoEvent carrying both current
            // values. A tempo at tick 0 and a 3/4 signature at tick 0 give one entry; a new tempo
            // at tick 960 adds a second entry that still says 3/4.
            if (out.song.tempos.empty() || out.song.tempos.back().tick != t) out.song.tempos.push_back({t, 0});
            TempoEvent& g = out.song.tempos.back();
            g.microsPerBeat = tempo;
            g.numerator = timeSig[0];
            g.denominator = timeSig[1];
            g.extra = timeSig[2];
            continue;
        }
        if (allMessages) {
            // Note-off and note-on with velocity 0 are both stored as 0x90 with velocity 0, so
            // callers see one form.
            const bool noteOff = e.kind == 0x80 || (e.kind == 0x90 && e.b == 0);
            out.messages[e.channel].push_back({t, noteOff ? uint8_t(0x90) : e.kind, e.a, noteOff ? uint8_t(0) : e.b});
            continue;
        }
        ChannelEvents& ch = out.song.channels[e.channel];
        switch (e.kind) {
        // The note-off velocity is dropped; velocity 0 marks the release.
        case 0x80: ch.notes.push_back({t, e.a, 0}); break;
        case 0x90: ch.notes.push_back({t, e.a, e.b}); break;
        // e.a is 1 to 7 here, because readChannelMessage filtered the others out.
        case 0xB0: ch.controllers[e.a - 1].push_back({t, e.b}); break;
        case 0xC0: ch.programs.push_back({t, e.a}); break;
        case 0xE0: ch.pitchBends.push_back({t, e.a, e.b}); break;
        }
    }
}

// Channels without notes lose their other events, with a warning each.
void dropChannelsWithoutNotes(MidiImport& out) {
    for (int c = 0; c < 16; ++c) {
        ChannelEvents& ch = out.song.channels[c];
        if (!ch.notes.empty()) continue;
        size_t others = ch.programs.size() + ch.pitchBends.size();
        for (const auto& list : ch.controllers) others += list.size();
        if (others == 0) continue;
        out.warnings.push_back("channel " + std::to_string(c + 1) + " has no notes: its " + std::to_string(others) +
                               " program, pitch-bend and controller events are dropped");
        // Reset whole so that no program or bend of a silent channel reaches the song.
        ch = ChannelEvents{};
    }
}

}  // namespace

MidiImport readMidiFile(const uint8_t* data, size_t size, bool allMessages) {
    MidiImport out;
    size_t pos = readHeader(data, size, out);
    TrackEvents tracks;
    uint32_t trackCount = 0;
    // Chunks follow the header back to back until the data ends.
    while (pos < size) {
        if (size - pos < 8) throw MidiError(pos, "truncated chunk header: " + std::to_string(size - pos) + " bytes left");
        const std::string type(reinterpret_cast<const char*>(data + pos), 4);
        const uint32_t length = be32(data + pos + 4);
        // Compared against the bytes left after the 8-byte chunk header, in a form that cannot
        // overflow.
        if (length > size - pos - 8)
            throw MidiError(pos + 4, "truncated " + type + " chunk: it announces " + std::to_string(length) +
                                         " bytes but the file holds " + std::to_string(size - pos - 8));
        const size_t start = pos + 8;
        pos = start + length;
        // Chunks other than MTrk are skipped by their length and reported once per tag.
        if (type != "MTrk") {
            ++tracks.dropped["chunk \"" + type + "\""];
            continue;
        }
        // A surplus track is refused before it is read, so trackCount never exceeds the header's
        // count.
        if (trackCount == out.trackCount)
            throw MidiError(start - 8, "more track chunks than the " + std::to_string(out.trackCount) + " the header announces");
        const uint64_t end = readTrack(data, start, pos, trackCount, allMessages, tracks);
        // The song ends where the longest track ends.
        out.endTick = std::max(out.endTick, static_cast<uint32_t>(end));
        ++trackCount;
    }
    if (trackCount != out.trackCount)
        throw MidiError(size, "the header announces " + std::to_string(out.trackCount) + " tracks but the file holds " +
                                  std::to_string(trackCount));
    mergeTracks(tracks.events, allMessages, out);
    dropChannelsWithoutNotes(out);
    // `dropped` is a std::map, so the warnings come out in name order.
    for (const auto& [kind, count] : tracks.dropped)
        out.warnings.push_back(kind + ": " + std::to_string(count) + (count == 1 ? " event" : " events") +
                               " dropped (a song image holds notes, programs, pitch bends, controllers 1 to 7, "
                               "tempo and time signature)");
    return out;
}

namespace {

// Builds one track body. `lastTick` makes the delta times, and `status` lets repeated channel
// statuses be left out (running status).
class TrackWriter {
public:
    std::vector<uint8_t> bytes;
    uint32_t lastTick = 0;
    uint8_t status = 0;

    // Writes the gap since the last event as a variable-length number, most significant group
    // first: a gap of 200 is 0x81 0x48. Ticks must not decrease, which the sorting done by the
    // callers ensures.
    void delta(uint32_t tick) {
        uint32_t v = tick - lastTick;
        lastTick = tick;
        uint8_t buf[5];
        int n = 0;
        buf[n++] = v & 0x7F;
        while (v >>= 7) buf[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
        while (n) bytes.push_back(buf[--n]);
    }
    void channel(uint32_t tick, uint8_t st, std::initializer_list<uint8_t> values) {
        delta(tick);
        // The status byte is written only when it differs from the last one, as the reader's
        // running status expects.
        if (st != status) bytes.push_back(st);
        status = st;
        bytes.insert(bytes.end(), values);
    }
    void meta(uint32_t tick, uint8_t type, std::initializer_list<uint8_t> values) {
        delta(tick);
        // A meta event cancels running status, so the next channel message writes its status
        // again.
        status = 0;
        bytes.push_back(0xFF);
        bytes.push_back(type);
        // A one-byte length is enough because no meta event written here holds more than 4 bytes.
        bytes.push_back(static_cast<uint8_t>(values.size()));
        bytes.insert(bytes.end(), values);
    }
    void appendTo(std::vector<uint8_t>& file) {
        // The end-of-track is placed at the track's last tick, so it adds no delay.
        meta(lastTick, 0x2F, {});
        const uint32_t n = static_cast<uint32_t>(bytes.size());
        file.insert(file.end(), {'M', 'T', 'r', 'k', uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
};

// Sorts a copy, leaving the song untouched; being stable, it keeps events at one tick in their
// stored order.
template <typename E>
std::vector<E> sortedByTick(const std::vector<E>& events) {
    std::vector<E> s = events;
    std::stable_sort(s.begin(), s.end(), [](const E& a, const E& b) { return a.tick < b.tick; });
    return s;
}

}  // namespace

std::vector<uint8_t> writeMidiFile(const SongData& song) {
    if (song.ticksPerBeat == 0 || song.ticksPerBeat > 0x7FFF)
        throw MidiError(0, "ticksPerBeat " + std::to_string(song.ticksPerBeat) + " cannot be written to a MIDI file (1 to 32767)");
    std::vector<TrackWriter> tracks(1);
    for (const TempoEvent& t : sortedByTick(song.tempos)) {
        if (t.microsPerBeat == 0 || t.microsPerBeat > 0xFFFFFF)
            throw MidiError(0, "tempo " + std::to_string(t.microsPerBeat) + " at tick " + std::to_string(t.tick) +
                                   " cannot be written to a MIDI file (1 to 16777215 microseconds per beat)");
        int power = 0;
        while (power < 8 && (1u << power) != t.denominator) ++power;
        if (power == 8)
            throw MidiError(0, "time-signature denominator " + std::to_string(t.denominator) + " at tick " +
                                   std::to_string(t.tick) + " is not a power of two");
        const uint32_t v = t.microsPerBeat;
        tracks[0].meta(t.tick, 0x51, {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        // The third byte is written as a fixed 24, the byte the reader does not keep; the fourth
        // comes from `extra`.
        tracks[0].meta(t.tick, 0x58, {t.numerator, uint8_t(power), 24, t.extra});
    }
    for (int c = 0; c < 16; ++c) {
        const ChannelEvents& ch = song.channels[c];
        // Channels without notes are not written, matching the reader, which drops their events.
        if (ch.notes.empty()) continue;
        // Per tick: programs, controllers 1 to 7, pitch bends, notes (the order of playback).
        struct Item {
            uint32_t tick;
            int rank;
            uint8_t status, a, b;
            int count;
        };
        std::vector<Item> items;
        // `rank` fixes the order at one tick, and `count` is 1 only for the program change, which
        // has a single data byte.
        for (const auto& e : ch.programs) items.push_back({e.tick, 0, uint8_t(0xC0 | c), e.value, 0, 1});
        for (int k = 0; k < 7; ++k)
            for (const auto& e : ch.controllers[k])
                items.push_back({e.tick, 1 + k, uint8_t(0xB0 | c), uint8_t(k + 1), e.value, 2});
        for (const auto& e : ch.pitchBends) items.push_back({e.tick, 8, uint8_t(0xE0 | c), e.low, e.high, 2});
        for (const auto& e : ch.notes) items.push_back({e.tick, 9, uint8_t(0x90 | c), e.note, e.velocity, 2});
        std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
            return x.tick != y.tick ? x.tick < y.tick : x.rank < y.rank;
        });
        TrackWriter& w = tracks.emplace_back();
        for (const Item& it : items) {
            // Data bytes above 127 would be read back as status bytes, so they are refused.
            for (uint8_t v : {it.a, it.b})
                if (v > 127)
                    throw MidiError(0, "channel " + std::to_string(c + 1) + " has a value of " + std::to_string(v) +
                                           " at tick " + std::to_string(it.tick) + ", above 127");
            if (it.count == 1) w.channel(it.tick, it.status, {it.a});
            else w.channel(it.tick, it.status, {it.a, it.b});
        }
    }
    // The header tag, a 6-byte length and format 1; the track count and division follow.
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    const auto n = static_cast<uint16_t>(tracks.size());
    file.insert(file.end(), {uint8_t(n >> 8), uint8_t(n), uint8_t(song.ticksPerBeat >> 8), uint8_t(song.ticksPerBeat)});
    for (TrackWriter& t : tracks) t.appendTo(file);
    return file;
}

}  // namespace q3
