// Cost of the voice units: nanoseconds per sample for each oscillator mode (one control frame of
// 128 samples per iteration), and per control-frame tick for the envelope and the LFO.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "base/RateConstants.h"
#include "synth/voice/Envelope.h"
#include "synth/voice/Lfo.h"
#include "synth/voice/Oscillator.h"

namespace q3 {
namespace {

constexpr int kFrame = 128;

benchmark::Counter perItem(benchmark::State& state, int items) {
    return benchmark::Counter(double(state.iterations()) * items,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OscillatorMode(benchmark::State& state) {
    const RateConstants rc = RateConstants::forRate(44100);
    Oscillator osc{};
    osc.init(0);
    osc.note = static_cast<float>(state.range(1));
    const float p[6] = {static_cast<float>(state.range(0)), 0, 64, 64, 40, 100};
    osc.set(p, rc);
    StereoFrame aux1[kFrame], aux2[kFrame];
    for (int i = 0; i < kFrame; ++i) aux1[i] = aux2[i] = {0.001f * i, -0.002f * i};
    // The buffer starts every frame as a sine at 440 Hz (what an earlier oscillator wrote), so FM
    // and ring modulation see a realistic input; the copy of 128 floats is part of the figures.
    float input[kFrame], buffer[kFrame];
    for (int i = 0; i < kFrame; ++i) input[i] = 0.5f * std::sin(6.2831853f * 440.0f * i / 44100.0f);
    for (auto _ : state) {
        std::memcpy(buffer, input, sizeof buffer);
        osc.render(buffer, kFrame, aux1, aux2);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    state.counters["s/sample"] = perItem(state, kFrame);
}
// Arguments: mode, note (note 60 is a low tone; 108 puts an edge case in one sample out of ~17).
BENCHMARK(BM_OscillatorMode)
    ->ArgNames({"mode", "note"})
    ->Args({0, 60})->Args({1, 60})->Args({1, 108})->Args({2, 60})->Args({2, 108})
    ->Args({3, 60})->Args({4, 60})->Args({5, 60})->Args({6, 60})->Args({7, 60});

void BM_EnvelopeTick(benchmark::State& state) {
    Envelope env{};
    env.init();
    const float p[6] = {20, 50, 60, 70, 40, 100};
    env.set(p);
    int frame = 0;
    for (auto _ : state) {
        // A note held for 900 frames, released for 300: every state is visited.
        env.tick(frame < 900);
        frame = frame == 1199 ? 0 : frame + 1;
        benchmark::DoNotOptimize(env.out);
    }
    state.counters["s/tick"] = perItem(state, 1);
}
BENCHMARK(BM_EnvelopeTick);

void BM_LfoTick(benchmark::State& state) {
    Lfo lfo{};
    lfo.init(12345);
    const float p[7] = {static_cast<float>(state.range(0)), 1, 0, 100, 20, 2, 64};
    lfo.set(p);
    lfo.keySync();
    for (auto _ : state) {
        lfo.tick();
        benchmark::DoNotOptimize(lfo.out);
    }
    state.counters["s/tick"] = perItem(state, 1);
}
BENCHMARK(BM_LfoTick)->ArgName("mode")->DenseRange(0, 4);

}  // namespace
}  // namespace q3
