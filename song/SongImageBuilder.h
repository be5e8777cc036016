#pragma once
// Builds a song image from structured song data: byte planes, delta-coded times and values,
// the patch map, the globals block and the speech block.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "song/SongData.h"

namespace q3 {

// Raised for song data that no valid image can hold; the message names the list and event.
struct SongBuildError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The tick of the song's last event (tempo list included): the header's length unless the
// song gives its own.
uint32_t lastEventTick(const SongData& song);

// Events of each list may come in any order; they are sorted by tick (stably) first.
std::vector<uint8_t> buildSongImage(const SongData& song);

}  // namespace q3
