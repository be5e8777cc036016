/*
 * Builds patch blocks and modulation lists, and wraps a Synth seeded with a fixed value at 44100
 * Hz by default, so tests can send byte streams, render frames and read internals through
 * operator->.
 */
#pragma once
// A synthesizer over a small patch block, for tests.
#include <array>
#include <memory>
#include <vector>

#include "../TestSongs.h"
#include "synth/Synth.h"

namespace q3::test {

// A patch block: the map, then the patches.
inline std::vector<uint8_t> patchBlock(const std::vector<std::vector<uint8_t>>& patches) {
    std::vector<uint8_t> block;
    // The map holds one 4-byte little-endian offset per patch, counted from the start of the
    // block. For patches of 20 and 30 bytes, the offsets are 8 and 28.
    uint32_t offset = 4 * uint32_t(patches.size());
    for (const auto& p : patches) {
        for (int i = 0; i < 4; ++i) block.push_back(uint8_t(offset >> (8 * i)));
        offset += uint32_t(p.size());
    }
    for (const auto& p : patches) block.insert(block.end(), p.begin(), p.end());
    return block;
}

// Appends modulation entries (source, amount, destination) to a patch.
inline std::vector<uint8_t> withMods(std::vector<uint8_t> patch, const std::vector<std::array<uint8_t, 3>>& mods) {
    // Cuts the patch back to its header, dropping any earlier entries, before writing the new
    // count.
    patch.resize(patch::kHeaderSize);
    patch[patch::kModCount] = uint8_t(mods.size());
    for (const auto& m : mods) patch.insert(patch.end(), m.begin(), m.end());
    return patch;
}

struct TestSynth {
    std::vector<uint8_t> patches;
    std::unique_ptr<Synth> synth = std::make_unique<Synth>();

    explicit TestSynth(const std::vector<std::vector<uint8_t>>& list, std::vector<uint8_t> globals = defaultGlobals(),
                       int32_t rate = 44100) {
        patches = patchBlock(list);
        synth->setFixedSeed(7);
        synth->init(patches.data(), rate);
        synth->setGlobals(globals.data());
    }
    void send(std::vector<uint8_t> bytes) {
        // Every stream handed to processEvents ends with 0xFD.
        bytes.push_back(0xFD);
        synth->processEvents(bytes.data());
    }
    std::vector<StereoFrame> render(int frames) {
        std::vector<StereoFrame> out(frames);
        // render takes interleaved floats; frames counts stereo frames.
        synth->render(&out[0].left, frames, nullptr, 0);
        return out;
    }
    Synth* operator->() { return synth.get(); }
};

}  // namespace q3::test
