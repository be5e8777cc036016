#include "tools/q3/PlayCommand.h"

#include <memory>

#include "host/Console.h"
#include "host/RenderPlayer.h"
#include "output/AlsaDevice.h"
#include "output/SoundOutput.h"
#include "player/SongPlayer.h"
#include "tools/q3/SongFile.h"
#include "tools/q3/ToolError.h"

namespace q3 {

int playSong(const std::string& image, const std::string& bank, const std::function<void(const std::string&)>& warn) {
    const SongFile song = loadSongFile(image, 44100, bank);
    if (warn)
        for (const auto& w : song.warnings) warn(w);
    // Zero-initialised, so the sample-and-hold seeds run free as in q3player.
    auto player = std::make_unique<SongPlayer>();
    player->timeUnitsPerSecond = 1000;
    if (!player->open(song.bytes.data(), 44100)) throw ToolError(song.name + ": the player refused the image");
    auto device = std::make_unique<AlsaDevice>();
    auto output = std::make_unique<SoundOutput>();
    Console console;
    if (!output->start(device.get(), renderPlayer, player.get(), nullptr))
        throw ToolError("no usable sound device (ALSA \"default\")");
    output->lock();  // keeps the feeding thread's pulls from overlapping the player's set-up
    player->play(0);
    output->unlock();
    writeText(("playing " + song.name + "\n\npush ESC to quit\n").c_str());
    console.waitForEscape();
    output->stop();
    player->close();
    console.restore();
    return console.exitCode();
}

}  // namespace q3
