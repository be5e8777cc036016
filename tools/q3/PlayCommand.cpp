#include "tools/q3/PlayCommand.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "host/Console.h"
#include "host/HostPlayback.h"
#include "player/SongPlayer.h"
#include "output/JackBackend.h"
#include "loader/FileWatcher.h"
#include "loader/SongFile.h"
#include "tools/q3/SoundDeviceChoice.h"
#include "loader/ToolError.h"
#include "song/SourceError.h"

namespace q3 {

void scanPlayKeys(const uint8_t* bytes, size_t count, const std::function<void(PlayKey)>& key) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] == ' ') {
            key(PlayKey::Space);
        } else if (bytes[i] == 0x1B) {
            if (i + 1 == count || bytes[i + 1] == 0x1B) {
                key(PlayKey::Escape);
            } else if (bytes[i + 1] == '[' || bytes[i + 1] == 'O') {
                size_t end = i + 2;  // parameters, then the final byte
                while (end < count && bytes[end] >= 0x20 && bytes[end] < 0x40) ++end;
                if (end < count && bytes[end] == 'C') key(PlayKey::Right);
                if (end < count && bytes[end] == 'D') key(PlayKey::Left);
                i = end;
            } else {
                ++i;  // Alt with a key
            }
        }
    }
}

namespace {

constexpr int32_t kSeekMs = 5000;

std::string clockText(int64_t ms) {
    char text[32];
    const double s = double(ms) / 1000.0;
    std::snprintf(text, sizeof text, "%d:%04.1f", int(s) / 60, s - 60.0 * (int(s) / 60));
    return text;
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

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
    int32_t lengthMs = 0;            // to the last event
    bool paused = false;
    int32_t pausedAtMs = 0;

    int32_t positionMs() const {
        if (paused) return pausedAtMs;
        const int64_t frames = songFramesAtStart + chosen.framesPlayed();
        return int32_t(frames * 1000 / chosen.rate);
    }

    // Under the output's lock: the player restarts at `ms` and the position follows.
    void seekLocked(int32_t ms) {
        player.active = 1;  // play() seeks only an active player
        player.play(ms);
        songFramesAtStart = int64_t(ms) * chosen.rate / 1000 - chosen.framesPlayed();
        if (paused) {
            pausedAtMs = ms;
            player.active = 0;
        }
    }

    // Pausing leaves the player where it is and lets the output pull silence from it.
    void togglePause() {
        chosen.output->lock();
        if (!paused) {
            pausedAtMs = positionMs();
            paused = true;
            player.active = 0;
        } else {
            player.active = 1;
            paused = false;
            songFramesAtStart = int64_t(pausedAtMs) * chosen.rate / 1000 - chosen.framesPlayed();
        }
        chosen.output->unlock();
    }

    // Keys, the loop, and the live line, until Escape, a signal or a lost JACK server.
    void interact() {
        const bool display = isatty(STDOUT_FILENO);
        const int32_t loopTo = options.loopToMs.value_or(lengthMs);
        auto shown = std::chrono::steady_clock::now();
        double cpuBefore = processCpuSeconds();
        for (bool quit = false; !quit && !Console::stopRequested() && !(chosen.jack && chosen.jack->lost());) {
            uint8_t bytes[64];
            const size_t n = console.readAvailable(bytes, sizeof bytes);
            scanPlayKeys(bytes, n, [&](PlayKey key) {
                if (key == PlayKey::Escape) quit = true;
                if (key == PlayKey::Space) togglePause();
                if (key == PlayKey::Left || key == PlayKey::Right) {
                    chosen.output->lock();
                    const int32_t now = positionMs();
                    int32_t to = key == PlayKey::Left ? std::max(now - kSeekMs, 0) : std::min(now + kSeekMs, lengthMs);
                    if (options.loop) to = std::clamp(to, options.loopFromMs, loopTo);
                    seekLocked(to);
                    chosen.output->unlock();
                }
            });
            if (options.loop && !paused && positionMs() >= loopTo) {
                chosen.output->lock();
                seekLocked(options.loopFromMs);
                chosen.output->unlock();
            }
            const auto now = std::chrono::steady_clock::now();
            const double wall = std::chrono::duration<double>(now - shown).count();
            if (display && wall >= 0.1) {
                shown = now;
                const double cpu = processCpuSeconds();
                const double load = (cpu - cpuBefore) / wall * 100.0;
                cpuBefore = cpu;
                float left = 0, right = 0;
                chosen.output->lock();  // the meter belongs to the thread that renders
                player.synth.readMasterMeter(&left, &right);
                chosen.output->unlock();
                const float peak = std::max(left, right);
                const double db = peak > 0 ? std::max(20.0 * std::log10(double(peak)), -99.0) : -99.0;
                const int bars = std::clamp(static_cast<int>((db + 48.0) / 3.0), 0, 16);
                char line[160];
                std::snprintf(line, sizeof line, "\r%s / %s  [%.*s%*s] %5.1f dBFS  CPU %3.0f%%%s\033[K",
                              clockText(positionMs()).c_str(), clockText(lengthMs).c_str(), bars, "################",
                              16 - bars, "", db, load, paused ? "  paused" : "");
                writeText(line);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (display) writeText("\n");
    }

    void wait() {
        const bool keys = isatty(STDIN_FILENO);
        writeText(("playing " + name + "\n\npush ESC to quit" + (keys ? ", Space to pause, Left/Right to seek 5 s" : "") + "\n").c_str());
        std::thread watching;
        if (options.watch) watching = std::thread([this] {
            try {
                watchLoop();
            } catch (const ToolError& e) {
                if (warn) warn(e.what());
            }
        });
        // A JACK server that goes away ends the playing too.
        interact();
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
                image.swap(song.bytes);  // the old bytes go once the player no longer reads them
                lengthMs = int32_t(song.check.lastEventFrame * 1000 / uint64_t(chosen.rate));
                seekLocked(at);
            }
            chosen.output->unlock();
            writeText(("reloaded " + song.name + " at " + std::to_string(at / 1000) + "." +
                       std::to_string(at / 100 % 10) + " s\n").c_str());
        }
    }
};

}  // namespace

