#pragma once
// Small songs for tests, made with the image builder.
#include <memory>
#include <vector>

#include "player/SongPlayer.h"
#include "tools/song/SongImageBuilder.h"

namespace q3::test {

// A quiet patch: oscillator 1 sine at level 100, open filter, a plain envelope, polyphony 8.
inline std::vector<uint8_t> basicPatch(uint8_t polyphony = 8) {
    std::vector<uint8_t> p(90, 0);
    p[0] = 64;   // centre pan
    p[1] = 64;   // no voice transpose
    p[2] = 3;    // oscillator 1: sine
    p[4] = 64;   // oscillator 1 transpose 0
    p[5] = 64;   // no detune
    p[6] = 64;   // color
    p[7] = 100;  // level
    p[21] = 127; // filter 1 cutoff open
    p[32] = 0;   // attack
    p[33] = 64;  // decay
    p[34] = 127; // sustain
    p[35] = 127; // sustain time
    p[36] = 20;  // release
    p[37] = 127; // amplify
    p[59] = 127; // channel volume
    p[72] = 64;  // chorus amount: bypass
    p[88] = polyphony;
    return p;
}

inline std::vector<uint8_t> defaultGlobals() {
    std::vector<uint8_t> g(22, 0);
    g[4] = 64;    // master delay amount: bypass
    g[12] = 127;  // high cut off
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
    p->timeUnitsPerSecond = 1000;
    p->synth.setFixedSeed(1);
    return p;
}

}  // namespace q3::test
