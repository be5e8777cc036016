// Cost per sample of the filter modes, the distortion modes and the DC filter, rendering one
// control frame (128 samples) per call from a fixed input into an output buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/RateConstants.h"
#include "synth/voice/DcFilter.h"
#include "synth/voice/Distortion.h"
#include "synth/voice/Filter.h"

namespace q3 {
namespace {

constexpr int32_t kFrame = 128;
const RateConstants kRc = RateConstants::forRate(44100);

// A saw with a little noise on top, so that no mode sees a trivially constant signal.
std::vector<float> makeInput(int count) {
    std::vector<float> v(count);
    uint32_t seed = 12345;
    for (int i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = 0.8f * (float(i % 97) / 48.5f - 1.0f) + float(int32_t(seed)) * 2.0e-11f;
    }
    return v;
}

// Reported as seconds per sample with an SI prefix (n for nanoseconds).
void setNsPerSample(benchmark::State& state, int samplesPerCall) {
    state.counters["per_sample"] = benchmark::Counter(double(state.iterations()) * samplesPerCall,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FilterMode(benchmark::State& state) {
    const std::vector<float> in = makeInput(kFrame);
    std::vector<float> out(kFrame);
    Filter f{};
    f.init();
    f.set(float(state.range(0)), 90, 80, kRc);
    for (auto _ : state) {
        f.render(in.data(), out.data(), kFrame);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setNsPerSample(state, kFrame);
}
BENCHMARK(BM_FilterMode)->DenseRange(0, 7)->ArgName("mode");

// Parameters per mode: input gain, parameter 1, parameter 2.
void setDistortion(Distortion& d, int mode) {
    const float params[4] = {float(mode), 64, 96, mode == 3 ? 5.0f : 80.0f};
    d.init();
    d.set(params, kRc);
}

void BM_DistortionMono(benchmark::State& state) {
    const std::vector<float> in = makeInput(kFrame);
    std::vector<float> out(kFrame);
    Distortion d{};
    setDistortion(d, int(state.range(0)));
    for (auto _ : state) {
        d.renderMono(in.data(), out.data(), kFrame);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setNsPerSample(state, kFrame);
}
BENCHMARK(BM_DistortionMono)->DenseRange(0, 11)->ArgName("mode");

// Stereo: counted per float (each side of a frame is one sample).
void BM_DistortionStereo(benchmark::State& state) {
    const std::vector<float> in = makeInput(2 * kFrame);
    std::vector<float> out(2 * kFrame);
    Distortion d{};
    setDistortion(d, int(state.range(0)));
    for (auto _ : state) {
        d.renderStereo(in.data(), out.data(), kFrame);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setNsPerSample(state, 2 * kFrame);
}
BENCHMARK(BM_DistortionStereo)->DenseRange(0, 11)->ArgName("mode");

void BM_DcFilterMono(benchmark::State& state) {
    const std::vector<float> in = makeInput(kFrame);
    std::vector<float> out(kFrame);
    DcFilter d{};
    d.init();
    for (auto _ : state) {
        d.renderMono(in.data(), out.data(), kFrame, kRc);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setNsPerSample(state, kFrame);
}
BENCHMARK(BM_DcFilterMono);

void BM_DcFilterStereo(benchmark::State& state) {
    const std::vector<float> in = makeInput(2 * kFrame);
    std::vector<float> out(2 * kFrame);
    DcFilter d{};
    d.init();
    for (auto _ : state) {
        d.renderStereo(in.data(), out.data(), kFrame, kRc);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setNsPerSample(state, 2 * kFrame);
}
BENCHMARK(BM_DcFilterStereo);

}  // namespace
}  // namespace q3
