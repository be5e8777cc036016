#pragma once
// Shared set-up for the speech tests: a zeroed, initialised synthesizer on one text, and a tick
// recorder that lists the phonemes spoken with the number of ticks each lasted.
#include <memory>
#include <ostream>
#include <vector>

#include "synth/speech/SpeechSynth.h"

namespace q3::speechtest {

inline std::unique_ptr<SpeechSynth> makeSpeech(const char* text0, const char* text1 = nullptr) {
    auto s = std::make_unique<SpeechSynth>();  // value-initialised: all zero, as in the state block
    s->setRates(RateConstants::forRate(kBaseRate));
    s->init();
    const char* list[256] = {text0, text1};
    s->setTexts(list);
    return s;
}

struct Spoken {
    int row;
    int ticks;
    bool operator==(const Spoken&) const = default;
};

inline void PrintTo(const Spoken& r, std::ostream* os) { *os << "{row " << r.row << ", " << r.ticks << " ticks}"; }

inline int countdown(const SpeechSynth& s) { return s.framesLeft * s.speed + s.tickCount; }

// Ticks up to maxTicks times or until a wait mark stops the walk; a new phoneme is seen where the
// countdown of ticks left in the phoneme fails to fall.
inline std::vector<Spoken> walk(SpeechSynth& s, int maxTicks) {
    std::vector<Spoken> runs;
    int last = -1;
    for (int i = 0; i < maxTicks; ++i) {
        s.tick();
        if (s.waitNoteOn || s.waitNoteOff) break;
        const int now = countdown(s);
        if (runs.empty() || now >= last) runs.push_back({s.curPhoneme, 0});
        ++runs.back().ticks;
        last = now;
    }
    return runs;
}

inline std::vector<Spoken> firstRuns(std::vector<Spoken> runs, size_t n) {
    if (runs.size() > n) runs.resize(n);
    return runs;
}

}  // namespace q3::speechtest
