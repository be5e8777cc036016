/*
 * Turns SongData into the flat song image that decodeSongImage reads back. The image starts with a
 * header of ticks per beat, song length and tempo count, then holds the tempo list, each channel's
 * lists, the globals block, the patch block and the speech block. Each event list is stored column
 * by column: its tick deltas split into byte planes, then one plane per value field. The put*
 * helpers append to one body vector in a fixed order that the decoder follows byte for byte, so a
 * section added or moved here must change there too.
 */
#include "song/SongImageBuilder.h"

#include <algorithm>
#include <string>

#include "player/ImageLayout.h"
#include "synth/PatchLayout.h"

namespace q3 {

namespace {

// Little-endian, lowest byte first: 0x12345678 is written as 78 56 34 12.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The sort is stable, so events on the same tick keep their given order. The delta coders need
// ascending ticks, because tick - last would wrap for a tick below its predecessor.
template <typename E>
std::vector<E> sorted(const std::vector<E>& events) {
    std::vector<E> s = events;
    std::stable_sort(s.begin(), s.end(), [](const E& a, const E& b) { return a.tick < b.tick; });
    return s;
}

// Appends the three delta planes of a sorted list.
template <typename E>
void putDeltas(std::vector<uint8_t>& out, const std::vector<E>& events, const std::string& name) {
    // Each delta is measured from the previous event's tick, and the first from tick 0. Error
    // messages give the index in the sorted list, not the caller's order.
    std::vector<uint32_t> deltas;
    uint32_t last = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const uint32_t d = events[i].tick - last;
        if (d > image::kMaxDelta)
            throw SongBuildError(name + " event " + std::to_string(i) + " at tick " + std::to_string(events[i].tick) +
                                 " follows the previous one by more than " + std::to_string(image::kMaxDelta) +
                                 " ticks");
        deltas.push_back(d);
        last = events[i].tick;
    }
    // Plane by plane: all low bytes, then all next bytes. Deltas 300 and 5 give plane 0 = 0x2C
    // 0x05 and plane 1 = 0x01 0x00.
    for (uint32_t plane = 0; plane < image::kDeltaPlanes; ++plane)
        for (uint32_t d : deltas) out.push_back(static_cast<uint8_t>(d >> (8 * plane)));
}

// Appends one delta-coded data plane.
void putValues(std::vector<uint8_t>& out, const std::vector<uint8_t>& values, const std::string& name) {
    // Each byte is the value minus the previous value, modulo 256, starting from 0. Values 60, 64,
    // 60 become 60, 4, 252, and valuesOf in the decoder adds them back.
    uint8_t running = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] > 127)
            throw SongBuildError(name + " event " + std::to_string(i) + " has value " + std::to_string(values[i]) +
                                 ", above 127");
        out.push_back(static_cast<uint8_t>(values[i] - running));
        running = values[i];
    }
}

template <typename E, typename F>
std::vector<uint8_t> column(const std::vector<E>& events, F get) {
    std::vector<uint8_t> v;
    for (const E& e : events) v.push_back(get(e));
    return v;
}

}  // namespace

// Takes the largest tick over the tempos and the lists of channels that have notes. Channels
// without notes are skipped, because putChannel writes none of their lists. With no events it
// returns 0.
uint32_t lastEventTick(const SongData& song) {
    uint32_t last = 0;
    auto take = [&](const auto& list) {
        for (const auto& e : list) last = std::max(last, e.tick);
    };
    take(song.tempos);
    for (const ChannelEvents& ch : song.channels) {
        if (ch.notes.empty()) continue;
        take(ch.notes);
        take(ch.programs);
        take(ch.pitchBends);
        for (const auto& list : ch.controllers) take(list);
    }
    return last;
}

