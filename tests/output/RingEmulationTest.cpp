// The ring emulation over a fake pushed stream whose playing the test moves: ring bytes reach the
// stream in play order, the cursor follows what has played, a lost stream restarts with a ring of
// silence at the write position, and one lost too often stops the cursor for good.
#include "output/RingEmulation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/SoundOutput.h"

namespace q3 {
namespace {

class FakePushBackend final : public PushBackend {
public:
    uint64_t bufferFrames = 4096;
    std::vector<uint32_t> stream;  // every frame written, as its 4 bytes
    uint64_t played = 0;           // frames of `stream` played so far
    bool lost = false;
    bool recoverFails = false;
    std::vector<std::string> calls;

    bool open() override { return log("open"); }
    uint64_t configure(const PcmFormat&, uint32_t frames) override {
        log("configure " + std::to_string(frames));
        return bufferFrames;
    }
    uint32_t write(const void* frames, uint32_t count) override {
        const uint64_t room = bufferFrames - (stream.size() - played);
        const uint32_t taken = uint32_t(std::min<uint64_t>(room, count));
        const auto* f = static_cast<const uint32_t*>(frames);
        stream.insert(stream.end(), f, f + taken);
        return taken;
    }
    DeviceStatus room(uint64_t& frames) override {
        if (lost) return DeviceStatus::Lost;
        frames = bufferFrames - (stream.size() - played);
        return DeviceStatus::Ok;
    }
    bool recover() override {
        log("recover");
        if (recoverFails) return false;
        lost = false;
        played = stream.size();  // the queue was drained
        return true;
    }
    bool start() override { return log("start"); }
    void drop() override { log("drop"); }
    void close() override { log("close"); }
    void favourFeedingThread() override { log("favour"); }

private:
    bool log(const std::string& call) {
        calls.push_back(call);
        return true;
    }
};

class RingEmulationTest : public ::testing::Test {
protected:
    FakePushBackend backend;
    std::unique_ptr<RingEmulation> ring = std::make_unique<RingEmulation>(backend);

    void open() {
        ASSERT_TRUE(ring->create(nullptr));
        ASSERT_TRUE(ring->createRing(kOutputFormat, kRingBytes));
    }
    // Writes frames [from, from + count) of the ring with their frame numbers plus `base`.
    void fill(uint32_t from, uint32_t count, uint32_t base) {
        RingRegions r{};
        ASSERT_EQ(ring->lock(from * 4, count * 4, false, r), DeviceStatus::Ok);
        auto* first = static_cast<uint32_t*>(r.first);
        for (uint32_t i = 0; i < r.firstBytes / 4; ++i) first[i] = base + from + i;
        auto* second = static_cast<uint32_t*>(r.second);
        for (uint32_t i = 0; i < r.secondBytes / 4; ++i) second[i] = base + from + r.firstBytes / 4 + i;
        ASSERT_TRUE(ring->unlock(r));
    }
    // Plays the stream up to `frames` (as far as it has been written each time), reading the cursor
    // between steps as the feeding thread would; returns the last cursor.
    uint32_t playTo(uint64_t frames) {
        uint32_t c = 0;
        do {
            backend.played = std::min<uint64_t>(frames, backend.stream.size());
            c = cursor();
        } while (backend.played < frames);
        return c;
    }
    uint32_t cursor() {
        uint32_t c = 0xFFFFFFFF;
        EXPECT_EQ(ring->playCursor(c), DeviceStatus::Ok);
        return c;
    }
};

TEST_F(RingEmulationTest, FramesReachTheStreamInPlayOrderAndTheCursorFollowsWhatPlayed) {
    open();
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"open", "configure 16384"}));
    fill(0, kRingFrames, 0);
    ASSERT_TRUE(ring->play());
    ASSERT_EQ(backend.stream.size(), 4096u);  // as much as the stream's buffer takes
    EXPECT_EQ(cursor(), 0u);

    backend.played = 1000;
    EXPECT_EQ(cursor(), 1000u * 4);  // the read also tops the stream up
    ASSERT_EQ(backend.stream.size(), 5096u);
    // The ring wraps: frames written after the cursor came round continue the stream in order.
    EXPECT_EQ(playTo(kRingFrames - 100), (kRingFrames - 100) * 4);
    fill(0, 2000, 100000);
    EXPECT_EQ(playTo(kRingFrames + 500), 500u * 4);
    fill(2000, 4000, 100000);
    playTo(kRingFrames + 6000);
    for (uint32_t i = 0; i < kRingFrames; ++i) ASSERT_EQ(backend.stream[i], i) << i;
    for (uint32_t i = 0; i < 6000; ++i) ASSERT_EQ(backend.stream[kRingFrames + i], 100000 + i) << i;
}

