// Whole-song render speed: seconds of audio per second of one core, single thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "data/EmbeddedSong.h"
#include "loader/SongFile.h"
#include "player/SongImageValidator.h"
#include "player/SongPlayer.h"

namespace {

// Renders a whole song image (and the 5-second tail) per iteration, as q3 render pulls it.
void renderWholeSong(benchmark::State& state, const uint8_t* image, uint64_t lastEventFrame) {
    const uint64_t frames = lastEventFrame + 5 * 44100;
    auto player = std::make_unique<q3::SongPlayer>();
    player->init();
    player->synth.setFixedSeed(0);
    std::vector<q3::StereoFrame> buffer(928);
    for (auto _ : state) {
        player->open(image, 44100);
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

void BM_EmbeddedSongRender(benchmark::State& state) {
    const auto check = q3::validateSongImage(q3::kEmbeddedSong, q3::kEmbeddedSongSize);
    renderWholeSong(state, q3::kEmbeddedSong, check.lastEventFrame);
}
BENCHMARK(BM_EmbeddedSongRender)->Unit(benchmark::kMillisecond);  // rates per second of CPU time

// A sparse General MIDI file, as the built-in bank plays it: a melody, a bass line and a drum beat,
// at most three notes at once, for 60 s. Where few voices sound, what the synthesizer costs
// whatever the work (the master chain, the strips of the playing channels, control frames) shows.
std::vector<uint8_t> sparseMidiFile() {
    std::vector<uint8_t> track;
    const auto event = [&](uint32_t delta, std::initializer_list<uint8_t> bytes) {
        uint8_t v[4];
        int n = 0;
        do v[n++] = uint8_t(delta & 0x7F); while ((delta >>= 7) != 0);
        while (n > 1) track.push_back(uint8_t(v[--n] | 0x80));
        track.push_back(v[0]);
        track.insert(track.end(), bytes);
    };
    event(0, {0xC0, 0});   // piano
    event(0, {0xC1, 33});  // finger bass
    const uint8_t melody[8] = {72, 74, 76, 79, 77, 76, 74, 71};
    for (int beat = 0; beat < 120; ++beat) {  // 120 beats of 480 ticks at 120 beats a minute
        const uint8_t note = melody[beat % 8], bass = uint8_t(36 + (beat / 4) % 2 * 5);
        event(0, {0x90, note, 90});
        event(0, {0x91, bass, 100});
        event(0, {0x99, uint8_t(beat % 2 ? 38 : 36), 100});
        event(400, {0x80, note, 0});
        event(0, {0x81, bass, 0});
        event(0, {0x89, uint8_t(beat % 2 ? 38 : 36), 0});
        event(80, {0xB0, 7, 100});
    }
    event(0, {0xFF, 0x2F, 0x00});
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(uint8_t(track.size() >> shift));
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

void BM_SparseMidiRender(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "q3bench-sparse.mid").string();
    {
        const auto bytes = sparseMidiFile();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const q3::SongFile song = q3::loadSongFile(path);
    std::filesystem::remove(path);
    renderWholeSong(state, song.bytes.data(), song.check.lastEventFrame);
}
BENCHMARK(BM_SparseMidiRender)->Unit(benchmark::kMillisecond);

}  // namespace
