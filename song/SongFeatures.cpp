/*
 * Works out from a built song image which synth modes, units and event kinds its playback can
 * reach, and writes that set as a C++ header or as readable lines. ofImage walks each patch in the
 * image's patch block and decodes each unit's parameter bytes at the base rate through the synth's
 * own unit classes, to learn the mode they select. It then ORs one bit per reachable mode into the
 * masks; a mode byte that a modulation entry moves counts as every mode. It then reads the globals
 * for the master chain and the channel lists for speech and program changes. header and describe
 * only format the resulting fields.
 */
#include "song/SongFeatures.h"

#include <cstdio>
#include <memory>

#include "base/LittleEndian.h"
#include "base/RateConstants.h"
#include "player/ImageBlocks.h"
#include "synth/PatchLayout.h"
#include "synth/Synth.h"

namespace q3 {

namespace {

// Sources at or above this number all fold into its one bit, so a 13-bit mask covers every source
// that describe names.
constexpr int kNoteSource = patch::kSourceNote;

// Which parameter bytes of one patch its modulation entries move, and the sources they read.
struct Modulation {
    // One flag per parameter byte of the patch, set when some modulation entry targets that byte.
    bool moved[patch::kPolyphony] = {};
    uint32_t sources = 0;

    // Walks the p[kModCount] entries from kFirstModEntry; a source of kNoteSource or higher sets
    // the kNoteSource bit, so sources 12 and 14 both set bit 12.
    explicit Modulation(const uint8_t* p) {
        const uint8_t* entry = p + patch::kFirstModEntry;
        for (int e = 0; e < p[patch::kModCount]; ++e, entry += patch::kModEntrySize) {
            const int dest = entry[patch::kModDestination];
            if (dest >= patch::kDestinationNone) continue;  // moves nothing, reads nothing that counts
            moved[dest] = true;
            const int source = entry[patch::kModSource];
            sources |= 1u << (source < kNoteSource ? source : kNoteSource);
        }
    }
};

// Formats a mask as an unsigned C++ literal: 255 gives "0xFFu".
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%Xu", v);
    return text;
}

// Joins the names of the set bits from bit 0 upward; bits 0b101 over the filter names give "off,
// highpass", and no set bit gives "none".
std::string modeList(uint32_t bits, int count, const char* const* names) {
    std::string out;
    for (int m = 0; m < count; ++m) {
        if (!(bits >> m & 1u)) continue;
        if (!out.empty()) out += ", ";
        out += names[m];
    }
    return out.empty() ? "none" : out;
}

}  // namespace

// Every mode and unit marked reachable; ofImage returns this when the image's blocks cannot be
// read.
SongFeatures SongFeatures::all() {
    SongFeatures f;
    f.oscRenderers = 0xFFFFu;
    f.filterModes = 0xFFu;
    f.voiceDistortions = f.stripDistortions = 0xFFFFu;
    f.lfoModes = 0xFFu;
    f.compressorDetectors = 0xFu;
    f.modSources = 0x1FFFu;
    f.chorus = f.bassBoost = f.masterDelay = f.speech = f.programChanges = f.channelModes = true;
    return f;
}

