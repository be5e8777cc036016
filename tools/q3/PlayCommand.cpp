#include "tools/q3/PlayCommand.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "host/Console.h"
#include "output/AlsaDevice.h"
#include "output/SoundOutput.h"
#include "player/SongPlayer.h"
#include "tools/q3/SongFile.h"
#include "tools/q3/ToolError.h"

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

constexpr int32_t kRate = 44100;
constexpr int32_t kSeekMs = 5000;

// What the feeding thread and the main thread share: the player, the commands the keys give, and
// the figures of the live line. The callback renders under the output's lock; atomics carry the
// rest across.
struct LivePlayer {
    SongPlayer* player = nullptr;
    uint64_t loopFrom = 0, loopTo = 0;  // frames; loopTo 0: no loop
    uint64_t position = 0;              // frames from the song's start; the feeding thread's own
    std::atomic<uint64_t> shownPosition{0};
    std::atomic<bool> paused{false};
    std::atomic<float> peak{0.0f};
    std::atomic<uint64_t> renderNs{0}, renderedFrames{0};

    void seek(uint64_t frame) {
        player->play(static_cast<int32_t>(frame * 1000 / kRate));
        position = frame * 1000 / kRate * kRate / 1000;
    }
};

void renderLive(void* param, StereoFrame* buffer, uint32_t frames) {
    auto* live = static_cast<LivePlayer*>(param);
    if (live->paused.load(std::memory_order_relaxed)) {
        std::memset(static_cast<void*>(buffer), 0, sizeof(StereoFrame) * frames);
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    uint32_t done = 0;
    while (done < frames) {
        uint32_t n = frames - done;
        if (live->loopTo > live->position) n = static_cast<uint32_t>(std::min<uint64_t>(n, live->loopTo - live->position));
        live->player->render(buffer + done, n, false);
        done += n;
        live->position += n;
        if (live->loopTo && live->position >= live->loopTo) live->seek(live->loopFrom);
    }
    float left, right;
    live->player->synth.readMasterMeter(&left, &right);
    live->peak.store(std::max(left, right), std::memory_order_relaxed);
    live->shownPosition.store(live->position, std::memory_order_relaxed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    live->renderNs.fetch_add(uint64_t(ns), std::memory_order_relaxed);
    live->renderedFrames.fetch_add(frames, std::memory_order_relaxed);
}

std::string clockText(uint64_t frames) {
    char text[32];
    const double s = double(frames) / kRate;
    std::snprintf(text, sizeof text, "%d:%04.1f", int(s) / 60, s - 60.0 * (int(s) / 60));
    return text;
}

}  // namespace

void playSong(const PlayOptions& options, const std::function<void(const std::string&)>& warn) {
    const SongFile song = loadSongFile(options.image, kRate, options.bank);
    if (warn)
        for (const auto& w : song.warnings) warn(w);
    const uint64_t length = song.check.lastEventFrame;
    const auto frameAt = [](int32_t ms) { return uint64_t(ms) * kRate / 1000; };
    if (frameAt(options.startMs) > length)
        throw UsageError("--start " + clockText(frameAt(options.startMs)) + ": the song lasts " + clockText(length));
    // Zero-initialised, so the sample-and-hold seeds run free as in q3player.
    auto player = std::make_unique<SongPlayer>();
    player->timeUnitsPerSecond = 1000;
    if (!player->open(song.bytes.data(), kRate)) throw ToolError(song.name + ": the player refused the image");
    LivePlayer live;
    live.player = player.get();
    if (options.loop) {
        live.loopFrom = frameAt(options.loopFromMs);
        live.loopTo = options.loopToMs ? frameAt(*options.loopToMs) : length;
        if (live.loopTo <= live.loopFrom || live.loopFrom > length)
            throw UsageError("--loop: the stretch must start before it ends, inside the song's " + clockText(length));
    }
    auto device = std::make_unique<AlsaDevice>();
    auto output = std::make_unique<SoundOutput>();
    Console console;
    if (!output->start(device.get(), renderLive, &live, nullptr)) throw ToolError("no usable sound device (ALSA \"default\")");
    output->lock();  // keeps the feeding thread's pulls from overlapping the player's set-up
    live.seek(frameAt(options.startMs));
    output->unlock();

    const bool display = isatty(STDOUT_FILENO);
    writeText(("playing " + song.name + "\n\npush ESC to quit" + (display ? ", Space to pause, Left/Right to seek 5 s" : "") + "\n").c_str());
    auto shown = std::chrono::steady_clock::now();
    uint64_t lastNs = 0, lastFrames = 0;
    for (bool quit = false; !quit && !Console::stopRequested();) {
        uint8_t bytes[64];
        const size_t n = console.readAvailable(bytes, sizeof bytes);
        scanPlayKeys(bytes, n, [&](PlayKey key) {
            if (key == PlayKey::Escape) quit = true;
            if (key == PlayKey::Space) live.paused = !live.paused;
            if (key == PlayKey::Left || key == PlayKey::Right) {
                output->lock();
                const uint64_t step = frameAt(kSeekMs);
                const uint64_t now = live.position;
                uint64_t to = key == PlayKey::Left ? (now > step ? now - step : 0) : std::min(now + step, length);
                if (live.loopTo) to = std::clamp(to, live.loopFrom, live.loopTo - 1);
                live.seek(to);
                output->unlock();
            }
        });
        const auto now = std::chrono::steady_clock::now();
        if (display && now - shown >= std::chrono::milliseconds(100)) {
            shown = now;
            const uint64_t ns = live.renderNs.load(), frames = live.renderedFrames.load();
            const double audio = double(frames - lastFrames) / kRate;
            const double cpu = audio > 0 ? double(ns - lastNs) * 1e-9 / audio * 100.0 : 0.0;
            lastNs = ns;
            lastFrames = frames;
            const float peak = live.peak.load();
            const double db = peak > 0 ? 20.0 * std::log10(double(peak)) : -99.0;
            const int bars = std::clamp(static_cast<int>((db + 48.0) / 3.0), 0, 16);
            char line[160];
            std::snprintf(line, sizeof line, "\r%s / %s  [%.*s%*s] %5.1f dB  CPU %3.0f%%%s\033[K",
                          clockText(live.shownPosition.load()).c_str(), clockText(length).c_str(), bars,
                          "################", 16 - bars, "", std::max(db, -99.0), cpu, live.paused ? "  paused" : "");
            writeText(line);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (display) writeText("\n");
    output->stop();
    player->close();
    console.restore();
}

}  // namespace q3
