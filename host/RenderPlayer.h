#pragma once
// The render callback that feeds the sound output from a song player.
#include <cstdint>

#include "base/StereoFrame.h"

namespace q3 {

// `player` is the SongPlayer; renders `frames` frames into `buffer`, replacing what is there.
void renderPlayer(void* player, StereoFrame* buffer, uint32_t frames);

}  // namespace q3
