/*
 * Checks the meter routine in both modes. Mode 0 holds the peak and multiplies it by 0.9999 once
 * per sample, including the sample just taken. Mode 1 overwrites the old value with the block's
 * mean square.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "synth/Synth.h"

namespace q3 {
namespace {

TEST(SynthMeters, PeakHoldDecaysAfterTheSampleIsTaken) {
    auto synth = std::make_unique<Synth>();
    std::vector<StereoFrame> frame(128, StereoFrame{0.0f, 0.0f});
    frame[0] = {1.0f, -0.5f};
    float values[2] = {0.0f, 0.0f};
    synth->meterMode = 0;
    synth->meter(frame.data(), 1, values);
    // The peak of 1.0 is taken, then decayed once: 0.9999. The right side gives 0.5 times the same
    // factor.
    EXPECT_EQ(values[0], 0.9998999834060669f);
    EXPECT_EQ(values[1], 0.5f * 0.9998999834060669f);
    synth->meter(frame.data() + 1, 127, values);
    float expected = 0.9998999834060669f;
    // 127 silent samples decay the held peak 127 more times, 128 in all.
    for (int i = 0; i < 127; ++i) expected *= 0.9998999834060669f;
    EXPECT_EQ(values[0], expected);
}

TEST(SynthMeters, MeanSquareReplacesThePreviousValue) {
    auto synth = std::make_unique<Synth>();
    std::vector<StereoFrame> frame(128, StereoFrame{0.5f, 0.0f});
    float values[2] = {7.0f, 7.0f};
    synth->meterMode = 1;
    synth->meter(frame.data(), 128, values);
    // 0.5 squared is 0.25 on every sample. The old 7.0 plays no part.
    EXPECT_EQ(values[0], 0.25f);
    EXPECT_EQ(values[1], 0.0f);
}

}  // namespace
}  // namespace q3
