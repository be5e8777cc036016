// The CLAP and VST3 plugins' cost per voice, as the LV2 plugin's is measured (Lv2PluginBench.cpp):
// the module loaded by the tests' own hosts, N organ notes held on the melodic channels, process()
// in 256-frame blocks. VST3 passes no program changes: its sound is a copy of the General MIDI
// bank whose program 0 is the organ, set through the state.
#ifdef Q3_CLAP_MODULE
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/plugin/FrameworkState.h"
#include "tests/plugin/clap/ClapHost.h"
#include "tests/plugin/vst3/Vst3Host.h"

namespace {

constexpr uint32_t kBlock = 256;
const int kChannels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14};

void costPerSecond(benchmark::State& state) {
    // CPU per second of audio, as a percentage of one core.
    state.counters["core_percent"] = benchmark::Counter(double(kBlock) / 44100.0 / 100.0,
                                                        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ClapPluginHeldVoices(benchmark::State& state) {
    const int notes = int(state.range(0));
    q3test::ClapHost host(Q3_CLAP_MODULE);
    if (!host.ready) return state.SkipWithError("the CLAP plugin did not start");
    for (int c : kChannels) host.midi(0, {uint8_t(0xC0 + c), 19});
    for (int i = 0; i < notes; ++i) host.midi(0, {uint8_t(0x90 + kChannels[i % 14]), uint8_t(36 + i), 90});
    for (int i = 0; i < 201; ++i) host.process(kBlock);  // past the attack
    for (auto _ : state) {
        host.process(kBlock);
        benchmark::DoNotOptimize(host.left);
    }
    costPerSecond(state);
}
BENCHMARK(BM_ClapPluginHeldVoices)->Arg(0)->Arg(16)->Arg(48)->Unit(benchmark::kMicrosecond);

void BM_Vst3PluginHeldVoices(benchmark::State& state) {
    const int notes = int(state.range(0));
    const std::filesystem::path bank = std::filesystem::temp_directory_path() / ("q3-bench-organ-" + std::to_string(getpid()) + ".json");
    {
        std::ifstream in(Q3_SOURCE_DIR "/data/patches/general-midi.json");
        nlohmann::json doc = nlohmann::json::parse(in);
        doc["programs"][0] = doc["programs"][19];
        std::ofstream(bank) << doc.dump();
    }
    const std::vector<uint8_t> organ = q3test::patchFileState(bank.string());
    q3test::Vst3Host host(Q3_VST3_MODULE, 44100, &organ);
    std::filesystem::remove(bank);
    if (!host.ready) return state.SkipWithError("the VST3 plugin did not start");
    for (int i = 0; i < notes; ++i) host.note(0, {uint8_t(0x90 + kChannels[i % 14]), uint8_t(36 + i), 90});
    for (int i = 0; i < 201; ++i) host.process(kBlock);
    for (auto _ : state) {
        host.process(kBlock);
        benchmark::DoNotOptimize(host.left);
    }
    costPerSecond(state);
}
BENCHMARK(BM_Vst3PluginHeldVoices)->Arg(0)->Arg(16)->Arg(48)->Unit(benchmark::kMicrosecond);

}  // namespace
#endif
