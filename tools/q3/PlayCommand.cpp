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
#include "player/SongPlayer.h"
#include "output/JackBackend.h"
#include "loader/FileWatcher.h"
#include "loader/SongFile.h"
#include "tools/q3/PlayTimeline.h"
#include "tools/q3/SongHandOver.h"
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

// A compiled song and the player that reads it in place.
struct LoadedSong {
    std::vector<uint8_t> bytes;
    std::unique_ptr<SongPlayer> player = std::make_unique<SongPlayer>();  // zeroed, as q3player's
};

// How far ahead of the playing a reloaded song is set up to take over, and how often that may
// come too late (on a very busy machine) before the reload gives up.
constexpr int32_t kHandOverAheadMs = 200;
constexpr int kHandOverTries = 5;

// What the wait of `q3 play` needs: the console, the timeline, the hand-over, and with --watch a
// thread that recompiles the song on every save and hands the new song over where it stands.
struct PlaySession {
    Console console;
    const PlayOptions& options;
    const std::function<void(const std::string&)>& warn;
    ChosenOutput& chosen;
    std::unique_ptr<LoadedSong> song;  // the one playing, or about to be let go (the watch thread's)
    std::string name;
    std::vector<std::string> inputs;
    PlayTimeline timeline;
    SongHandOver handOver;
    std::atomic<bool> ended{false};

    int32_t positionMs() const { return timeline.positionMs(chosen.framesPlayed()); }

    // Under the output's lock: the player restarts at `ms` and the position follows.
    void seekLocked(int32_t ms) {
        SongPlayer& player = *handOver.current();
        player.active = 1;  // play() seeks only an active player
        player.play(ms);
        handOver.reset(&player, int64_t(ms) * chosen.rate / 1000);
        timeline.seek(ms, chosen.framesPlayed());
        if (timeline.paused()) player.active = 0;
    }

    // Pausing leaves the player where it is and lets the output pull silence from it.
    void togglePause() {
        chosen.output->lock();
        const bool pausing = !timeline.paused();
        timeline.setPaused(pausing, chosen.framesPlayed());
        handOver.current()->active = pausing ? 0 : 1;
        chosen.output->unlock();
    }

