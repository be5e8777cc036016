#include "base/RateConstants.h"

#include <gtest/gtest.h>

namespace q3 {
namespace {

// The supported range ends where a control frame stops fitting the synthesizer's buffers.
TEST(RateConstants, HighestSupportedRateIsTheLastWhoseFrameFits) {
    EXPECT_EQ(RateConstants::forRate(kMaxRate).frameSize, kMaxFrame);
    EXPECT_GT(RateConstants::forRate(kMaxRate + 1).frameSize, kMaxFrame);
    EXPECT_EQ(RateConstants::forRate(kBaseRate).frameSize, kBaseFrameSize);
    for (int64_t rate : {int64_t(kMinRate), int64_t(kBaseRate), int64_t(kMaxRate)}) EXPECT_TRUE(rateSupported(rate)) << rate;
    for (int64_t rate : {int64_t(kMinRate) - 1, int64_t(kMaxRate) + 1, int64_t(0), int64_t(-44100), int64_t(1) << 40})
        EXPECT_FALSE(rateSupported(rate)) << rate;
}

}  // namespace
}  // namespace q3
