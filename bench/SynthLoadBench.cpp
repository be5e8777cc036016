// Worst-case synthesizer load: 64 voices of the heaviest patch, as a share of one core in real time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "synth/Synth.h"

namespace {

std::vector<uint8_t> heavyPatchBlock() {
    std::vector<uint8_t> p(90, 0);
    p[0] = 64;
    p[1] = 64;
    const uint8_t oscModes[3] = {1, 2, 5};  // morph, pulse, FM sine
    for (int o = 0; o < 3; ++o) {
        uint8_t* osc = &p[2 + 6 * o];
        osc[0] = oscModes[o];
        osc[2] = 64;
        osc[3] = 64 + o;
        osc[4] = 40;
        osc[5] = 90;
    }
    p[20] = 6;   // filter 1: ladder low-pass
    p[21] = 90;
    p[22] = 60;
    p[23] = 7;   // filter 2: ladder high-pass
    p[24] = 20;
    p[25] = 40;
    p[26] = 1;   // serial
    p[28] = 10;  // distortion: ladder filter mode
    p[29] = 64;
    p[30] = 80;
    p[31] = 40;
    const uint8_t env[6] = {10, 64, 100, 64, 40, 127};
    for (int i = 0; i < 6; ++i) p[32 + i] = p[38 + i] = env[i];
    const uint8_t lfo[7] = {0, 0, 0, 80, 0, 64, 64};
    for (int i = 0; i < 7; ++i) p[44 + i] = p[51 + i] = lfo[i];
    p[59] = 40;   // channel volume
    p[66] = 0;
    p[72] = 64;   // chorus off
    p[88] = 64;   // polyphony
    p[89] = 2;    // two modulation entries
    p.insert(p.end(), {10, 80, 21, 9, 70, 24});
    std::vector<uint8_t> block(4 + p.size(), 0);
    block[0] = 4;  // the patch map: one entry, the patch right after it
    std::copy(p.begin(), p.end(), block.begin() + 4);
    return block;
}

void BM_SixtyFourHeavyVoices(benchmark::State& state) {
    static const auto patches = heavyPatchBlock();
    auto synth = std::make_unique<q3::Synth>();
    synth->setFixedSeed(1);
    synth->init(patches.data(), 44100);
    std::vector<uint8_t> globals(22, 0);
    globals[4] = 64;
    globals[12] = 127;
    synth->setGlobals(globals.data());
    std::vector<uint8_t> events;
    for (int v = 0; v < 64; ++v) {
        events.push_back(uint8_t(0x90 + v % 15));
        events.push_back(uint8_t(30 + v));
        events.push_back(100);
    }
    events.push_back(0xFD);
    synth->processEvents(events.data());
    std::vector<float> out(2 * 1024);
    for (auto _ : state) {
        synth->render(out.data(), 1024, nullptr, 0);
        benchmark::DoNotOptimize(out.data());
    }
    int32_t counts[17];
    synth->countVoices(counts);
    state.counters["voices"] = counts[16];
    // Seconds of CPU per second of audio, as a percentage of one core.
    state.counters["core_percent"] =
        benchmark::Counter(1024.0 / 44100.0 / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_SixtyFourHeavyVoices)->Unit(benchmark::kMicrosecond);

}  // namespace
