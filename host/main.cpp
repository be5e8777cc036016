// q3player: prints its banner, plays the embedded song through the sound card until Escape (or
// SIGINT or SIGTERM), then stops the output, closes the player and exits with code 0.
#include "data/PackedSong.h"
#include "host/Banner.h"
#include "host/Console.h"
#include "host/RenderPlayer.h"
#include "output/AlsaDevice.h"
#include "output/SoundOutput.h"
#include "player/SongPlayer.h"

namespace {

// Large records (the player holds the synthesizer's state block) in zero-initialised static
// storage, none on the heap.
q3::SongPlayer player;
q3::SoundOutput output;
q3::AlsaDevice device;

}  // namespace

int main() {
    q3::Console console;
    for (const char* line : q3::kBanner) q3::writeText(line);

    player.timeUnitsPerSecond = 1000;  // play() takes milliseconds
    player.active = 0;
    player.open(q3::unpackSong(), 44100);
    // Without a sound device the program still waits for Escape, silently.
    output.start(&device, q3::renderPlayer, &player, nullptr);
    // The feeding thread already pulls (silence, until play has set the player up); the lock keeps
    // its pulls from overlapping the set-up.
    output.lock();
    player.play(0);
    output.unlock();
    q3::writeText(q3::kPrompt);

    console.waitForEscape();

    output.stop();  // no pull can reach the player after this
    player.close();
    console.restore();
    return 0;
}
