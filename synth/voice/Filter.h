#pragma once
// Resonant voice filter: a state-variable filter (five outputs) and a four-stage ladder with a
// saturating last stage, both run twice per sample, plus a pass-through; eight modes in all.
#include <cstdint>

#include "base/RateConstants.h"

namespace q3 {

struct Filter {
    // Modes; rendering and set both use the low three bits, so mode numbers above 7 (reachable by
    // modulating the mode up to 128) wrap around: 8 is a pass-through, 9 a state-variable
    // low-pass, ..., 15 the ladder high-pass, and set prepares the family that will render.
    enum Mode : int32_t {
        kPass = 0,
        kSvfLow = 1,
        kSvfBand = 2,
        kSvfHigh = 3,
        kSvfNotch = 4,
        kSvfAll = 5,
        kLadderLow = 6,
        kLadderHigh = 7,
        kModeCount = 8
    };

    // Beyond sqrt(12) the ladder's last stage, the cubic u - u^3/6, returns more than it receives
    // and the feedback loop runs away to infinity within a few samples (loud input, high cutoff or
    // resonance). There the stage outputs 0 for that step instead, which lets the loop recover;
    // inside the limit the cubic is kept as it is.
    static constexpr float kFoldLimit = 3.464101615137754f;
    static constexpr float kFoldCubic = 0.1666666716337204f;

    int32_t mode;
    float cutoff;          // state-variable frequency coefficient F
    float damping;         // state-variable damping D
    float ladderPole;      // ladder k: share of a stage's previous output
    float ladderGain;      // ladder g: share of the stage input
    float ladderFeedback;  // ladder resonance: last stage back to the input
    float low;             // state-variable low-pass state
    float band;            // state-variable band-pass state
    float ladderIn;        // ladder: previous input sample
    float ladderStage[4];  // ladder: outputs of stages 1 to 4
    int32_t stride;        // floats between consecutive samples: 1 mono, 2 one side of stereo

    // Clears the states and sets stride 1; mode and coefficients stay.
    void init();
    // Parameters: mode, cutoff, resonance (0..128 each). The frequency coefficient is capped at 1,
    // the top of its range at 44.1 kHz, so that lower sample rates cannot destabilise the filter.
    void set(const float* params, const RateConstants& rc);
    void set(float modeParam, float cutoffParam, float resonanceParam, const RateConstants& rc);
    // Filters n samples from src to dst at `stride`; src may equal dst.
    void render(const float* src, float* dst, int32_t n);

    // The handler, and the coefficient family, that a mode number selects.
    static int32_t modeIndex(int32_t m) { return m & (kModeCount - 1); }
};

}  // namespace q3
