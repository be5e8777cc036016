#pragma once
// The modes, effects and event kinds a song image can reach when a player plays it: what a player
// built for that song must carry (written as the header synth/BuildFeatures.h includes).
#include <cstdint>
#include <string>
#include <vector>

namespace q3 {

struct SongFeatures {
    uint32_t oscRenderers = 0;         // bit 8 × ring modulation + oscillator mode
    uint32_t filterModes = 0;          // bit per filter mode, the distortions' filter modes included
    uint32_t voiceDistortions = 0;     // bit per distortion mode in voices
    uint32_t stripDistortions = 0;     // bit per distortion mode in channel strips
    uint32_t lfoModes = 0;             // bit per wave of the LFOs that some modulation reads
    uint32_t compressorDetectors = 0;  // bit per level detector of the compressors not bypassed
    uint32_t modSources = 0;           // bit per modulation source (12: the note)
    bool chorus = false;
    bool bassBoost = false;
    bool masterDelay = false;
    bool speech = false;
    bool programChanges = false;
    bool channelModes = false;

    // What the full synthesizer carries (the toolbox, the plugin, the web player, the library).
    static SongFeatures all();
    // What a song player of this image reaches; the image must be valid (the validator passed it).
    // Every patch of the image counts (a program change may select any), the parameters as the
    // units' own set() reads them; a block whose mode a modulation entry moves counts as using
    // every mode of its unit.
    static SongFeatures ofImage(const uint8_t* image);

    bool operator==(const SongFeatures&) const = default;
    // The header synth/BuildFeatures.h includes in a player built for the song.
    std::string header() const;
    // One line per unit kind: what the song uses of it, for the size reports.
    std::vector<std::string> describe() const;
};

}  // namespace q3
