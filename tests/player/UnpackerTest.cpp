#include "player/Unpacker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "data/EmbeddedSong.h"
#include "data/PackedSong.h"
#include "song/Packer.h"

namespace q3 {
namespace {

std::vector<uint8_t> roundTrip(const std::vector<uint8_t>& data, size_t* packedSize = nullptr) {
    const std::vector<uint8_t> packed = pack(data.data(), data.size());
    if (packedSize) *packedSize = packed.size();
    // Guard bytes after the output catch a write past its end.
    std::vector<uint8_t> out(data.size() + 16, 0xA5);
    unpack(packed.data(), packed.size(), out.data(), data.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + long(data.size()), out.end()), std::vector<uint8_t>(16, 0xA5));
    out.resize(data.size());
    return out;
}

// Every song image the project has: the one the programs carry and the fuzzing seeds.
TEST(Unpacker, RestoresEverySongImage) {
    const std::vector<uint8_t> song(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
    size_t packedSize = 0;
    EXPECT_EQ(roundTrip(song, &packedSize), song);
    EXPECT_LT(packedSize, song.size() / 8);
    int images = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(Q3_SOURCE_DIR) + "/fuzz/corpus/image")) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(roundTrip(image), image) << entry.path();
        ++images;
    }
    EXPECT_GT(images, 0);
}

// The players' packed copy unpacks to the very image the tools carry.
TEST(Unpacker, PackedSongIsTheEmbeddedSong) {
    ASSERT_EQ(kSongImageSize, kEmbeddedSongSize);
    const uint8_t* image = unpackSong();
    EXPECT_EQ(std::vector<uint8_t>(image, image + kSongImageSize),
              std::vector<uint8_t>(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize));
}

// Data with nothing to model (random bytes grow by a few percent), nothing at all, one
// byte, and long runs that the model predicts ever more surely.
TEST(Unpacker, RestoresRandomAndExtremeData) {
    std::mt19937 random(21);
    for (size_t size : {size_t(0), size_t(1), size_t(5), size_t(4096), size_t(20000)}) {
        std::vector<uint8_t> data(size);
        for (uint8_t& b : data) b = uint8_t(random());
        size_t packedSize = 0;
        EXPECT_EQ(roundTrip(data, &packedSize), data) << size;
        EXPECT_LE(packedSize, size + size / 20 + 4) << size;
    }
    for (uint8_t fill : {uint8_t(0), uint8_t(255)}) {
        const std::vector<uint8_t> run(100000, fill);
        size_t packedSize = 0;
        EXPECT_EQ(roundTrip(run, &packedSize), run);
        EXPECT_LT(packedSize, 200u);
    }
}

// A packed stream cut short still gives exactly the bytes asked for, whatever they are.
TEST(Unpacker, StopsAtTheRequestedSizeOnTruncatedInput) {
    const std::vector<uint8_t> song(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
    const std::vector<uint8_t> packed = pack(song.data(), song.size());
    std::vector<uint8_t> out(song.size() + 16, 0xA5);
    unpack(packed.data(), packed.size() / 2, out.data(), song.size());
    EXPECT_EQ(std::vector<uint8_t>(out.end() - 16, out.end()), std::vector<uint8_t>(16, 0xA5));
    EXPECT_TRUE(std::equal(song.begin(), song.begin() + 1000, out.begin()));
}

}  // namespace
}  // namespace q3
