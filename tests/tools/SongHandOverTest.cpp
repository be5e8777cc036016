// The hand-over of q3 play --watch: a reloaded song takes over the output at one exact song frame,
// and from there the output is the new song's render from that position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "data/EmbeddedSong.h"
#include "song/SongCompiler.h"
#include "tools/q3/SongHandOver.h"

namespace q3 {
namespace {

constexpr int32_t kRate = 44100;

struct OpenSong {
    std::vector<uint8_t> bytes;
    std::unique_ptr<SongPlayer> player = std::make_unique<SongPlayer>();

    OpenSong(std::vector<uint8_t> image, int32_t startMs) : bytes(std::move(image)) {
        player->init();
        EXPECT_TRUE(player->open(bytes.data(), kRate));
        player->active = 1;
        player->play(startMs);
    }
};

std::vector<uint8_t> embedded() { return {kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize}; }
std::vector<uint8_t> demo() { return compileSong(std::string(Q3_SOURCE_DIR) + "/data/demo/demo.json").image; }

std::vector<StereoFrame> renderAll(SongPlayer& p, uint32_t frames) {
    std::vector<StereoFrame> out(frames);
    p.render(out.data(), frames, false);
    return out;
}

bool same(const StereoFrame* a, const StereoFrame* b, size_t frames) {
    return std::memcmp(a, b, frames * sizeof(StereoFrame)) == 0;
}

// Pulls of uneven sizes, as an output makes them, through the hand-over.
std::vector<StereoFrame> pull(SongHandOver& h, uint32_t frames, const std::function<void(uint32_t done)>& between) {
    std::vector<StereoFrame> out(frames);
    const uint32_t sizes[] = {928, 1024, 333, 4096, 1};
    for (uint32_t done = 0, i = 0; done < frames; ++i) {
        between(done);
        const uint32_t n = std::min(sizes[i % 5], frames - done);
        h.render(out.data() + done, n);
        done += n;
    }
    return out;
}

TEST(SongHandOver, TheNewSongTakesOverAtItsFrameAsItsRenderFromThereGoes) {
    constexpr int32_t kHandOverMs = 1500;
    constexpr int64_t kFrame = int64_t(kHandOverMs) * kRate / 1000;
    constexpr uint32_t kFrames = 3 * kRate;
    OpenSong oldRef(embedded(), 0), newRef(demo(), kHandOverMs);
    const auto oldOut = renderAll(*oldRef.player, uint32_t(kFrame));
    const auto newOut = renderAll(*newRef.player, kFrames - uint32_t(kFrame));

    OpenSong playing(embedded(), 0), next(demo(), kHandOverMs), late(demo(), 500);
    SongHandOver h;
    h.reset(playing.player.get(), 0);
    bool offered = false, lateOffered = false;
    const auto out = pull(h, kFrames, [&](uint32_t done) {
        if (!offered && done > kRate) {  // at 1 s, for 1.5 s: prepared ahead, taken at its frame
            // An offer for a frame the song has passed is given back untouched.
            if (!lateOffered) {
                ASSERT_TRUE(h.offer(late.player.get(), 500 * kRate / 1000));
                lateOffered = true;
                return;
            }
            ASSERT_EQ(h.retired(), late.player.get());
            ASSERT_TRUE(h.offer(next.player.get(), kFrame));
            EXPECT_FALSE(h.offer(late.player.get(), kFrame));  // one offer waits at a time
            offered = true;
        }
    });
    ASSERT_TRUE(offered);
    EXPECT_EQ(h.current(), next.player.get());
    EXPECT_EQ(h.retired(), playing.player.get());
    EXPECT_EQ(h.songFrame(), int64_t(kFrames));
    EXPECT_TRUE(same(out.data(), oldOut.data(), size_t(kFrame)));
    EXPECT_TRUE(same(out.data() + kFrame, newOut.data(), newOut.size()));
}

// A seek under the output's lock drops a waiting offer, which the other thread gets back.
TEST(SongHandOver, AResetDropsTheWaitingOffer) {
    OpenSong playing(embedded(), 0), next(demo(), 2000);
    SongHandOver h;
    h.reset(playing.player.get(), 0);
    ASSERT_TRUE(h.offer(next.player.get(), 2 * kRate));
    playing.player->play(1000);
    h.reset(playing.player.get(), kRate);
    EXPECT_FALSE(h.offerWaiting());
    EXPECT_EQ(h.retired(), next.player.get());
    std::vector<StereoFrame> out(3 * kRate);
    h.render(out.data(), uint32_t(out.size()));
    EXPECT_EQ(h.current(), playing.player.get());
    EXPECT_EQ(h.songFrame(), 4 * kRate);
}

}  // namespace
}  // namespace q3
