#pragma once
// The one way the hosts play a song: start the output, set the player up under the output's lock,
// play, wait for the listener, stop the output and close the player.
#include <cstdint>

#include "output/AudioOutput.h"
#include "player/SongPlayer.h"

namespace q3 {

// What the host does while the song plays; returns when the listener asks to end.
using WaitRoutine = void (*)(void* context);

// `player` is open at the output's rate. The output pulls from it (silence until play() has set it
// up, which happens under the output's lock, from `startMs` on); then `wait` runs; then the output
// stops, so that no pull reaches the player any more, and the player is closed.
// An output that does not start: with `needSound`, returns false at once and touches nothing; else
// the song "plays" silently until the wait ends. Returns whether the output started.
bool playUntilDone(AudioOutput& output, SongPlayer& player, int32_t startMs, bool needSound, WaitRoutine wait,
                   void* context);

}  // namespace q3
