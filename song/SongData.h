#pragma once
// A song as structured data: per-channel event lists in absolute ticks, the tempo list, the
// globals block, the patches and the phonetic texts. The image builder and decoder convert it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "player/ImageLayout.h"

namespace q3 {

struct NoteEvent {
    uint32_t tick;
    uint8_t note;
    uint8_t velocity;  // 0 ends the note
    bool operator==(const NoteEvent&) const = default;
};

struct ValueEvent {
    uint32_t tick;
    uint8_t value;
    bool operator==(const ValueEvent&) const = default;
};

struct PitchBendEvent {
    uint32_t tick;
    uint8_t low;
    uint8_t high;
    bool operator==(const PitchBendEvent&) const = default;
};

struct TempoEvent {
    uint32_t tick;
    uint32_t microsPerBeat;
    uint8_t numerator = 4;
    uint8_t denominator = 4;
    uint8_t extra = 8;
    bool operator==(const TempoEvent&) const = default;
};

struct ChannelEvents {
    std::vector<NoteEvent> notes;
    std::vector<ValueEvent> programs;
    std::vector<PitchBendEvent> pitchBends;
    std::array<std::vector<ValueEvent>, image::kControllerLists> controllers;  // controllers 1 to 7
    bool operator==(const ChannelEvents&) const = default;
};

struct SongData {
    uint32_t ticksPerBeat = 128;
    uint32_t songLength = 0;  // informational; the builder uses the last event's tick when 0
    std::vector<TempoEvent> tempos;
    std::array<ChannelEvents, image::kChannels> channels;
    std::vector<uint8_t> globals;                // the globals block (22 bytes used)
    std::vector<std::vector<uint8_t>> patches;   // one patch per program, 90 + 3N bytes each
    std::vector<std::string> texts;              // phonetic texts; none gives an image without speech
    bool operator==(const SongData&) const = default;
};

}  // namespace q3