SongFeatures SongFeatures::ofImage(const uint8_t* image) {
    SongFeatures f;
    ImageBlocks blocks{};
    // Units are decoded at the base rate whatever rate the image is played at.
    if (!blocks.read(image)) return all();
    const RateConstants rc = RateConstants::forRate(kBaseRate);
    // The units themselves say which handler their parameters select.
    auto compressor = std::make_unique<Compressor>();
    // A moved mode byte may take any value, so every distortion mode and every filter mode is
    // marked. Otherwise a mode at or past kFirstFilterMode runs a filter, and the left filter's
    // mode is marked as well.
    auto distortionModes = [&](const float* params, bool moved, uint32_t& modes) {
        if (moved) {
            modes = 0xFFFFu;
            f.filterModes = 0xFFu;
            return;
        }
        Distortion d{};
        d.set(params, rc);
        const int m = Distortion::modeIndex(d.mode);
        modes |= 1u << m;
        if (m >= Distortion::kFirstFilterMode) f.filterModes |= 1u << Filter::modeIndex(d.filterLeft.mode);
    };
    auto compressorDetector = [&](const float* params, bool moved) {
        if (moved) {
            f.compressorDetectors = 0xFu;
            return;
        }
        // init runs before set on each call, so nothing from the previous patch's compressor
        // carries into this one.
        compressor->init(rc);
        compressor->set(params, rc);
        // Only a compressor that is not bypassed counts; the low two bits of its mode pick one of
        // the four detectors describe names.
        if (!compressor->bypassed()) f.compressorDetectors |= 1u << (compressor->mode & 3);
    };

    const uint8_t* map = blocks.patchBlock;
    // The patch block starts with a table of 32-bit offsets from its start, and the first patch
    // follows the table, so the first offset divided by 4 is the patch count: a first offset of 12
    // means three patches.
    const uint32_t patches = readU32(map) / 4;
    for (uint32_t i = 0; i < patches; ++i) {
        const uint8_t* p = map + readU32(map + 4 * i);
        const Modulation mod(p);
        f.modSources |= mod.sources;
        float row[patch::kPolyphony];
        for (int k = 0; k < patch::kPolyphony; ++k) row[k] = static_cast<float>(p[k]);
        // True when a modulation entry moves any of the count bytes starting at first.
        const auto moved = [&](int first, int count) {
            for (int k = first; k < first + count; ++k)
                if (mod.moved[k]) return true;
            return false;
        };

        for (const int first : {patch::kOsc1, patch::kOsc2, patch::kOsc3}) {
            // Both the mode byte and the one after it are checked, since moving either can change
            // the renderer.
            if (moved(first + block::kOscMode, 2)) {
                f.oscRenderers = 0xFFFFu;
                continue;
            }
            Oscillator o{};
            o.set(row + first, rc);
            // Ring-modulated renderers take the upper eight bits: ring bit 1 with mode 3 sets bit
            // 11.
            f.oscRenderers |= 1u << (8 * (o.ringMod & 1) + (o.mode & 7));
        }
        for (const int first : {patch::kFilter1, patch::kFilter2}) {
            if (moved(first + block::kFilterMode, 1)) f.filterModes = 0xFFu;
            else f.filterModes |= 1u << Filter::modeIndex(toInt32(row[first + block::kFilterMode]));
        }
        distortionModes(row + patch::kDistortion, moved(patch::kDistortion + block::kDistortionMode, 1),
                        f.voiceDistortions);
        for (int l = 0; l < 2; ++l) {
            if (!(mod.sources >> (patch::kSourceLfo1 + l) & 1u)) continue;  // its value is never read
            const int first = l == 0 ? patch::kLfo1 : patch::kLfo2;
            if (moved(first + block::kLfoMode, 1)) {
                f.lfoModes = 0xFFu;
                continue;
            }
            Lfo lfo{};
            lfo.set(row + first);
            f.lfoModes |= 1u << (lfo.mode & 7);
        }

        using namespace patch::channel;
        const int strip = patch::kChannelFirst;
        const float* channel = row + strip;
        distortionModes(channel + kDistortion, moved(strip + kDistortion + block::kDistortionMode, 1),
                        f.stripDistortions);
        compressorDetector(channel + kCompressor,
                           moved(strip + kCompressor + block::kCompMode, 1) ||
                               moved(strip + kCompressor + block::kCompStereo, 1));
        ModDelay chorus{};
        chorus.mask = kChorusLineLength - 1;
        chorus.set(channel + kChorus, rc);
        // The chorus counts when its decoded wet level is nonzero or when its amount is modulated,
        // since a modulated amount may open it.
        if (chorus.wet != 0.0f || moved(strip + kChorus + block::kDelayAmount, 1)) f.chorus = true;
        BassBoost boost{};
        boost.set(channel[kBassBoost], rc);
        if (boost.enabled != 0 || moved(strip + kBassBoost, 1)) f.bassBoost = true;
    }

    // The master chain: the globals stay as the image sets them for the whole song.
    float globalsRow[kGlobalParamCount];
    for (int k = 0; k < kGlobalParamCount; ++k) globalsRow[k] = static_cast<float>(blocks.globalsBlock[k]);
    // The globals are never modulated, so the master compressor's detector is read as they stand.
    compressorDetector(globalsRow + globals::kCompressor, false);
    ModDelay delay{};
    delay.mask = kDelayLineLength - 1;
    delay.set(globalsRow + globals::kDelay, rc);
    // Assigned rather than ORed: only the globals decide the master delay.
    f.masterDelay = delay.wet != 0.0f;

    // The event lists: the player sends a channel's events only when it has notes, and its event
    // streams hold notes, program changes, controllers 1 to 7 and pitch bends, nothing else.
    for (int c = 0; c < image::kChannels; ++c) {
        const ChannelLists& lists = blocks.channelLists[c];
        // A channel without notes is skipped whatever its other lists hold, matching the player,
        // which sends none of its events.
        if (lists.lists[image::kNoteList].count == 0) continue;
        if (c == kSpeechChannel) f.speech = true;
        if (lists.lists[image::kProgramList].count != 0) f.programChanges = true;
    }
    return f;
}

