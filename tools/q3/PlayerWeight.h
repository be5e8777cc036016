#pragma once
// What an i686 q3player.exe built for a song would weigh: an estimate from the bytes measured on
// the player built for a song that reaches everything, less what the song leaves out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/SongFeatures.h"

namespace q3 {

struct PlayerWeight {
    size_t packedSong = 0;        // the image packed as the player carries it
    size_t bytes = 0;             // the estimate for the i686 q3player.exe
    std::vector<std::string> leftOut;  // the modes and effects the song's player leaves out
};

PlayerWeight estimatePlayerWeight(const SongFeatures& features, const uint8_t* image, size_t size);

// How the estimate is made, in one line.
extern const char* const kPlayerWeightMethod;

}  // namespace q3
