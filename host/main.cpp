// q3player: prints its banner, plays the embedded song through the sound card until Escape (or
// SIGINT or SIGTERM), then stops the output, closes the player and exits with code 0 (128 + signal
// after SIGHUP or SIGQUIT).
#include <cstdlib>
#include <new>

#include "base/RateConstants.h"
#include "data/PackedSong.h"
#include "host/Banner.h"
#include "host/Console.h"
#include "host/HostPlayback.h"
#include "output/AlsaBackend.h"
#include "output/RingEmulation.h"
#include "output/SoundOutput.h"
#include "player/SongPlayer.h"

namespace {

// Large records (the player holds the synthesizer's state block) in zero-initialised static
// storage, none on the heap.
q3::SongPlayer player;
q3::SoundOutput output;
q3::AlsaBackend backend;
q3::RingEmulation device(backend);

}  // namespace

// Nothing in the player is made with new, but the device interfaces' virtual destructors still name
// the sized delete; this one keeps the C++ runtime library out of the program.
void operator delete(void* object) noexcept { std::free(object); }
void operator delete(void* object, std::size_t) noexcept { std::free(object); }

int main() {
    q3::Console console;
    for (const char* line : q3::kBanner) q3::writeText(line);
    q3::writeText(q3::kSongBanner);

    player.init();  // play() takes milliseconds
    player.open(q3::unpackSong(), q3::kBaseRate);
    // Without a sound device the program still waits for Escape, silently.
    output.attach(&device, nullptr);
    q3::playUntilDone(output, player, 0, false, [](void* c) {
        q3::writeText(q3::kPrompt);
        static_cast<q3::Console*>(c)->waitForEscape();
    }, &console);
    console.restore();
    return console.exitCode();
}
