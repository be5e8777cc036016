#pragma once
// Small songs for tests, made with the image builder.
#include <memory>
#include <vector>

#include "player/SongPlayer.h"
#include "synth/PatchLayout.h"
#include "song/SongImageBuilder.h"

namespace q3::test {

// A quiet patch: oscillator 1 sine at level 100, open filter, a plain envelope, polyphony 8.
inline std::vector<uint8_t> basicPatch(uint8_t polyphony = 8) {
    using namespace patch;
    std::vector<uint8_t> p(kHeaderSize, 0);
    p[kPan] = 64;  // centre
    p[kTranspose] = 64;
    p[kOsc1 + block::kOscMode] = 3;  // sine
    p[kOsc1 + block::kOscTranspose] = 64;
    p[kOsc1 + block::kOscDetune] = 64;
    p[kOsc1 + block::kOscColor] = 64;
    p[kOsc1 + block::kOscLevel] = 100;
    p[kFilter1 + block::kFilterCutoff] = 127;  // open
    p[kEnvelope1 + block::kEnvAttack] = 0;
    p[kEnvelope1 + block::kEnvDecay] = 64;
    p[kEnvelope1 + block::kEnvSustain] = 127;
    p[kEnvelope1 + block::kEnvSustainTime] = 127;
    p[kEnvelope1 + block::kEnvRelease] = 20;
    p[kEnvelope1 + block::kEnvAmplify] = 127;
    p[kChannelFirst + channel::kVolume] = 127;
    p[kChannelFirst + channel::kChorus + block::kDelayAmount] = 64;  // bypass
    p[kPolyphony] = polyphony;
    return p;
}

inline std::vector<uint8_t> defaultGlobals() {
    std::vector<uint8_t> g(globals::kSize, 0);
    g[globals::kDelay + block::kDelayAmount] = 64;  // bypass
    g[globals::kHighCut] = 127;                     // off
    return g;
}

// A song skeleton with globals and `patches` basic patches; add events and build.
inline SongData emptySong(int patches = 1) {
    SongData s;
    s.globals = defaultGlobals();
    for (int i = 0; i < patches; ++i) s.patches.push_back(basicPatch());
    return s;
}

inline std::unique_ptr<SongPlayer> newPlayer() {
    auto p = std::make_unique<SongPlayer>();
    p->init();
    p->synth.setFixedSeed(1);
    return p;
}

}  // namespace q3::test