    // Keys, the loop, and the live line, until Escape, a signal, a lost JACK server or (without
    // --loop) the end of the song's tail.
    void interact() {
        const bool display = isatty(STDOUT_FILENO);
        auto shown = std::chrono::steady_clock::now();
        double cpuBefore = processCpuSeconds();
        for (bool quit = false; !quit && !Console::stopRequested() && !(chosen.jack && chosen.jack->lost());) {
            const int32_t lengthMs = timeline.lengthMs();
            const int32_t loopTo = options.loopToMs.value_or(lengthMs);
            uint8_t bytes[64];
            const size_t n = console.readAvailable(bytes, sizeof bytes);
            scanPlayKeys(bytes, n, [&](PlayKey key) {
                if (key == PlayKey::Escape) quit = true;
                if (key == PlayKey::Space) togglePause();
                if (key == PlayKey::Left || key == PlayKey::Right) {
                    chosen.output->lock();
                    const int32_t now = std::min(positionMs(), lengthMs);  // in the tail: from the end
                    int32_t to = key == PlayKey::Left ? std::max(now - kSeekMs, 0) : std::min(now + kSeekMs, lengthMs);
                    if (options.loop) to = std::clamp(to, options.loopFromMs, loopTo);
                    seekLocked(to);
                    chosen.output->unlock();
                }
            });
            if (options.loop && !timeline.paused() && positionMs() >= loopTo) {
                chosen.output->lock();
                seekLocked(options.loopFromMs);
                chosen.output->unlock();
            }
            if (!options.loop && timeline.finished(chosen.framesPlayed())) quit = true;
            const auto now = std::chrono::steady_clock::now();
            const double wall = std::chrono::duration<double>(now - shown).count();
            if (display && wall >= 0.1) {
                shown = now;
                const double cpu = processCpuSeconds();
                const double load = (cpu - cpuBefore) / wall * 100.0;
                cpuBefore = cpu;
                float left = 0, right = 0;
                chosen.output->lock();  // the meter belongs to the thread that renders
                handOver.current()->synth.readMasterMeter(&left, &right);
                chosen.output->unlock();
                const float peak = std::max(left, right);
                const double db = peak > 0 ? std::max(20.0 * std::log10(double(peak)), -99.0) : -99.0;
                const int bars = std::clamp(static_cast<int>((db + 48.0) / 3.0), 0, 16);
                char line[160];
                std::snprintf(line, sizeof line, "\r%s / %s  [%.*s%*s] %5.1f dBFS  CPU %3.0f%%%s\033[K",
                              clockText(timeline.clockMs(chosen.framesPlayed())).c_str(), clockText(lengthMs).c_str(), bars,
                              "################", 16 - bars, "", db, load, timeline.paused() ? "  paused" : "");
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
            SongFile saved;
            try {
                saved = loadSongFile(options.image, chosen.rate, options.bank);
            } catch (const ToolError& e) {
                if (warn) warn(e.what());
                continue;
            } catch (const SourceError& e) {
                if (warn) warn(e.what());
                continue;
            }
            if (warn)
                for (const auto& w : saved.warnings) warn(w);
            watcher.watch(saved.inputs);
            if (saved.bytes == song->bytes) {
                writeText(("unchanged: " + saved.name + "\n").c_str());
                continue;
            }
            auto next = std::make_unique<LoadedSong>();
            next->bytes = std::move(saved.bytes);
            next->player->init();
            if (!next->player->open(next->bytes.data(), chosen.rate)) {
                if (warn) warn(saved.name + ": the player refused the image");
                continue;
            }
            const int32_t at = handOverSong(next, saved.check.lastEventFrame);
            if (at < 0) {
                if (warn) warn(saved.name + ": the song could not be handed over; it plays on unchanged");
                continue;
            }
            char when[32];  // the hand-over's song time, to the millisecond a render --start takes
            std::snprintf(when, sizeof when, " at %d.%03d s\n", at / 1000, at % 1000);
            writeText(("reloaded " + saved.name + when).c_str());
        }
    }

    // Sets `next` up a little ahead of where the song stands and offers it; once the audio thread
    // has taken it, it becomes the song and the old one goes. Returns the song time of the
    // hand-over, or -1 when it came too late each time (the machine too busy) or the program ended.
    int32_t handOverSong(std::unique_ptr<LoadedSong>& next, uint64_t lastEventFrame) {
        SongPlayer* const offered = next->player.get();
        for (int tries = 0; tries < kHandOverTries; ++tries) {
            // At a whole millisecond, where a render --start from there begins.
            const int64_t now = handOver.songFrame();
            const int32_t atMs = int32_t(now * 1000 / chosen.rate) + kHandOverAheadMs * (1 << tries);
            offered->active = 1;
            offered->play(atMs);
            if (!handOver.offer(offered, int64_t(atMs) * chosen.rate / 1000)) return -1;
            SongPlayer* gone = nullptr;
            while (!(gone = handOver.retired())) {
                if (ended.load()) {
                    // The output still pulls until the wait is over: take the offer back under its
                    // lock, unless the audio thread took it first (then the old song is let go).
                    chosen.output->lock();
                    handOver.reset(handOver.current(), handOver.songFrame());
                    chosen.output->unlock();
                    gone = handOver.retired();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (gone == offered) {
                if (ended.load()) return -1;
                continue;  // too late, or a seek came first: once more, further ahead
            }
            chosen.output->lock();
            timeline.setLastEventFrame(lastEventFrame);
            chosen.output->unlock();
            song->player->close();
            song = std::move(next);
            return atMs;
        }
        return -1;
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
    player->init();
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
    // A loop that begins later than the start begins the playing too.
    const int32_t startMs = playing.loop ? std::max(playing.startMs, playing.loopFromMs) : playing.startMs;
    auto loaded = std::make_unique<LoadedSong>();
    loaded->bytes = std::move(song.bytes);
    loaded->player = std::move(player);
    PlaySession session{{}, playing, warn, chosen, std::move(loaded), song.name, song.inputs,
                        PlayTimeline(chosen.rate, song.check.lastEventFrame, startMs), {}};
    SongPlayer& first = *session.song->player;
    session.handOver.reset(&first, 0);
    // The output pulls silence until the player is set up under its lock.
    if (!chosen.output->start(SongHandOver::renderCallback, &session.handOver))
        throw ToolError("no usable sound device (" + chosen.name + ")");
    chosen.output->lock();
    first.play(startMs);
    session.handOver.reset(&first, int64_t(startMs) * chosen.rate / 1000);
    chosen.output->unlock();
    session.wait();
    chosen.output->stop();  // no pull reaches a player after this
    session.song->player->close();
    session.console.restore();
    return session.console.exitCode();
}

}  // namespace q3
