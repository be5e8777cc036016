// The sound output's ring logic against a fake device whose play cursor the test moves. The
// feeding thread runs for real; each step waits until a pass has seen the new cursor and ended.
#include "output/SoundOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "FakeSoundDevice.h"

namespace q3 {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

class SoundOutputTest : public ::testing::Test {
protected:
    test::FakeSoundDevice device;
    std::unique_ptr<SoundOutput> output = std::make_unique<SoundOutput>();
    // Pull sizes in frames and the source of sample k (counted over every sample pulled).
    std::vector<uint32_t> pulls;
    std::function<float(uint64_t)> source = [](uint64_t) { return 0.0f; };
    uint64_t samplesPulled = 0;

    static void render(void* self, StereoFrame* buffer, uint32_t frames) {
        auto& t = *static_cast<SoundOutputTest*>(self);
        t.pulls.push_back(frames);
        float* s = &buffer[0].left;
        for (uint32_t i = 0; i < 2 * frames; ++i) s[i] = t.source(t.samplesPulled++);
    }

    void TearDown() override { output->stop(); }

    void start() { ASSERT_TRUE(output->start(&device, render, this, nullptr)); }

    // Moves the play cursor and returns once a pass of the feeding thread has seen it and ended.
    void moveCursorTo(uint32_t cursor) {
        output->lock();
        device.cursor = cursor;
        const uint64_t reads = device.cursorReads;
        output->unlock();
        output->wake();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (device.cursorReads == reads) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the feeding thread made no pass";
            std::this_thread::sleep_for(1ms);
        }
        output->lock();
        output->unlock();
    }

    // The device calls of the feeding thread's passes.
    Calls refillCalls() {
        const Calls all = device.calls();
        Calls out;
        bool started = false;
        for (const auto& c : all) {
            if (started && c != "favour") out.push_back(c);
            started = started || c == "play";
        }
        return out;
    }
};

TEST_F(SoundOutputTest, StartPlaysASilentRingAndTheFirstPassesWaitForTheCursor) {
    start();
    const Calls calls = device.calls();  // the feeding thread may have begun already
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 6),
              (Calls{"create", "createRing", "setFormat", "lockEntire", "unlock 65536 0", "play"}));
    EXPECT_EQ(device.bytes_, 65536u);
    EXPECT_EQ(device.format_.samplesPerSecond, 44100u);
    EXPECT_EQ(device.format_.channels, 2);
    EXPECT_EQ(device.format_.bitsPerSample, 16);
    EXPECT_EQ(device.format_.blockAlign, 4);
    EXPECT_EQ(device.format_.averageBytesPerSecond, 176400u);
    for (uint32_t i = 0; i < 65536; ++i) ASSERT_EQ(device.ring[i], 0) << i;

    // Less than 32 bytes played: nothing is pulled or written.
    moveCursorTo(0);
    moveCursorTo(31);
    EXPECT_TRUE(pulls.empty());
    EXPECT_TRUE(refillCalls().empty());
    EXPECT_EQ(device.calls().back(), "favour");

    // From 32 bytes on, the played span rounded down to 8 frames.
    moveCursorTo(63);
    moveCursorTo(100);
    EXPECT_EQ(pulls, (std::vector<uint32_t>{8, 16}));
    EXPECT_EQ(refillCalls(), (Calls{"lock 0 32", "unlock 32 0", "lock 32 64", "unlock 64 0"}));
}

