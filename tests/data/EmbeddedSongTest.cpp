#include "data/EmbeddedSong.h"

#include <gtest/gtest.h>

#include "player/SongImageValidator.h"

namespace q3 {
namespace {

// The song the programs carry must pass every check a song file passes: its program numbers
// stay inside its patch map, its streams fit, its texts are terminated.
TEST(EmbeddedSong, PassesTheValidator) {
    for (int32_t rate : {44100, 48000, 96000}) {
        const auto check = validateSongImage(kEmbeddedSong, kEmbeddedSongSize, rate);
        EXPECT_TRUE(check.ok) << rate << ": " << check.describe();
    }
}

}  // namespace
}  // namespace q3