int playSong(const PlayOptions& options, const std::function<void(const std::string&)>& warn) {
    ChosenOutput chosen = chooseSoundDevice(options.device);
    SongFile song = loadSongFile(options.image, chosen.rate, options.bank);
    if (warn)
        for (const auto& w : song.warnings) warn(w);
    if (options.watch && song.inputs.empty()) throw ToolError("--watch: the embedded song has no files to watch");
    // Zero-initialised, so the sample-and-hold seeds run free as in q3player.
    auto player = std::make_unique<SongPlayer>();
    player->timeUnitsPerSecond = 1000;
    if (!player->open(song.bytes.data(), chosen.rate)) throw ToolError(song.name + ": the player refused the image");
    const int32_t lengthMs = int32_t(song.check.lastEventFrame * 1000 / uint64_t(chosen.rate));
    if (options.startMs > lengthMs)
        throw UsageError("--start " + clockText(options.startMs) + ": the song lasts " + clockText(lengthMs));
    PlayOptions playing = options;
    if (playing.loop) {
        // A stretch that runs past the song ends with it, as a loop over the whole song would.
        if (playing.loopToMs && *playing.loopToMs > lengthMs && playing.loopFromMs < lengthMs) {
            if (warn) warn("--loop: the song ends at " + clockText(lengthMs) + ", before " + clockText(*playing.loopToMs) +
                           "; the loop ends there");
            playing.loopToMs = lengthMs;
        }
        if (playing.loopToMs.value_or(lengthMs) <= playing.loopFromMs || playing.loopFromMs >= lengthMs)
            throw UsageError("--loop: the stretch must start before it ends, inside the song's " + clockText(lengthMs));
    }
    PlaySession session{{}, playing, warn, chosen, *player, song.name, std::move(song.bytes), song.inputs};
    session.lengthMs = lengthMs;
    // A loop that begins later than the start begins the playing too.
    const int32_t startMs = playing.loop ? std::max(playing.startMs, playing.loopFromMs) : playing.startMs;
    session.songFramesAtStart = int64_t(startMs) * chosen.rate / 1000;
    const bool played = playUntilDone(*chosen.output, *player, startMs, true,
                                      [](void* s) { static_cast<PlaySession*>(s)->wait(); }, &session);
    if (!played) throw ToolError("no usable sound device (" + chosen.name + ")");
    session.console.restore();
    return session.console.exitCode();
}

}  // namespace q3
