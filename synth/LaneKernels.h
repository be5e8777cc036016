#pragma once
// The voices' and channel strips' recursions run for several at once, one voice or side per SIMD
// lane, each lane doing exactly the scalar unit's operations in its order; one table per instruction set.
#include <cstdint>

#include "base/StereoFrame.h"
#include "synth/effects/BassBoost.h"
#include "synth/effects/Compressor.h"
#include "synth/voice/DcFilter.h"
#include "synth/voice/Filter.h"
#include "synth/voice/Oscillator.h"

namespace q3 {

// Lanes a kernel call takes at most.
inline constexpr int32_t kMaxLaneCount = 32;

struct LaneKernels {
    // Filters `count` (1 to the kernel's width) mono buffers of n samples, or sides of stereo
    // buffers (stride 2), src[k] to dst[k] (they may be equal). svf takes filters in modes 1 to 5,
    // ladder filters in modes 6 and 7 (low three bits), each lane its own mode and coefficients.
    using FilterFn = void (*)(Filter* const* filters, const float* const* src, float* const* dst, int32_t stride,
                              int32_t count, int32_t n);
    // DC filters of `count` mono buffers or sides of stereo buffers (stride 2), each lane with its
    // own previous input and output.
    using DcFn = void (*)(float* const* prevIn, float* const* prevOut, const float* const* src, float* const* dst,
                          int32_t stride, int32_t count, int32_t n, float coef);
    // The voices' DC filters followed by their amplitude ramps (SynthVoice::render's last steps
    // before panning): dst[k] gets the filtered samples times the amplitude *amp[k], which moves
    // on by step[k] per sample.
    using DcAmpFn = void (*)(float* const* prevIn, float* const* prevOut, float* const* amp, const float* step,
                             const float* const* src, float* const* dst, int32_t count, int32_t n, float coef);
    // Noise oscillators (mode 4) of `count` voices, rendered into buffer[k] as Oscillator::render.
    using NoiseFn = void (*)(Oscillator* const* oscillators, float* const* buffer, int32_t count, int32_t n);
    // Meters of `count` sides of stereo buffers (src[k] the side's first sample), each lane's value
    // in *values[k]: mode 0 the decaying peak hold, otherwise the frame's mean square.
    using MeterFn = void (*)(const float* const* src, float* const* values, int32_t count, int32_t n, int32_t mode);
    // One oscillator into its voice's work buffer, as Oscillator::render (the AVX table's runs
    // of plain samples and FM sine go eight at a time).
    using OscillatorFn = void (*)(Oscillator& oscillator, float* buffer, int32_t n, const StereoFrame* auxBus1,
                                  const StereoFrame* auxBus2);
    // Compressors of `count` strips (none bypassed), each over its strip's stereo buffer of n frames
    // in place, as Compressor::render: one lane per side.
    using CompressorFn = void (*)(Compressor* const* compressors, StereoFrame* const* frames, int32_t count,
                                  int32_t n);
    // Bass boosts of `count` strips (all enabled), in place as BassBoost::render: one lane per side.
    using BassBoostFn = void (*)(BassBoost* const* boosts, StereoFrame* const* frames, int32_t count, int32_t n);
    FilterFn svf;
    FilterFn ladder;
    DcFn dc;
    DcAmpFn dcAmp;
    NoiseFn noise;
    MeterFn meter;
    OscillatorFn oscillator;
    CompressorFn compressor;
    BassBoostFn bassBoost;
    // Lanes each kernel takes at most.
    int32_t svfWidth;
    int32_t ladderWidth;
    int32_t dcWidth;  // of dc, dcAmp and meter
    int32_t noiseWidth;
    int32_t stripWidth;  // strips that compressor and bassBoost take at most
    const char* name;

    // SSE2 (two 4-lane vectors side by side) on every x86 processor.
    static const LaneKernels& baseline();
    // AVX where the processor and the build have it, else the baseline.
    static const LaneKernels& best();
    // The AVX table, or null when the processor or the build lacks it.
    static const LaneKernels* avx();
};

}  // namespace q3