// Emits each feature as an inline constexpr constant in namespace q3::features, masks through hex
// and flags as true or false.
std::string SongFeatures::header() const {
    std::string h =
        "// Written by q3embed --features from the song image: what the player built for this song carries.\n"
        "#pragma once\n#include <cstdint>\n\nnamespace q3::features {\n";
    auto word = [&](const char* name, uint32_t v) { h += std::string("inline constexpr uint32_t ") + name + " = " + hex(v) + ";\n"; };
    auto flag = [&](const char* name, bool v) { h += std::string("inline constexpr bool ") + name + " = " + (v ? "true" : "false") + ";\n"; };
    word("kOscRenderers", oscRenderers);
    word("kFilterModes", filterModes);
    word("kVoiceDistortions", voiceDistortions);
    word("kStripDistortions", stripDistortions);
    word("kLfoModes", lfoModes);
    word("kCompressorDetectors", compressorDetectors);
    word("kModSources", modSources);
    flag("kChorus", chorus);
    flag("kBassBoost", bassBoost);
    flag("kMasterDelay", masterDelay);
    flag("kSpeech", speech);
    flag("kProgramChanges", programChanges);
    flag("kChannelModes", channelModes);
    h += "}  // namespace q3::features\n";
    return h;
}

std::vector<std::string> SongFeatures::describe() const {
    // The names of the patch files; modes past the named ones by their number.
    static const char* const osc[8] = {"off", "trisaw", "pulse", "sine", "noise", "fm", "aux1", "aux2"};
    static const char* const oscRing[8] = {"off", "trisaw", "pulse", "sine", "noise", "fm", "aux1", "aux2"};
    static const char* const filter[8] = {"off", "lowpass", "bandpass", "highpass", "notch", "low-band-high",
                                          "ladder-lowpass", "ladder-highpass"};
    static const char* const dist[16] = {"off", "overdrive", "clip", "bitcrusher", "decimator", "lowpass",
                                         "bandpass", "highpass", "notch", "low-band-high", "ladder-lowpass",
                                         "ladder-highpass", "12", "13", "14", "15"};
    static const char* const lfo[8] = {"saw", "triangle", "square", "sine", "random", "5", "6", "7"};
    static const char* const det[4] = {"linked-peak", "linked-rms", "split-peak", "split-rms"};
    static const char* const src[13] = {"velocity", "cc1", "cc2", "cc3", "cc4", "cc5", "cc6", "cc7",
                                        "env1", "env2", "lfo1", "lfo2", "note"};
    // The upper eight bits of oscRenderers are the ring-modulated renderers; their part of the
    // line is left out when none is set.
    std::string ring = modeList(oscRenderers >> 8, 8, oscRing);
    std::vector<std::string> out = {
        "oscillators: " + modeList(oscRenderers & 0xFF, 8, osc) + (ring == "none" ? "" : "; ring-modulated: " + ring),
        "filters: " + modeList(filterModes, 8, filter),
        "voice distortion: " + modeList(voiceDistortions, 16, dist),
        "strip distortion: " + modeList(stripDistortions, 16, dist),
        "lfo waves: " + modeList(lfoModes, 8, lfo),
        "compressors: " + modeList(compressorDetectors, 4, det),
        "modulation sources: " + modeList(modSources, 13, src),
    };
    auto onOff = [](bool v) { return std::string(v ? "yes" : "no"); };
    out.push_back("chorus: " + onOff(chorus) + ", bass boost: " + onOff(bassBoost) + ", master delay: " +
                  onOff(masterDelay) + ", speech: " + onOff(speech) + ", program changes: " + onOff(programChanges) +
                  ", channel mode events: " + onOff(channelModes));
    return out;
}

}  // namespace q3
