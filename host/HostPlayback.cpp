#include "host/HostPlayback.h"

#include "host/RenderPlayer.h"

namespace q3 {

bool playUntilDone(AudioOutput& output, SongPlayer& player, int32_t startMs, bool needSound, WaitRoutine wait,
                   void* context) {
    const bool started = output.start(renderPlayer, &player);
    if (!started && needSound) return false;
    // The output already pulls (silence, until play has set the player up); the lock keeps its pulls
    // from overlapping the set-up.
    output.lock();
    player.play(startMs);
    output.unlock();
    wait(context);
    output.stop();  // no pull can reach the player after this
    player.close();
    return started;
}

}  // namespace q3
