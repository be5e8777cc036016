/*
 * Turns a song image back into SongData by walking it front to back with one cursor: the header,
 * the tempo list, each channel's lists, then the globals, patch and speech blocks. Every event
 * list begins with its count n and stores each field as a plane of n bytes. Three planes hold tick
 * deltas (low, middle and high byte), and each later data plane holds differences from the
 * previous value. ticksOf and valuesOf undo these codings, and valueList applies both to a
 * one-value list and moves past it.
 */
#include "tools/song/SongImageDecoder.h"

#include "base/LittleEndian.h"
#include "synth/PatchLayout.h"

namespace q3 {

namespace {

struct Cursor {
    const uint8_t* p;
    uint32_t u32() {
        const uint32_t v = readU32(p);
        p += 4;
        return v;
    }
};

// Absolute ticks of a list whose delta planes start at `planes`.
std::vector<uint32_t> ticksOf(const uint8_t* planes, uint32_t n) {
    std::vector<uint32_t> ticks(n);
    uint32_t t = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // A 24-bit delta spread over three planes: with n = 2 and planes 16,0 | 1,0 | 0,0 the
        // deltas are 272 and 0, so both ticks are 272.
        t += uint32_t(planes[i]) | uint32_t(planes[n + i]) << 8 | uint32_t(planes[2 * n + i]) << 16;
        ticks[i] = t;
    }
    return ticks;
}

// Decoded values of data plane `plane` (counting the delta planes) of a list.
std::vector<uint8_t> valuesOf(const uint8_t* planes, uint32_t n, uint32_t plane) {
    std::vector<uint8_t> values(n);
    uint8_t running = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Differences wrap modulo 256: stored 60, 4, 253 decode as 60, 64, 61.
        running = static_cast<uint8_t>(running + planes[plane * n + i]);
        values[i] = running;
    }
    return values;
}

std::vector<ValueEvent> valueList(Cursor& c) {
    const uint32_t n = c.u32();
    const auto ticks = ticksOf(c.p, n);
    const auto values = valuesOf(c.p, n, 3);
    std::vector<ValueEvent> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back({ticks[i], values[i]});
    // Three delta planes plus one value plane.
    c.p += 4u * n;
    return out;
}

}  // namespace

SongData decodeSongImage(const uint8_t* data, size_t) {
    SongData song;
    Cursor c{data};
    song.ticksPerBeat = c.u32();
    song.songLength = c.u32();
    const uint32_t g = c.u32();
    const auto globalTicks = ticksOf(c.p, g);
    for (uint32_t i = 0; i < g; ++i) {
        TempoEvent t;
        t.tick = globalTicks[i];
        // Each tempo is a whole little-endian word after the three delta planes, and the byte
        // planes follow at 7g, 8g and 9g.
        t.microsPerBeat = readU32(c.p + 3u * g + 4u * i);
        t.numerator = c.p[7u * g + i];
        t.denominator = c.p[8u * g + i];
        t.extra = c.p[9u * g + i];
        song.tempos.push_back(t);
    }
    c.p += 10u * g;
    for (auto& ch : song.channels) {
        const uint32_t n = c.u32();
        // A channel without notes stores only its count word, so its programs, bends and
        // controllers stay empty.
        if (n == 0) continue;
        const auto ticks = ticksOf(c.p, n);
        const auto notes = valuesOf(c.p, n, 3);
        const auto velocities = valuesOf(c.p, n, 4);
        for (uint32_t i = 0; i < n; ++i) ch.notes.push_back({ticks[i], notes[i], velocities[i]});
        c.p += 5u * n;
        ch.programs = valueList(c);
        const uint32_t b = c.u32();
        const auto bendTicks = ticksOf(c.p, b);
        const auto lows = valuesOf(c.p, b, 3);
        const auto highs = valuesOf(c.p, b, 4);
        for (uint32_t i = 0; i < b; ++i) ch.pitchBends.push_back({bendTicks[i], lows[i], highs[i]});
        c.p += 5u * b;
        for (auto& list : ch.controllers) list = valueList(c);
    }
    const uint32_t globalsSize = c.u32();
    song.globals.assign(c.p, c.p + globalsSize);
    c.p += globalsSize;
    const uint32_t patchSize = c.u32();
    const uint8_t* block = c.p;
    // The first offset points just past the offset table, so dividing it by four gives the patch
    // count.
    const uint32_t count = readU32(block) / 4;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* patch = block + readU32(block + 4 * i);
        // A patch spans its header plus one modulation entry for each that its header counts.
        song.patches.emplace_back(patch, patch + patch::kHeaderSize + patch::kModEntrySize * patch[patch::kModCount]);
    }
    c.p += patchSize;
    const uint32_t speechSize = c.u32();
    // Outside this range the texts stay empty; inside it, a text count is followed by offsets of
    // zero-terminated strings.
    if (speechSize >= 1 && speechSize <= 8191) {
        const uint32_t texts = readU32(c.p);
        for (uint32_t i = 0; i < texts; ++i)
            song.texts.emplace_back(reinterpret_cast<const char*>(c.p + readU32(c.p + 4 + 4 * i)));
    }
    return song;
}

}  // namespace q3
