#include "tools/q3/PlayerWeight.h"

#include "song/Packer.h"

namespace q3 {

namespace {

// Measured with make size's per-mode table on the i686 player built for a song that reaches every
// mode (tests/host/every-mode.json's features, the embedded song inside): the whole file, the
// embedded song's packed image and what it costs in the packed program, and per mode what the
// packed program loses without its handlers. Measure again when the synthesizer's code changes.
constexpr size_t kFullPlayerBytes = 28736;
constexpr size_t kMeasuredSongPacked = 4807;
constexpr size_t kMeasuredSongCost = 5001;
// A mode measured alone costs less than what leaving it out saves: its code shares the packer's
// contexts with the rest, and the compiler inlines more where fewer handlers call a helper. The
// factor fits the players measured for the embedded song (27,712 bytes) and the demo (20,192).
constexpr double kLeftOutScale = 2.2;

struct ModeCost {
    const char* name;
    bool (*leftOut)(const SongFeatures&);
    size_t packedBytes;
};

constexpr bool none(uint32_t bits, uint32_t mask) { return (bits & mask) == 0; }

const ModeCost kModeCosts[] = {
    {"oscillator trisaw", [](const SongFeatures& f) { return none(f.oscRenderers, 1u << 1); }, 18},
    {"oscillator pulse", [](const SongFeatures& f) { return none(f.oscRenderers, 1u << 2); }, 15},
    {"oscillator sine", [](const SongFeatures& f) { return none(f.oscRenderers, 1u << 3); }, 3},
    {"oscillator noise", [](const SongFeatures& f) { return none(f.oscRenderers, 1u << 4); }, 12},
    {"oscillator fm", [](const SongFeatures& f) { return none(f.oscRenderers, 1u << 5); }, 138},
    {"oscillator aux buses", [](const SongFeatures& f) { return none(f.oscRenderers, 3u << 6); }, 0},
    {"ring modulation", [](const SongFeatures& f) { return none(f.oscRenderers, 0xFF00u); }, 246},
    {"state-variable filters", [](const SongFeatures& f) { return none(f.filterModes, 0x3Eu); }, 256},
    {"ladder filters", [](const SongFeatures& f) { return none(f.filterModes, 0xC0u); }, 176},
    {"distortion overdrive and clip",
     [](const SongFeatures& f) { return none(f.voiceDistortions | f.stripDistortions, 0x6u); }, 227},
    {"distortion bitcrusher", [](const SongFeatures& f) { return none(f.voiceDistortions | f.stripDistortions, 0x8u); },
     47},
    {"distortion decimator", [](const SongFeatures& f) { return none(f.voiceDistortions | f.stripDistortions, 0x10u); },
     77},
    {"distortion filter modes",
     [](const SongFeatures& f) { return none(f.voiceDistortions | f.stripDistortions, 0xFFE0u); }, 34},
    {"lfo waves other than saw", [](const SongFeatures& f) { return none(f.lfoModes, 0x1Eu); }, 106},
    {"compressors", [](const SongFeatures& f) { return f.compressorDetectors == 0; }, 258},
    {"chorus and master delay", [](const SongFeatures& f) { return !f.chorus && !f.masterDelay; }, 343},
    {"bass boost", [](const SongFeatures& f) { return !f.bassBoost; }, 153},
    {"speech voice", [](const SongFeatures& f) { return !f.speech; }, 3044},
    {"program changes", [](const SongFeatures& f) { return !f.programChanges; }, 62},
};

}  // namespace

const char* const kPlayerWeightMethod =
    "the i686 player built for every mode (28736 bytes when measured), less 2.2 times each left-out mode's "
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
