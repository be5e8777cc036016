// The output over a pulling backend, on a fake backend whose periods the test runs: periods of any
// size are filled from the render callback in order, a locked output plays silence without
// waiting, and the host routine plays a song through it exactly as the player renders it.
#include "output/PullOutput.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "FakePullBackend.h"
#include "data/EmbeddedSong.h"
#include "host/HostPlayback.h"
#include "player/SongPlayer.h"

namespace q3 {
namespace {

struct Counter {
    uint32_t next = 0;
    std::vector<uint32_t> pulls;
};

void countFrames(void* p, StereoFrame* buffer, uint32_t frames) {
    auto& c = *static_cast<Counter*>(p);
    c.pulls.push_back(frames);
    for (uint32_t i = 0; i < frames; ++i, ++c.next) buffer[i] = {float(c.next), -float(c.next)};
}

TEST(PullOutput, FillsPeriodsOfAnySizeInOrderAndFollowsTheVolume) {
    test::FakePullBackend backend;
    PullOutput output(backend);
    Counter counter;
    ASSERT_TRUE(output.start(countFrames, &counter));
    for (uint32_t frames : {64u, 1u, 1024u, 2500u}) ASSERT_TRUE(backend.period(frames));
    EXPECT_EQ(counter.pulls, (std::vector<uint32_t>{64, 1, 1024, 1024, 1024, 452}));
    output.setVolume(0.5f);
    ASSERT_TRUE(backend.period(10));
    ASSERT_EQ(backend.left.size(), 3599u);
    for (uint32_t i = 0; i < 3589; ++i) {
        ASSERT_EQ(backend.left[i], float(i)) << i;
        ASSERT_EQ(backend.right[i], -float(i)) << i;
    }
    EXPECT_EQ(backend.left[3590], 3590 * 0.5f);
    EXPECT_EQ(output.framesRendered(), 3599u);
    output.stop();
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"start", "stop", "close"}));
    EXPECT_FALSE(backend.period(10));
}

TEST(PullOutput, APeriodThatFindsTheOutputLockedPlaysSilenceWithoutWaiting) {
    test::FakePullBackend backend;
    PullOutput output(backend);
    Counter counter;
    ASSERT_TRUE(output.start(countFrames, &counter));
    output.lock();
    // The server's thread is not the holder: it must not wait for the lock.
    std::thread server([&] { backend.period(256); });
    server.join();
    output.unlock();
    ASSERT_EQ(backend.left.size(), 256u);
    for (float v : backend.left) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(counter.pulls.empty());
    EXPECT_EQ(output.periodsSkipped(), 1u);
    ASSERT_TRUE(backend.period(8));
    EXPECT_EQ(counter.pulls, (std::vector<uint32_t>{8}));
    output.stop();
}

TEST(PullOutput, AStartTheServerRefusesClosesTheBackend) {
    test::FakePullBackend backend;
    backend.refuseStart = true;
    PullOutput output(backend);
    Counter counter;
    EXPECT_FALSE(output.start(countFrames, &counter));
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"start", "close"}));
}

// The host routine over a pulling output: the periods run during the wait give exactly what the
// player renders alone from the same start; the player is closed afterwards.
TEST(HostPlayback, PlaysTheSongThroughAPullingOutputAsThePlayerRendersIt) {
    test::FakePullBackend backend;
    PullOutput output(backend);
    auto player = std::make_unique<SongPlayer>();
    auto reference = std::make_unique<SongPlayer>();
    for (SongPlayer* p : {player.get(), reference.get()}) {
        p->init();
        p->synth.setFixedSeed(7);
        ASSERT_TRUE(p->open(kEmbeddedSong, 44100));
    }
    struct Wait {
        test::FakePullBackend& backend;
        int periods = 0;
    } wait{backend};
    ASSERT_TRUE(playUntilDone(output, *player, 2000, true, [](void* c) {
        auto& w = *static_cast<Wait*>(c);
        for (uint32_t frames : {512u, 1000u, 2048u, 333u}) w.periods += w.backend.period(frames);
    }, &wait));
    EXPECT_EQ(wait.periods, 4);
    EXPECT_EQ(player->active, 0);
    EXPECT_EQ(backend.calls.back(), "close");

    reference->play(2000);
    std::vector<StereoFrame> expected(3893);
    reference->render(expected.data(), 3893, false);
    ASSERT_EQ(backend.left.size(), 3893u);
    float peak = 0;
    for (uint32_t i = 0; i < 3893; ++i) {
        ASSERT_EQ(backend.left[i], expected[i].left) << i;
        ASSERT_EQ(backend.right[i], expected[i].right) << i;
        peak = std::max(peak, std::abs(expected[i].left));
    }
    EXPECT_GT(peak, 0.001f);
}

TEST(HostPlayback, AnOutputThatDoesNotStartEndsAtOnceOnlyWhenSoundIsNeeded) {
    test::FakePullBackend backend;
    backend.refuseStart = true;
    PullOutput output(backend);
    auto player = std::make_unique<SongPlayer>();
    player->init();
    ASSERT_TRUE(player->open(kEmbeddedSong, 44100));
    int waits = 0;
    auto count = [](void* c) { ++*static_cast<int*>(c); };
    EXPECT_FALSE(playUntilDone(output, *player, 0, true, count, &waits));
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(player->active, 1);  // untouched: the caller still owns it
    // q3player's way: without sound the song "plays" silently until the listener ends it.
    EXPECT_FALSE(playUntilDone(output, *player, 0, false, count, &waits));
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(player->active, 0);
}

}  // namespace
}  // namespace q3