TEST_F(SoundOutputTest, AWrapFillsBothRegionsInRingOrder) {
    source = [](uint64_t k) { return float(k % 1000 + 1) / 32768.0f; };
    start();
    moveCursorTo(65000);  // the largest pull: 16248 frames up to 64992
    moveCursorTo(100);    // past the end of the ring: 544 bytes at the end, 96 at the start
    ASSERT_EQ(pulls, (std::vector<uint32_t>{16248, 160}));
    EXPECT_EQ(refillCalls(), (Calls{"lock 0 64992", "unlock 64992 0", "lock 64992 640", "unlock 544 96"}));
    // The first pull, except where the second one wrapped over it.
    for (uint32_t b = 96; b < 64992; b += 2) ASSERT_EQ(device.sample(b), int16_t(b / 2 % 1000 + 1)) << b;
    uint64_t k = 32496;  // the first sample of the second pull
    for (uint32_t b = 64992; b < 65536; b += 2, ++k) ASSERT_EQ(device.sample(b), int16_t(k % 1000 + 1)) << b;
    for (uint32_t b = 0; b < 96; b += 2, ++k) ASSERT_EQ(device.sample(b), int16_t(k % 1000 + 1)) << b;
}

TEST_F(SoundOutputTest, ConversionRoundsTiesToEvenClampsAndFollowsTheVolume) {
    struct Case {
        float in;
        int16_t atFull, atHalf;
    };
    const Case cases[] = {
        {0.5f, 16384, 8192},           {1.0f, 32600, 16384},          {-1.0f, -32600, -16384},
        {2.5f / 32768, 2, 1},          {3.5f / 32768, 4, 2},          {-2.5f / 32768, -2, -1},
        {32600.4f / 32768, 32600, 16300}, {-32601.0f / 32768, -32600, -16300}, {4.0f, 32600, 32600},
        {0.0f, 0, 0},                  {-0.75f, -24576, -12288},      {1.5f / 32768, 2, 1},
        {0.25f, 8192, 4096},           {-3.5f / 32768, -4, -2},       {-4.0f, -32600, -32600},
        {5.0f / 32768, 5, 2},
    };
    source = [&](uint64_t k) { return cases[k % 16].in; };
    start();
    moveCursorTo(32);
    output->setVolume(0.5f);
    moveCursorTo(64);
    ASSERT_EQ(pulls, (std::vector<uint32_t>{8, 8}));
    for (uint32_t i = 0; i < 16; ++i) {
        // Samples written before the change keep their value.
        EXPECT_EQ(device.sample(2 * i), cases[i].atFull) << cases[i].in;
        EXPECT_EQ(device.sample(32 + 2 * i), cases[i].atHalf) << cases[i].in;
    }
}

TEST_F(SoundOutputTest, PositionRunsFromMinusOneRingAndStandsStillWhileTheThreadLags) {
    start();
    output->lock();  // keeps the feeding thread out; the lock may be taken again by position()
    EXPECT_EQ(output->position(), -65536);
    device.cursor = 1000;
    EXPECT_EQ(output->position(), -65536 + 1000);
    output->unlock();

    for (uint32_t c : {16000u, 32000u, 48000u, 64000u, 0u}) moveCursorTo(c);
    EXPECT_EQ(output->position(), 0);
    moveCursorTo(1000);
    EXPECT_EQ(output->position(), 1000);  // 992 refilled plus 8 bytes played since

    output->lock();
    device.cursor = 992 + 16383;
    EXPECT_EQ(output->position(), 992 + 16383);
    device.cursor = 992 + 16384;  // a quarter ring behind: the position holds
    EXPECT_EQ(output->position(), 992 + 16383);
    device.cursor = 992 + 40000;
    EXPECT_EQ(output->position(), 992 + 16383);
    output->unlock();

    moveCursorTo(992 + 40000);
    EXPECT_EQ(output->position(), 992 + 40000);

    // The cursor goes more than a whole ring further between two passes: only the remainder counts.
    pulls.clear();
    moveCursorTo(992 + 40000 + 64);  // in truth 65536 + 64 bytes played
    EXPECT_EQ(pulls, (std::vector<uint32_t>{16}));
    EXPECT_EQ(output->position(), 992 + 40000 + 64);
}

