// Worst-case synthesizer load: 64 voices of a heavy patch, and of the heaviest audible one (three FM
// oscillators, ladder filters, every strip and master effect), as a share of one core in real time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "synth/Synth.h"

namespace {

// The patch map with one patch: the benchmark's heavy patch, or with `heaviest` three FM sines and
// every strip effect on (chorus before the ladder distortion, bass boost, stereo RMS compressor,
// reverb and delay sends).
std::vector<uint8_t> heavyPatchBlock(bool heaviest) {
    using namespace q3::patch;
    std::vector<uint8_t> p(kHeaderSize, 0);
    p[kPan] = 64;
    p[kTranspose] = 64;
    const uint8_t oscModes[3] = {uint8_t(heaviest ? 5 : 1), uint8_t(heaviest ? 5 : 2), 5};  // morph, pulse, FM sine
    for (int o = 0; o < 3; ++o) {
        uint8_t* osc = &p[kOsc1 + q3::block::kOscillatorSize * o];
        osc[q3::block::kOscMode] = oscModes[o];
        osc[q3::block::kOscTranspose] = 64;
        osc[q3::block::kOscDetune] = 64 + o;
        osc[q3::block::kOscColor] = 40;
        osc[q3::block::kOscLevel] = 90;
    }
    const uint8_t filter1[3] = {6, 90, 60}, filter2[3] = {7, 20, 40};  // ladder low-pass, ladder high-pass
    for (int i = 0; i < q3::block::kFilterSize; ++i) p[kFilter1 + i] = filter1[i], p[kFilter2 + i] = filter2[i];
    p[kFilterRouting] = 1;  // serial
    const uint8_t dist[4] = {10, 64, 80, 40};  // ladder filter mode
    for (int i = 0; i < q3::block::kDistortionSize; ++i) p[kDistortion + i] = dist[i];
    const uint8_t env[6] = {10, 64, 100, 64, 40, 127};
    for (int i = 0; i < q3::block::kEnvelopeSize; ++i) p[kEnvelope1 + i] = p[kEnvelope2 + i] = env[i];
    const uint8_t lfo[7] = {0, 0, 0, 80, 0, 64, 64};
    for (int i = 0; i < q3::block::kLfoSize; ++i) p[kLfo1 + i] = p[kLfo2 + i] = lfo[i];
    p[kChannelFirst + channel::kVolume] = 40;
    p[kChannelFirst + channel::kEffectOrder] = 0;
    p[kChannelFirst + channel::kChorus + q3::block::kDelayAmount] = 64;  // chorus off
    if (heaviest) {
        uint8_t* ch = &p[kChannelFirst];
        ch[channel::kEffectOrder] = 1;
        ch[channel::kBassBoost] = 60;
        ch[channel::kReverbSend] = 60;
        ch[channel::kDelaySend] = 50;
        const uint8_t chorus[7] = {90, 80, 20, 30, 60, 60, 96};
        for (int i = 0; i < q3::block::kModDelaySize; ++i) ch[channel::kChorus + i] = chorus[i];
        for (int i = 0; i < q3::block::kDistortionSize; ++i) ch[channel::kDistortion + i] = dist[i];
        const uint8_t compressor[9] = {2, 1, 1, 5, 40, 90, 20, 60, 64};  // RMS, stereo
        for (int i = 0; i < q3::block::kCompressorSize; ++i) ch[channel::kCompressor + i] = compressor[i];
    }
    p[kPolyphony] = 64;
    p[kModCount] = 2;  // two modulation entries
    p.insert(p.end(), {10, 80, 21, 9, 70, 24});
    std::vector<uint8_t> block(4 + p.size(), 0);
    block[0] = 4;  // the patch map: one entry, the patch right after it
    std::copy(p.begin(), p.end(), block.begin() + 4);
    return block;
}

// 64 voices spread over channels 1 to 15, held for the whole run.
void sixtyFourVoices(benchmark::State& state, bool heaviest) {
    const auto patches = heavyPatchBlock(heaviest);
    auto synth = std::make_unique<q3::Synth>();
    synth->setFixedSeed(1);
    synth->init(patches.data(), 44100);
    std::vector<uint8_t> globals(q3::globals::kSize, 0);
    globals[q3::globals::kDelay + q3::block::kDelayAmount] = 64;
    globals[q3::globals::kHighCut] = 127;
    if (heaviest) {
        // The master: reverb, echo, both cuts and the compressor.
        const uint8_t reverb[4] = {100, 90, 20, 100}, delay[7] = {90, 70, 60, 80, 40, 50, 64};
        for (int i = 0; i < q3::block::kReverbSize; ++i) globals[q3::globals::kReverb + i] = reverb[i];
        for (int i = 0; i < q3::block::kModDelaySize; ++i) globals[q3::globals::kDelay + i] = delay[i];
        globals[q3::globals::kLowCut] = 20;
        globals[q3::globals::kHighCut] = 110;
        const uint8_t compressor[9] = {2, 1, 1, 5, 60, 90, 20, 60, 64};
        for (int i = 0; i < q3::block::kCompressorSize; ++i) globals[q3::globals::kCompressor + i] = compressor[i];
    }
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
    float peak = 0.0f;  // audible: the voices sound through every stage
    for (float x : out) peak = std::max(peak, std::abs(x));
    int32_t counts[17];
    synth->countVoices(counts);
    state.counters["voices"] = counts[16];
    state.counters["peak"] = peak;
    // Seconds of CPU per second of audio, as a percentage of one core.
    state.counters["core_percent"] =
        benchmark::Counter(1024.0 / 44100.0 / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_SixtyFourHeavyVoices(benchmark::State& state) { sixtyFourVoices(state, false); }
BENCHMARK(BM_SixtyFourHeavyVoices)->Unit(benchmark::kMicrosecond);

void BM_SixtyFourHeaviestVoices(benchmark::State& state) { sixtyFourVoices(state, true); }
BENCHMARK(BM_SixtyFourHeaviestVoices)->Unit(benchmark::kMicrosecond);

}  // namespace
