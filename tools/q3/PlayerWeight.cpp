#include "tools/q3/PlayerWeight.h"

#include "song/Packer.h"

namespace q3 {

namespace {

// Measured with make size's per-mode table on the i686 player built for a song that reaches every
// mode (tests/host/every-mode.json's features, the embedded song inside): the whole file, the
// embedded song's packed image and what it costs in the packed program, and per mode what the
// packed program loses without its handlers. Measure again when the synthesizer's code changes.
constexpr size_t kFullPlayerBytes = 29088;
constexpr size_t kMeasuredSongPacked = 4932;
constexpr size_t kMeasuredSongCost = 5230;
// A mode measured alone costs less than what leaving it out saves: its code shares the packer's
// contexts with the rest, and the compiler inlines more where fewer handlers call a helper. The
// factor fits the players measured for the embedded song (28,032 bytes) and the demo (20,352).
constexpr double kLeftOutScale = 2.2;

struct ModeCost {
    const char* name;
    bool (*leftOut)(const SongFeatures&);
    size_t packedBytes;
};

constexpr bool none(uint32_t bits, uint32_t mask) { return (bits & mask) == 0; }

const ModeCost kModeCosts[] = {
    {"oscillator trisaw", [](const SongFeatures& f) { return none(f.oscRenderers, 1u << 1); }, 16},
    {"oscillator pulse", [](const SongFeatures& f) { return none(f.oscRenderers, 1u << 2); }, 19},
    {"oscillator sine", [](const SongFeatures& f) { return none(f.oscRenderers, 1u << 3); }, 7},
    {"oscillator noise", [](const SongFeatures& f) { return none(f.oscRenderers, 1u << 4); }, 0},
    {"oscillator fm", [](const SongFeatures& f) { return none(f.oscRenderers, 1u << 5); }, 145},
    {"oscillator aux buses", [](const SongFeatures& f) { return none(f.oscRenderers, 3u << 6); }, 0},
    {"ring modulation", [](const SongFeatures& f) { return none(f.oscRenderers, 0xFF00u); }, 245},
    {"state-variable filters", [](const SongFeatures& f) { return none(f.filterModes, 0x3Eu); }, 265},
    {"ladder filters", [](const SongFeatures& f) { return none(f.filterModes, 0xC0u); }, 179},
    {"distortion overdrive and clip",
     [](const SongFeatures& f) { return none(f.voiceDistortions | f.stripDistortions, 0x6u); }, 230},
    {"distortion bitcrusher", [](const SongFeatures& f) { return none(f.voiceDistortions | f.stripDistortions, 0x8u); },
     49},
    {"distortion decimator", [](const SongFeatures& f) { return none(f.voiceDistortions | f.stripDistortions, 0x10u); },
     72},
    {"distortion filter modes",
     [](const SongFeatures& f) { return none(f.voiceDistortions | f.stripDistortions, 0xFFE0u); }, 36},
    {"lfo waves other than saw", [](const SongFeatures& f) { return none(f.lfoModes, 0x1Eu); }, 112},
    {"compressors", [](const SongFeatures& f) { return f.compressorDetectors == 0; }, 255},
    {"chorus and master delay", [](const SongFeatures& f) { return !f.chorus && !f.masterDelay; }, 339},
    {"bass boost", [](const SongFeatures& f) { return !f.bassBoost; }, 160},
    {"speech voice", [](const SongFeatures& f) { return !f.speech; }, 3071},
    {"program changes", [](const SongFeatures& f) { return !f.programChanges; }, 63},
};

}  // namespace

const char* const kPlayerWeightMethod =
    "the i686 player built for every mode (29088 bytes when measured), less 2.2 times each left-out mode's "
    "packed cost measured alone (the factor fits two measured players), with this song packed in place of the "
    "embedded one";

PlayerWeight estimatePlayerWeight(const SongFeatures& features, const uint8_t* image, size_t size) {
    PlayerWeight w;
    w.packedSong = pack(image, size).size();
    // The program's packer takes the packed song at about the rate it took the embedded one.
    double bytes = double(kFullPlayerBytes) - double(kMeasuredSongCost) +
                   double(w.packedSong) * double(kMeasuredSongCost) / double(kMeasuredSongPacked);
    for (const ModeCost& m : kModeCosts) {
        if (!m.leftOut(features)) continue;
        w.leftOut.push_back(m.name);
        bytes -= kLeftOutScale * double(m.packedBytes);
    }
    w.bytes = bytes > 0 ? size_t(bytes + 0.5) : 0;
    return w;
}

}  // namespace q3