TEST_F(RingEmulationTest, ALostStreamRestartsWithARingOfSilenceAtTheWritePosition) {
    open();
    fill(0, kRingFrames, 1);
    ASSERT_TRUE(ring->play());
    backend.played = 3000;
    EXPECT_EQ(cursor(), 3000u * 4);
    backend.lost = true;
    uint32_t c = 77;
    EXPECT_EQ(ring->playCursor(c), DeviceStatus::Lost);
    EXPECT_EQ(c, 77u);
    ASSERT_TRUE(ring->restore());
    // Everything committed counts as played; a whole ring of silence follows, so the cursor is at
    // the write position (the ring's end, which is its start) and stays there until it plays.
    EXPECT_EQ(cursor(), 0u);
    backend.played += 256;
    EXPECT_EQ(cursor(), 256u * 4);
    EXPECT_EQ(backend.stream.back(), 0u);
    EXPECT_EQ(backend.calls.back(), "start");

    // Lost again after every recovery: after four in a row the cursor stands still for good.
    int restored = 0;
    for (int i = 0; i < 5; ++i) {
        backend.lost = true;
        EXPECT_EQ(ring->playCursor(c), DeviceStatus::Lost);
        restored += ring->restore();
    }
    EXPECT_EQ(restored, 4);
    EXPECT_EQ(ring->playCursor(c), DeviceStatus::Failed);
}

TEST_F(RingEmulationTest, RefusesWhatTheStreamCannotHoldAndReleasesInOrder) {
    PcmFormat eightBit = kOutputFormat;
    eightBit.bitsPerSample = 8;
    ASSERT_TRUE(ring->create(nullptr));
    EXPECT_FALSE(ring->createRing(eightBit, kRingBytes));
    EXPECT_FALSE(ring->createRing(kOutputFormat, kRingBytes * 2));
    EXPECT_FALSE(ring->createRing(kOutputFormat, 6));
    backend.bufferFrames = 0;  // a stream that cannot be set up
    EXPECT_FALSE(ring->createRing(kOutputFormat, kRingBytes));
    RingRegions r{};
    EXPECT_EQ(ring->lock(0, 0, true, r), DeviceStatus::Failed);
    EXPECT_EQ(r.first, nullptr);
    ring->releaseRing();
    ring->release();
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"open", "configure 16384", "drop", "close"}));
}

// The ring output of q3player, through the emulation: the feeding thread's refills reach the
// stream as 16-bit frames of the rendered song, in order.
TEST_F(RingEmulationTest, CarriesTheSoundOutputsRefills) {
    auto output = std::make_unique<SoundOutput>();
    struct Source {
        uint32_t next = 0;
    } source;
    auto render = [](void* p, StereoFrame* buffer, uint32_t frames) {
        auto& s = *static_cast<Source*>(p);
        for (uint32_t i = 0; i < frames; ++i, ++s.next) buffer[i] = {float(s.next % 1000) / 32768.0f, -1.0f / 32768};
    };
    backend.bufferFrames = 1 << 20;  // takes everything at once
    output->attach(ring.get(), nullptr);
    ASSERT_TRUE(output->start(render, &source));
    output->lock();
    backend.played = 4096;  // the ring's silent start plays ...
    output->unlock();
    while (true) {  // ... until the feeding thread has refilled it
        output->lock();
        const bool refilled = source.next >= 4096;
        output->unlock();
        if (refilled) break;
        output->wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    output->stop();
    ASSERT_GE(backend.stream.size(), kRingFrames + 4096);
    for (uint32_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(backend.stream[i], 0u) << i;
        const uint32_t frame = backend.stream[kRingFrames + i];
        ASSERT_EQ(int16_t(frame & 0xFFFF), int16_t(i % 1000)) << i;
        ASSERT_EQ(int16_t(frame >> 16), -1) << i;
    }
}

}  // namespace
}  // namespace q3
