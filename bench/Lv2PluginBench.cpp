// The LV2 plugin's cost per voice: the module loaded as a host loads it, N organ notes held on the
// melodic channels, run() in 256-frame blocks; the voices sounding are counted on the same engine
// (the live player with the built-in bank) fed the same messages.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <memory>
#include <string>
#include <vector>

#include "player/LivePlayer.h"
#include "loader/LiveSoundFile.h"

namespace {

constexpr uint32_t kBlock = 256;

// N note-ons spread over the melodic channels (not 10, the drums, nor 16, the speech channel), each
// channel on the church organ, which holds its notes.
std::vector<std::vector<uint8_t>> heldNotes(int n) {
    static const int channels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14};
    std::vector<std::vector<uint8_t>> out;
    for (int c : channels) out.push_back({uint8_t(0xC0 + c), 19});
    for (int i = 0; i < n; ++i) out.push_back({uint8_t(0x90 + channels[i % 14]), uint8_t(36 + i), 90});
    return out;
}

void BM_Lv2PluginHeldVoices(benchmark::State& state) {
    const int notes = int(state.range(0));
    void* module = dlopen(Q3_LV2_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!module) return state.SkipWithError(dlerror());
    const auto* descriptor = reinterpret_cast<LV2_Descriptor_Function>(dlsym(module, "lv2_descriptor"))(0);
    static std::vector<std::string> uris;
    LV2_URID_Map map{nullptr, [](LV2_URID_Map_Handle, const char* uri) {
                         for (size_t i = 0; i < uris.size(); ++i)
                             if (uris[i] == uri) return LV2_URID(i + 1);
                         uris.emplace_back(uri);
                         return LV2_URID(uris.size());
                     }};
    // The worker's jobs (looks for saves of a file there is none of) are dropped.
    LV2_Worker_Schedule schedule{nullptr, [](LV2_Worker_Schedule_Handle, uint32_t, const void*) { return LV2_WORKER_SUCCESS; }};
    const LV2_Feature mapFeature{LV2_URID__map, &map}, scheduleFeature{LV2_WORKER__schedule, &schedule};
    const LV2_Feature* features[] = {&mapFeature, &scheduleFeature, nullptr};
    LV2_Handle plugin = descriptor->instantiate(descriptor, 44100, "", features);
    alignas(8) static uint8_t control[16384], notify[16384];
    std::vector<float> left(kBlock), right(kBlock);
    descriptor->connect_port(plugin, 0, control);
    descriptor->connect_port(plugin, 1, notify);
    descriptor->connect_port(plugin, 2, left.data());
    descriptor->connect_port(plugin, 3, right.data());
    descriptor->activate(plugin);
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &map);
    const LV2_URID midiEvent = map.map(nullptr, LV2_MIDI__MidiEvent);
    const auto messages = heldNotes(notes);
    auto block = [&](bool withNotes) {
        lv2_atom_forge_set_buffer(&forge, control, sizeof control);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        if (withNotes)
            for (const auto& m : messages) {
                lv2_atom_forge_frame_time(&forge, 0);
                lv2_atom_forge_atom(&forge, uint32_t(m.size()), midiEvent);
                lv2_atom_forge_write(&forge, m.data(), uint32_t(m.size()));
            }
        lv2_atom_forge_pop(&forge, &sequence);
        reinterpret_cast<LV2_Atom*>(notify)->size = sizeof notify - sizeof(LV2_Atom);
        descriptor->run(plugin, kBlock);
    };
    block(true);
    for (int i = 0; i < 200; ++i) block(false);  // past the attack
    for (auto _ : state) {
        block(false);
        benchmark::DoNotOptimize(left.data());
    }
    descriptor->deactivate(plugin);
    descriptor->cleanup(plugin);
    dlclose(module);

    // The same messages on the live player itself, to count the voices sounding.
    auto sound = q3::loadBuiltInBank(44100);
    auto live = std::make_unique<q3::LivePlayer>();
    live->init(sound.get(), 44100, -1);
    for (const auto& m : messages) live->receive(0, m.data(), uint32_t(m.size()));
    for (int i = 0; i < 201; ++i) live->render(left.data(), right.data(), kBlock);
    int32_t counts[17];
    live->synth.countVoices(counts);
    state.counters["voices"] = counts[16];
    // CPU per second of audio, as a percentage of one core.
    state.counters["core_percent"] =
        benchmark::Counter(double(kBlock) / 44100.0 / 100.0,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Lv2PluginHeldVoices)->Arg(0)->Arg(16)->Arg(48)->Unit(benchmark::kMicrosecond);

}  // namespace
