// Where q3 play stands in its song: the clock it shows and when it ends.
#include <gtest/gtest.h>

#include "tools/q3/PlayTimeline.h"

namespace q3 {
namespace {

constexpr int32_t kRate = 44100;
constexpr uint64_t kLast = 6 * kRate + 17640;  // the last event at 6.4 s
constexpr int64_t kEnd = int64_t(kLast) + kTailSeconds * kRate;

TEST(PlayTimeline, EndsAfterTheTailAndTheClockStopsAtTheLength) {
    PlayTimeline t(kRate, kLast, 0);
    EXPECT_EQ(t.lengthMs(), 6400);
    EXPECT_FALSE(t.finished(int64_t(kLast)));
    EXPECT_EQ(t.clockMs(int64_t(kLast) + kRate), 6400);  // in the tail, the clock holds
    EXPECT_EQ(t.positionMs(int64_t(kLast) + kRate), 7400);
    EXPECT_FALSE(t.finished(kEnd - 1));
    EXPECT_TRUE(t.finished(kEnd));
    EXPECT_EQ(t.clockMs(kEnd + 10 * kRate), 6400);

    PlayTimeline late(kRate, kLast, 3000);  // from --start 3: the tail ends 3 s sooner
    EXPECT_FALSE(late.finished(kEnd - 3 * kRate - 1));
    EXPECT_TRUE(late.finished(kEnd - 3 * kRate));
}

TEST(PlayTimeline, PauseAndSeekMoveTheEnd) {
    PlayTimeline t(kRate, kLast, 0);
    t.setPaused(true, kRate);  // paused at 1 s for as long as the whole song
    EXPECT_FALSE(t.finished(kEnd + kRate));
    EXPECT_EQ(t.clockMs(kEnd + kRate), 1000);
    t.setPaused(false, kEnd + kRate);
    EXPECT_EQ(t.positionMs(kEnd + kRate), 1000);
    EXPECT_FALSE(t.finished(2 * kEnd - 1));
    EXPECT_TRUE(t.finished(2 * kEnd));

    t.seek(6000, 0);  // a seek near the end leaves 0.4 s and the tail
    EXPECT_FALSE(t.finished(kEnd - 6 * kRate - 1));
    EXPECT_TRUE(t.finished(kEnd - 6 * kRate));

    t.setLastEventFrame(2 * kLast);  // a longer song after a reload plays on
    EXPECT_FALSE(t.finished(kEnd - 6 * kRate));
    EXPECT_EQ(t.lengthMs(), 12800);
}

}  // namespace
}  // namespace q3
