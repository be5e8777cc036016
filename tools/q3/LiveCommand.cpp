/*
 * Plays a sound live as a JACK client. liveCommand opens the backend, loads the sound at the
 * server's rate and hands it to a LivePlayer, which renders in JACK's period callback through
 * playLivePeriod. It then waits for Escape or the loss of the server. With watching on, a worker
 * thread reloads the sound on each save and offers it to the player. The sounds that offer,
 * retired and current hand back are deleted on these threads, not in the callback. Shutdown stops
 * the worker, closes the backend so no period runs, then frees every sound the player still holds.
 */
#include "tools/q3/LiveCommand.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "host/Console.h"
#include "output/JackBackend.h"
#include "player/LivePlayer.h"
#include "player/SongImageValidator.h"
#include "loader/FileWatcher.h"
#include "loader/LiveSoundFile.h"
#include "loader/ToolError.h"
#include "song/SourceError.h"

namespace q3 {

namespace {

void report(const std::string& line) { std::fprintf(stderr, "q3: %s\n", line.c_str()); }

// Each sound handed to the player was made as a LiveSoundFile, so it is deleted as one; deleting
// null does nothing, so empty results pass straight through.
void release(const LiveSound* sound) { delete static_cast<const LiveSoundFile*>(sound); }

// The worker: recompiles on every save of the sound's files and offers the result to the audio
// thread; frees what the audio thread lets go.
void watchLoop(const LiveOptions& options, int32_t rate, LivePlayer& live, std::vector<std::string> inputs,
               const std::atomic<bool>& ended) {
    FileWatcher watcher;
    watcher.watch(inputs);
    while (!ended.load()) {
        // Frees a sound the audio thread has let go, once per pass of the loop.
        release(live.retired());
        // The wait's timeout bounds how long the loop takes to notice `ended`.
        if (!watcher.waitForSave(50)) continue;
        std::unique_ptr<LiveSoundFile> sound;
        try {
            sound = loadLiveSound(options.file, rate);
        } catch (const ToolError& e) {
            report(e.what());
            // A failed reload is reported and the sound already playing is kept.
            continue;
        } catch (const SourceError& e) {
            report(e.what());
            continue;
        }
        for (const auto& w : sound->warnings) report("warning: " + w);
        // The new input list is watched, so files the sound has gained since the last load are
        // followed too.
        watcher.watch(sound->inputs);
        std::fprintf(stdout, "reloaded %s\n", sound->name.c_str());
        std::fflush(stdout);
        // offer returns whatever it displaced, which is freed here.
        release(live.offer(sound.release()));
    }
}

}  // namespace

void playLivePeriod(void* player, const PullPeriod& period) {
    auto& live = *static_cast<LivePlayer*>(player);
    // The period's MIDI events are passed with their frame offsets before the period is rendered.
    for (uint32_t i = 0; i < period.midiCount; ++i)
        live.receive(period.midi[i].frame, period.midi[i].bytes, period.midi[i].size);
    live.render(period.left, period.right, period.frames);
}

void liveCommand(const LiveOptions& options) {
    JackBackend backend({options.clientName, true, options.connect});
    if (!backend.open()) throw ToolError(backend.error());
    const int32_t rate = int32_t(backend.sampleRate());
    if (!rateSupported(rate)) throw ToolError("JACK server: " + unsupportedRateMessage(rate));
    std::unique_ptr<LiveSoundFile> sound = loadLiveSound(options.file, rate);
    for (const auto& w : sound->warnings) report("warning: " + w);
    auto live = std::make_unique<LivePlayer>();
    // Copied out before `sound` gives up its pointer to the player.
    const std::vector<std::string> inputs = sound->inputs;
    const std::string name = sound->name;
    live->init(sound.release(), rate, options.channel);
    // Sends a program change (status 0xC0 plus the channel) on all 16 channels at frame 0.
    if (options.program >= 0)
        for (int c = 0; c < 16; ++c) {
            const uint8_t change[2] = {uint8_t(0xC0 + c), uint8_t(options.program)};
            live->receive(0, change, 2);
        }
    if (!backend.start(playLivePeriod, live.get())) {
        // On a failed start no period has run, so the player's current sound is freed here before
        // the error is raised.
        release(live->current());
        throw ToolError(backend.error());
    }
    Console console;
    writeText(("playing " + name + " as JACK client " + backend.clientName() + " (" + std::to_string(rate) +
               " Hz, period " + std::to_string(backend.maxPeriodFrames()) + " frames)\n\npush ESC to quit\n")
                  .c_str());
    std::atomic<bool> ended{false};
    std::thread watching;
    if (options.watch && !inputs.empty())  // the embedded song has no files
        watching = std::thread([&] {
            try {
                watchLoop(options, rate, *live, inputs, ended);
            } catch (const ToolError& e) {
                report(e.what());
            }
        });
    // The wait ends on Escape or when the backend reports the server lost.
    console.waitForEscape([](void* b) { return static_cast<JackBackend*>(b)->lost(); }, &backend);
    ended = true;
    if (watching.joinable()) watching.join();
    const bool lost = backend.lost();
    backend.close();  // no period runs after this
    // Frees any pending offer, then the retired sound, then the current one.
    release(live->offer(nullptr));
    release(live->retired());
    release(live->current());
    console.restore();
    // Raised only after every sound is freed and the console restored.
    if (lost) throw ToolError("the JACK server went away");
}

}  // namespace q3
