#pragma once
// Multi-mode signal stage of voices (mono) and channel strips (stereo): overdrive, clipper, bit
// crusher, decimator and the seven filter modes of Filter, twelve modes in all.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"
#include "synth/voice/Filter.h"

namespace q3 {

struct Distortion {
    // Modes 0 to 11 are defined. Both set and render use the low four bits of the mode, so
    // modulation up to 128 wraps around (16 is off again). Modes 12 to 15 hand filter modes 8 to
    // 11 to the filters, which wrap them to 0 to 3: 12 passes the signal, 13 to 15 run the
    // state-variable low-, band- and high-pass.
    enum Mode : int32_t {
        kOff = 0,
        kOverdrive = 1,
        kClip = 2,
        kCrush = 3,
        kDecimate = 4,
        kFirstFilterMode = 5,  // 5 to 11: filter modes 1 to 7
        kHandlerCount = 16
    };

    int32_t mode;
    float inputGain;      // drive
    float outputGain;     // overdrive and clip: output level
    float bias;           // overdrive and clip: added after the drive
    float crushPreScale;  // bit crusher: input scale
    int32_t crushStep;    // bit crusher: quantisation step
    int32_t crushXor;     // bit crusher: bit mask
    uint32_t holdPhase;   // decimator: phase accumulator, 2^32 per cycle
    uint32_t holdRate;    // decimator: phase step per sample
    float heldLeft;       // decimator: held sample (the mono sample in mono use)
    float heldRight;      // decimator: held right sample
    Filter filterLeft;    // filter modes (the left side in stereo use)
    Filter filterRight;   // filter modes: right side in stereo use

    // Clears the decimator hold and the filter states; mode and coefficients stay.
    void init();
    // Parameters: mode, input gain, parameter 1, parameter 2 (0..128 each).
    void set(const float* params, const RateConstants& rc);
    // Mono buffer of n samples; src may equal dst.
    void renderMono(const float* src, float* dst, int32_t n);
    // Interleaved stereo buffer of n frames; src may equal dst.
    void renderStereo(const float* src, float* dst, int32_t n);
    void renderStereo(const StereoFrame* src, StereoFrame* dst, int32_t n);

    static int32_t modeIndex(int32_t m) { return m & (kHandlerCount - 1); }
};

}  // namespace q3