namespace {

// The lists of one channel: notes, then (for a channel with notes) program, pitch-bend and
// controllers 1 to 7.
void putChannel(std::vector<uint8_t>& body, const SongData& song, int c) {
    const ChannelEvents& ch = song.channels[c];
    const std::string prefix = "channel " + std::to_string(c + 1) + " ";
    const auto notes = sorted(ch.notes);
    // For a channel without notes, a count of 0 is its whole record. This is why the decoder skips
    // the other lists when it reads 0.
    putU32(body, static_cast<uint32_t>(notes.size()));
    if (notes.empty()) {
        bool any = !ch.programs.empty() || !ch.pitchBends.empty();
        for (const auto& list : ch.controllers) any = any || !list.empty();
        if (any)
            throw SongBuildError(prefix + "has program, pitch-bend or controller events but no notes; "
                                          "a channel without notes carries no other lists");
        return;
    }
    putDeltas(body, notes, prefix + "note");
    putValues(body, column(notes, [](const NoteEvent& e) { return e.note; }), prefix + "note");
    putValues(body, column(notes, [](const NoteEvent& e) { return e.velocity; }), prefix + "note velocity");

    const auto programs = sorted(ch.programs);
    putU32(body, static_cast<uint32_t>(programs.size()));
    putDeltas(body, programs, prefix + "program");
    putValues(body, column(programs, [](const ValueEvent& e) { return e.value; }), prefix + "program");
    // This check runs after the list is written, but the throw abandons the whole image. Program
    // values index song.patches.
    for (const auto& p : programs)
        if (p.value >= song.patches.size())
            throw SongBuildError(prefix + "selects program " + std::to_string(p.value) + " at tick " +
                                 std::to_string(p.tick) + " but the song has " +
                                 std::to_string(song.patches.size()) + " patches");

    const auto bends = sorted(ch.pitchBends);
    putU32(body, static_cast<uint32_t>(bends.size()));
    putDeltas(body, bends, prefix + "pitch-bend");
    // The two bytes of a bend form two separate planes, each delta-coded on its own and each
    // limited to 127.
    putValues(body, column(bends, [](const PitchBendEvent& e) { return e.low; }), prefix + "pitch-bend");
    putValues(body, column(bends, [](const PitchBendEvent& e) { return e.high; }), prefix + "pitch-bend");

    // A channel with notes always writes all kControllerLists lists; an empty list is a bare count
    // of 0.
    for (int k = 0; k < image::kControllerLists; ++k) {
        const auto values = sorted(ch.controllers[k]);
        const std::string name = prefix + "controller " + std::to_string(k + 1);
        putU32(body, static_cast<uint32_t>(values.size()));
        putDeltas(body, values, name);
        putValues(body, column(values, [](const ValueEvent& e) { return e.value; }), name);
    }
}

// The globals block and the patch block (patch map, then the patches).
void putGlobalsAndPatches(std::vector<uint8_t>& body, const SongData& song) {
    // The globals block is stored as its size followed by the raw bytes, with no delta coding.
    if (song.globals.size() < size_t(globals::kSize) || song.globals.size() > image::kMaxGlobalsSize)
        throw SongBuildError("globals block of " + std::to_string(song.globals.size()) + " bytes: it must hold " +
                             std::to_string(globals::kSize) + " to " + std::to_string(image::kMaxGlobalsSize) +
                             " bytes");
    putU32(body, static_cast<uint32_t>(song.globals.size()));
    body.insert(body.end(), song.globals.begin(), song.globals.end());

    if (song.patches.empty()) throw SongBuildError("the song has no patches: program 0 needs one");
    std::vector<uint8_t> patchBlock;
    // Offsets count from the start of the patch block, so the first patch sits just past the map
    // of 4 bytes per patch. Patches of 40 and 52 bytes get offsets 8 and 48. The decoder takes the
    // patch count as the first offset divided by 4.
    uint32_t offset = static_cast<uint32_t>(4 * song.patches.size());
    for (const auto& p : song.patches) {
        putU32(patchBlock, offset);
        offset += static_cast<uint32_t>(p.size());
    }
    for (size_t i = 0; i < song.patches.size(); ++i) {
        const auto& p = song.patches[i];
        // The length test runs first, so the modulation count byte is read only from a patch at
        // least a header long. The size must match that count exactly, because the decoder works
        // out each patch's length from that byte.
        if (p.size() < size_t(patch::kHeaderSize) ||
            p.size() != size_t(patch::kHeaderSize) + size_t(patch::kModEntrySize) * p[patch::kModCount])
            throw SongBuildError("patch " + std::to_string(i) + " is " + std::to_string(p.size()) + " bytes; a patch is " +
                                 std::to_string(patch::kHeaderSize) + " bytes plus " +
                                 std::to_string(patch::kModEntrySize) + " per modulation entry");
        patchBlock.insert(patchBlock.end(), p.begin(), p.end());
    }
    if (patchBlock.size() > image::kMaxPatchSize)
        throw SongBuildError("patch block of " + std::to_string(patchBlock.size()) + " bytes is above " +
                             std::to_string(image::kMaxPatchSize));
    putU32(body, static_cast<uint32_t>(patchBlock.size()));
    body.insert(body.end(), patchBlock.begin(), patchBlock.end());
}

// The speech block: text count, offsets, NUL-terminated texts; empty without texts.
void putSpeech(std::vector<uint8_t>& body, const SongData& song) {
    if (song.texts.size() > image::kMaxTexts)
        throw SongBuildError(std::to_string(song.texts.size()) + " texts, more than " + std::to_string(image::kMaxTexts));
    std::vector<uint8_t> speech;
    // A song without texts gets a speech block of size 0 with no count, which the decoder reads as
    // no texts.
    if (!song.texts.empty()) {
        putU32(speech, static_cast<uint32_t>(song.texts.size()));
        // Offsets count from the block start, past the count and one offset per text. Texts "ab"
        // and "c" get offsets 12 and 15, and the block is 17 bytes.
        uint32_t textAt = static_cast<uint32_t>(4 + 4 * song.texts.size());
        for (const auto& t : song.texts) {
            putU32(speech, textAt);
            textAt += static_cast<uint32_t>(t.size() + 1);
        }
        for (size_t i = 0; i < song.texts.size(); ++i) {
            // A NUL inside a text would end it early when the decoder reads it as a C string.
            if (song.texts[i].find('\0') != std::string::npos)
                throw SongBuildError("text " + std::to_string(i) + " contains a NUL byte");
            speech.insert(speech.end(), song.texts[i].begin(), song.texts[i].end());
            speech.push_back(0);
        }
        if (speech.size() > image::kMaxSpeechSize)
            throw SongBuildError("speech block of " + std::to_string(speech.size()) + " bytes is above " +
                                 std::to_string(image::kMaxSpeechSize));
    }
    putU32(body, static_cast<uint32_t>(speech.size()));
    body.insert(body.end(), speech.begin(), speech.end());
}

}  // namespace

std::vector<uint8_t> buildSongImage(const SongData& song) {
    std::vector<uint8_t> out;
    if (song.ticksPerBeat == 0) throw SongBuildError("ticksPerBeat is 0");
    const auto tempos = sorted(song.tempos);

    std::vector<uint8_t> body;
    putDeltas(body, tempos, "tempo");
    // Tempo values are not delta-coded. microsPerBeat takes 4 bytes per event, then numerator,
    // denominator and extra each form a plain byte plane, in the order the decoder reads them.
    for (const auto& t : tempos) putU32(body, t.microsPerBeat);
    for (const auto& t : tempos) body.push_back(t.numerator);
    for (const auto& t : tempos) body.push_back(t.denominator);
    for (const auto& t : tempos) body.push_back(t.extra);
    for (int c = 0; c < image::kChannels; ++c) putChannel(body, song, c);
    putGlobalsAndPatches(body, song);
    putSpeech(body, song);

    putU32(out, song.ticksPerBeat);
    // A songLength of 0 is replaced by the tick of the last event.
    putU32(out, song.songLength ? song.songLength : lastEventTick(song));
    putU32(out, static_cast<uint32_t>(tempos.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace q3