TEST_F(SoundOutputTest, ALostRingIsRestoredAndALostLockSkipsItsSpan) {
    source = [](uint64_t) { return 0.25f; };
    start();
    output->lock();
    device.lostCursorReads = 2;
    output->unlock();
    moveCursorTo(320);
    EXPECT_EQ(pulls, (std::vector<uint32_t>{80}));
    EXPECT_EQ(refillCalls(), (Calls{"restore", "restore", "lock 0 320", "unlock 320 0"}));

    output->lock();
    device.lostLocks = 1;
    output->unlock();
    moveCursorTo(640);
    // The span from 320 to 640 is counted as written but neither pulled nor written.
    EXPECT_EQ(pulls, (std::vector<uint32_t>{80}));
    EXPECT_EQ(device.sample(320), 0);
    EXPECT_EQ(refillCalls().back(), "restore");
    output->lock();
    EXPECT_EQ(output->position(), -65536 + 640);
    output->unlock();
    moveCursorTo(704);
    EXPECT_EQ(pulls, (std::vector<uint32_t>{80, 16}));
    EXPECT_EQ(device.sample(640), 8192);
}

TEST_F(SoundOutputTest, AFailedLockStillAdvancesTheSongButWritesNothing) {
    source = [](uint64_t) { return 0.25f; };
    device.failing = "lock";
    start();
    moveCursorTo(320);
    EXPECT_EQ(pulls, (std::vector<uint32_t>{80}));
    EXPECT_EQ(refillCalls(), (Calls{"lock 0 320", "unlock 0 0"}));
    EXPECT_EQ(device.sample(0), 0);
}

TEST_F(SoundOutputTest, AFailedStartReleasesOnlyWhatWasCreated) {
    const Calls opened = {"create", "createRing", "setFormat", "lockEntire", "unlock 65536 0", "play"};
    struct Case {
        std::string failing;
        size_t callsMade;  // of `opened`, the failing one included
        Calls released;
    };
    const Case cases[] = {
        {"create", 1, {}},
        {"createRing", 2, {"release"}},
        {"lockEntire", 4, {"releaseRing", "release"}},
        {"unlock", 5, {"releaseRing", "release"}},
        {"play", 6, {"releaseRing", "release"}},
    };
    for (const auto& c : cases) {
        test::FakeSoundDevice failingDevice;
        failingDevice.failing = c.failing;
        SoundOutput& out = *output;
        EXPECT_FALSE(out.start(&failingDevice, render, this, nullptr)) << c.failing;
        Calls expected(opened.begin(), opened.begin() + c.callsMade);
        expected.insert(expected.end(), c.released.begin(), c.released.end());
        EXPECT_EQ(failingDevice.calls(), expected) << c.failing;
        out.stop();  // again: nothing more to release
        out.position();  // reads no cursor from a device that has none
        EXPECT_EQ(failingDevice.calls(), expected) << c.failing;
        EXPECT_EQ(failingDevice.cursorReads, 0u) << c.failing;
    }
    EXPECT_TRUE(pulls.empty());

    // A refused device format is not a failure.
    device.failing = "setFormat";
    start();
    output->stop();
    EXPECT_EQ(device.calls().back(), "release");
    EXPECT_EQ(device.calls().end()[-2], "releaseRing");
}

TEST_F(SoundOutputTest, StopWaitsForAPassThatOutlastsItsOneSecondWait) {
    std::atomic<bool> inCallback{false}, callbackDone{false};
    source = [&](uint64_t k) {
        if (k == 0) {
            inCallback = true;
            std::this_thread::sleep_for(1300ms);
            callbackDone = true;
        }
        return 0.0f;
    };
    start();
    output->lock();
    device.cursor = 32;
    output->unlock();
    output->wake();
    while (!inCallback) std::this_thread::sleep_for(1ms);
    output->stop();
    EXPECT_TRUE(callbackDone);
    EXPECT_EQ(device.calls().back(), "release");
}

}  // namespace
}  // namespace q3
