// Cost of the shared effect units per stereo frame, one control frame of 128 frames per iteration.
// Each iteration also restores its 128-frame input (a 1 KB copy), as the units work in place.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/effects/Compressor.h"
#include "base/RateConstants.h"
#include "synth/effects/BassBoost.h"
#include "synth/effects/ModDelay.h"
#include "synth/effects/Reverb.h"

namespace {

using q3::StereoFrame;
constexpr int32_t kFrames = 128;

// The source and mono inputs are filled once per benchmark from a fixed seed, so every run sees
// the same signal; work is the buffer the units render in place.
struct Block {
    std::array<StereoFrame, kFrames> source;
    std::array<float, kFrames> mono;
    std::array<StereoFrame, kFrames> work;
    Block() {
        uint32_t s = 12345;
        // The same step as lcgStep: s * kLcgMultiplier + kLcgIncrement, wrapping at 2^32.
        auto next = [&s] {
            s = s * 196314165u + 907633515u;
            // The top 24 bits over 2^23 give [0, 2); minus 1 and halved, [-0.5, 0.5). For example,
            // s >> 8 = 8388608 gives 0.
            return (static_cast<float>(static_cast<int32_t>(s >> 8)) / 8388608.0f - 1.0f) * 0.5f;
        };
        for (auto& f : source) f = {next(), next()};
        for (auto& m : mono) m = next();
    }
    // Called before every render, so each iteration starts from the same input rather than the
    // previous iteration's output.
    void restore() { std::memcpy(work.data(), source.data(), sizeof(work)); }
    void zero() { std::memset(work.data(), 0, sizeof(work)); }
};

void reportPerFrame(benchmark::State& state) {
    // With the iteration-invariant rate, 128 is multiplied by the iteration count and divided by
    // the elapsed time; inverted, the counter reads as seconds per stereo frame.
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(kFrames),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_Compressor(benchmark::State& state, float modeByte, float stereoByte) {
    auto c = std::make_unique<q3::Compressor>();
    const q3::RateConstants rc = q3::RateConstants::forRate(44100);
    c->init(rc);
    // The first two values come from each capture below as the mode and stereo bytes; the rest
    // stay fixed across the five cases.
    const float params[9] = {modeByte, stereoByte, 0, 2, 40, 100, 20, 40, 64};
    c->set(params, rc);
    // Working memory for render, sized by the unit's own constant.
    float scratch[q3::Compressor::kScratchFloats];
    Block b;
    for (auto _ : state) {
        b.restore();
        c->render(b.work.data(), kFrames, scratch);
        benchmark::DoNotOptimize(b.work.data());
    }
    reportPerFrame(state);
}
BENCHMARK_CAPTURE(BM_Compressor, bypass, 0.0f, 0.0f);
BENCHMARK_CAPTURE(BM_Compressor, linked_peak, 1.0f, 0.0f);
BENCHMARK_CAPTURE(BM_Compressor, linked_rms, 2.0f, 0.0f);
BENCHMARK_CAPTURE(BM_Compressor, split_peak, 1.0f, 1.0f);
BENCHMARK_CAPTURE(BM_Compressor, split_rms, 2.0f, 1.0f);

void BM_BassBoost(benchmark::State& state) {
    q3::BassBoost u{};
    u.set(100.0f, q3::RateConstants::forRate(44100));
    Block b;
    for (auto _ : state) {
        b.restore();
        u.render(b.work.data(), kFrames);
        benchmark::DoNotOptimize(b.work.data());
    }
    reportPerFrame(state);
}
BENCHMARK(BM_BassBoost);

void BM_Chorus(benchmark::State& state) {
    std::vector<float> left(2048), right(2048);
    q3::ModDelay u{};
    // A 2048-float delay line per side, owned by the vectors, which outlive u.
    u.init(left.data(), right.data(), 2048, q3::RateConstants::forRate(44100));
    const float params[7] = {100, 70, 20, 30, 80, 40, 32};
    u.set(params, q3::RateConstants::forRate(44100));
    Block b;
    for (auto _ : state) {
        b.restore();
        u.renderChannel(b.work.data(), kFrames);
        benchmark::DoNotOptimize(b.work.data());
    }
    reportPerFrame(state);
}
BENCHMARK(BM_Chorus);

void BM_MasterDelay(benchmark::State& state) {
    std::vector<float> left(32768), right(32768);
    q3::ModDelay u{};
    u.init(left.data(), right.data(), 32768, q3::RateConstants::forRate(44100));
    const float params[7] = {100, 90, 40, 50, 40, 10, 64};
    u.set(params, q3::RateConstants::forRate(44100));
    Block b;
    for (auto _ : state) {
        // The work buffer is cleared, not restored, because the master delay takes the mono block
        // as its input.
        b.zero();
        u.renderMaster(b.mono.data(), b.work.data(), kFrames);
        benchmark::DoNotOptimize(b.work.data());
    }
    reportPerFrame(state);
}
BENCHMARK(BM_MasterDelay);

void BM_Reverb(benchmark::State& state) {
    auto r = std::make_unique<q3::Reverb>();
    r->init(q3::RateConstants::forRate(44100));
    const float params[4] = {90, 64, 20, 100};
    r->set(params, q3::RateConstants::forRate(44100));
    Block b;
    for (auto _ : state) {
        b.zero();
        // The return value is kept alive too, so the render call cannot be dropped.
        benchmark::DoNotOptimize(r->render(b.mono.data(), b.work.data(), kFrames));
    }
    reportPerFrame(state);
}
BENCHMARK(BM_Reverb);

}  // namespace
