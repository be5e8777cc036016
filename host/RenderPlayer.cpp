/*
 * Forwards the output's untyped render callback to the SongPlayer passed as its context.
 */
#include "host/RenderPlayer.h"

#include "player/SongPlayer.h"

namespace q3 {

void renderPlayer(void* player, StereoFrame* buffer, uint32_t frames) {
    static_cast<SongPlayer*>(player)->render(buffer, frames, false);
}

}  // namespace q3
