// Whole-song render speed: seconds of audio per second of one core, single thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "data/EmbeddedSong.h"
#include "player/SongImageValidator.h"
#include "player/SongPlayer.h"

namespace {

void BM_EmbeddedSongRender(benchmark::State& state) {
    const auto check = q3::validateSongImage(q3::kEmbeddedSong, q3::kEmbeddedSongSize);
    const uint64_t frames = check.lastEventFrame + 5 * 44100;
    auto player = std::make_unique<q3::SongPlayer>();
    player->init();
    player->synth.setFixedSeed(0);
    std::vector<q3::StereoFrame> buffer(928);
    for (auto _ : state) {
        player->open(q3::kEmbeddedSong, 44100);
        player->play(0);
        for (uint64_t done = 0; done < frames; done += 928) {
            player->render(buffer.data(), 928, false);
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    const double audioSeconds = double(frames) / 44100.0 * double(state.iterations());
    state.counters["realtime_factor"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["audio_s"] = double(frames) / 44100.0;
}
BENCHMARK(BM_EmbeddedSongRender)->Unit(benchmark::kMillisecond);  // rates per second of CPU time

}  // namespace
