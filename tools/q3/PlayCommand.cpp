#include "tools/q3/PlayCommand.h"

#include <atomic>
#include <memory>
#include <thread>

#include "host/Console.h"
#include "host/HostPlayback.h"
#include "player/SongPlayer.h"
#include "output/JackBackend.h"
#include "tools/q3/FileWatcher.h"
#include "tools/q3/SongFile.h"
#include "tools/q3/SoundDeviceChoice.h"
#include "tools/q3/ToolError.h"
#include "tools/song/SourceError.h"

namespace q3 {

namespace {

// What the wait of `q3 play` needs: the console, and with --watch a thread that recompiles the
// song on every save and restarts it, under the output's lock, where it stands.
struct PlaySession {
    Console console;
    const PlayOptions& options;
    const std::function<void(const std::string&)>& warn;
    ChosenOutput& chosen;
    SongPlayer& player;
    std::string name;
    std::vector<uint8_t> image;  // the bytes the player reads
    std::vector<std::string> inputs;
    int64_t songFramesAtStart = 0;   // song position, in frames, where the output's frame 0 lies
    std::atomic<bool> ended{false};

    int32_t positionMs() const {
        const int64_t frames = songFramesAtStart + chosen.framesPlayed();
        return int32_t(frames * 1000 / chosen.rate);
    }

    void wait() {
        writeText(("playing " + name + "\n\npush ESC to quit\n").c_str());
        std::thread watching;
        if (options.watch) watching = std::thread([this] {
            try {
                watchLoop();
            } catch (const ToolError& e) {
                if (warn) warn(e.what());
            }
        });
        // A JACK server that goes away ends the playing too.
        console.waitForEscape([](void* c) {
            const ChosenOutput& o = *static_cast<ChosenOutput*>(c);
            return o.jack && o.jack->lost();
        }, &chosen);
        ended = true;
        if (watching.joinable()) watching.join();
    }

    void watchLoop() {
        FileWatcher watcher;
        watcher.watch(inputs);
        while (!ended.load()) {
            if (!watcher.waitForSave(100)) continue;
            SongFile song;
            try {
                song = loadSongFile(options.image, chosen.rate, options.bank);
            } catch (const ToolError& e) {
                if (warn) warn(e.what());
                continue;
            } catch (const SourceError& e) {
                if (warn) warn(e.what());
                continue;
            }
            if (warn)
                for (const auto& w : song.warnings) warn(w);
            watcher.watch(song.inputs);
            chosen.output->lock();
            const int32_t at = positionMs();
            if (player.open(song.bytes.data(), chosen.rate)) {
                player.play(at);
                image.swap(song.bytes);  // the old bytes go once the player no longer reads them
                songFramesAtStart = int64_t(at) * chosen.rate / 1000 - chosen.framesPlayed();
            }
            chosen.output->unlock();
            writeText(("reloaded " + song.name + " at " + std::to_string(at / 1000) + "." +
                       std::to_string(at / 100 % 10) + " s\n").c_str());
        }
    }
};

}  // namespace

void playSong(const PlayOptions& options, const std::function<void(const std::string&)>& warn) {
    ChosenOutput chosen = chooseSoundDevice(options.device);
    SongFile song = loadSongFile(options.image, chosen.rate, options.bank);
    if (warn)
        for (const auto& w : song.warnings) warn(w);
    if (options.watch && song.inputs.empty()) throw ToolError("--watch: the embedded song has no files to watch");
    // Zero-initialised, so the sample-and-hold seeds run free as in q3player.
    auto player = std::make_unique<SongPlayer>();
    player->timeUnitsPerSecond = 1000;
    if (!player->open(song.bytes.data(), chosen.rate)) throw ToolError(song.name + ": the player refused the image");
    PlaySession session{{}, options, warn, chosen, *player, song.name, std::move(song.bytes), song.inputs};
    const bool played = playUntilDone(*chosen.output, *player, 0, true,
                                      [](void* s) { static_cast<PlaySession*>(s)->wait(); }, &session);
    if (!played) throw ToolError("no usable sound device (" + chosen.name + ")");
    session.console.restore();
}

}  // namespace q3
