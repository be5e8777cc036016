/*
 * Reads a validated song image back into SongData, walking it with a cursor in the order
 * buildSongImage wrote it. Tick deltas are summed back into absolute ticks, and values are undone
 * by adding each byte to a running total modulo 256. Patches and texts are located through the
 * offset maps at the start of their blocks. Nothing is bounds-checked, so the validator must have
 * accepted the image first.
 */
#include "song/SongImageDecoder.h"

#include "base/LittleEndian.h"
#include "player/ImageLayout.h"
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
    // Sums the deltas into absolute ticks. Each event's delta is read by image::readDelta from
    // position i of the planes, with n as the plane length.
    std::vector<uint32_t> ticks(n);
    uint32_t t = 0;
    for (uint32_t i = 0; i < n; ++i) {
        t += image::readDelta(planes + i, n);
        ticks[i] = t;
    }
    return ticks;
}

// Decoded values of data plane `plane` (counting the delta planes) of a list.
std::vector<uint8_t> valuesOf(const uint8_t* planes, uint32_t n, uint32_t plane) {
    // Plane numbers count the delta planes too, so the first value plane is kDeltaPlanes. Bytes
    // 60, 4, 252 decode to 60, 64, 60.
    std::vector<uint8_t> values(n);
    uint8_t running = 0;
    for (uint32_t i = 0; i < n; ++i) {
        running = static_cast<uint8_t>(running + planes[plane * n + i]);
        values[i] = running;
    }
    return values;
}

std::vector<ValueEvent> valueList(Cursor& c) {
    const uint32_t n = c.u32();
    const auto ticks = ticksOf(c.p, n);
    const auto values = valuesOf(c.p, n, image::kDeltaPlanes);
    std::vector<ValueEvent> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back({ticks[i], values[i]});
    // The program list's record width is used for every list with one value plane, controllers
    // included.
    c.p += image::kRecordWidth[image::kProgramList] * n;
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
        // Tempo value fields follow the delta planes: 4 bytes of microsPerBeat per event, then the
        // numerator, denominator and extra planes, each g bytes long.
        const uint8_t* signature = c.p + (image::kDeltaPlanes + 4u) * g;
        t.microsPerBeat = readU32(c.p + image::kDeltaPlanes * g + 4u * i);
        t.numerator = signature[i];
        t.denominator = signature[g + i];
        t.extra = signature[2u * g + i];
        song.tempos.push_back(t);
    }
    c.p += image::kGlobalRecordWidth * g;
    for (auto& ch : song.channels) {
        const uint32_t n = c.u32();
        // A channel with no notes carries no other lists, so nothing more of it is read.
        if (n == 0) continue;
        const auto ticks = ticksOf(c.p, n);
        const auto notes = valuesOf(c.p, n, image::kDeltaPlanes);
        const auto velocities = valuesOf(c.p, n, image::kDeltaPlanes + 1);
        for (uint32_t i = 0; i < n; ++i) ch.notes.push_back({ticks[i], notes[i], velocities[i]});
        c.p += image::kRecordWidth[image::kNoteList] * n;
        ch.programs = valueList(c);
        const uint32_t b = c.u32();
        const auto bendTicks = ticksOf(c.p, b);
        const auto lows = valuesOf(c.p, b, image::kDeltaPlanes);
        const auto highs = valuesOf(c.p, b, image::kDeltaPlanes + 1);
        for (uint32_t i = 0; i < b; ++i) ch.pitchBends.push_back({bendTicks[i], lows[i], highs[i]});
        c.p += image::kRecordWidth[image::kPitchBendList] * b;
        for (auto& list : ch.controllers) list = valueList(c);
    }
    const uint32_t globalsSize = c.u32();
    song.globals.assign(c.p, c.p + globalsSize);
    c.p += globalsSize;
    const uint32_t patchSize = c.u32();
    const uint8_t* block = c.p;
    // The first map entry points just past the map, so dividing it by 4 gives the patch count.
    // Each patch's length is rebuilt from its modulation count byte.
    const uint32_t count = readU32(block) / 4;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* patch = block + readU32(block + 4 * i);
        song.patches.emplace_back(patch, patch + patch::kHeaderSize + patch::kModEntrySize * patch[patch::kModCount]);
    }
    c.p += patchSize;
    const uint32_t speechSize = c.u32();
    // A size of 0 means there are no texts. Texts are NUL-terminated, at offsets counted from the
    // block start.
    if (speechSize >= 1 && speechSize <= image::kMaxSpeechSize) {
        const uint32_t texts = readU32(c.p);
        for (uint32_t i = 0; i < texts; ++i)
            song.texts.emplace_back(reinterpret_cast<const char*>(c.p + readU32(c.p + 4 + 4 * i)));
    }
    return song;
}

}  // namespace q3
