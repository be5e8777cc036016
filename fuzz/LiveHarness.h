#pragma once
// Drivers for the real-time paths: MIDI streams into the live player, sound files loaded as `q3 live`
// and the plugin load them, and the LV2 plugin's run() under arbitrary atom sequences from a host
// of the driver's own. The fuzz targets call them on every input; the reliability tests replay
// saved inputs through them.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/Harness.h"
#include "player/LivePlayer.h"
#include "loader/LiveSoundFile.h"
#include "loader/ToolError.h"
#include "song/MidiFile.h"

extern "C" const LV2_Descriptor* lv2_descriptor(uint32_t index);

namespace q3::fuzz {

// A folder of the driver's own with the files the inputs name: a small patch file, a bank of two
// patches, a song naming a small MIDI file, a broken patch file. Made once per process.
inline const std::string& liveFolder() {
    static const std::string dir = [] {
        namespace fs = std::filesystem;
        const fs::path d = fs::temp_directory_path() / ("q3-fuzz-live-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::ofstream(d / "patches.json") << R"({"patches": [{"name": "a", "osc1": {"mode": "pulse"}},
            {"name": "b", "polyphony": 2, "env1": {"attack": 3, "release": 10}}, {"name": "c"}]})";
        std::string bank = R"({"patches": [{"name": "p", "osc1": {"mode": "pulse"}}, {"name": "d", "polyphony": 4}], "programs": [)";
        for (int p = 0; p < 128; ++p) bank += p ? ", \"p\"" : "\"p\"";
        bank += R"(], "drums": {"patch": "d", "notes": {"35": 36}}})";
        std::ofstream(d / "bank.json") << bank;
        std::ofstream(d / "broken.json") << R"({"patches": [{"osc1": {"mode": "pulsar"}}]})";
        SongData s;
        s.tempos = {{0, 500000}};
        s.channels[0].notes = {{0, 60, 100}, {96, 60, 0}};
        s.channels[15].notes = {{0, 57, 90}, {150, 57, 0}};
        const std::vector<uint8_t> midi = writeMidiFile(s);
        std::ofstream(d / "song.mid", std::ios::binary).write(reinterpret_cast<const char*>(midi.data()), std::streamsize(midi.size()));
        std::ofstream(d / "song.json") << R"({"midi": "song.mid", "patches": [{}, {}], "texts": ["!hEH_ "]})";
        return d.string();
    }();
    return dir;
}

// Loads `path` as `q3 live` and the plugin do: a clean refusal is a ToolError or SourceError; a
// sound loaded must hold at least one patch and land every program on one of them.
inline std::unique_ptr<LiveSoundFile> loadChecked(const std::string& path, int32_t rate, RunResult* result) {
    std::unique_ptr<LiveSoundFile> sound;
    try {
        sound = loadLiveSound(path, rate);
    } catch (const ToolError&) {
    } catch (const SourceError&) {
    } catch (const std::exception& e) {
        result->fault = std::string("loadLiveSound threw something other than a ToolError or SourceError: ") + e.what();
    }
    if (!sound) return sound;
    result->accepted = true;
    bool mapped = sound->patchCount >= 1 && sound->programs.drumProgram < sound->patchCount;
    for (uint8_t p : sound->programs.programs) mapped = mapped && p < sound->patchCount;
    if (!mapped) result->fault = "a loaded sound's programs land outside its " + std::to_string(sound->patchCount) + " patches";
    return sound;
}

// ---- The live MIDI path -----------------------------------------------------------------------

// Renders `frames` frames of `live` in pieces of at most 512 and checks them.
inline void renderLive(LivePlayer& live, uint32_t frames, RunResult* result) {
    static float left[512], right[512];
    while (frames > 0 && result->ok()) {
        const uint32_t n = frames < 512 ? frames : 512;
        live.render(left, right, n);
        if (!allFinite(left, n) || !allFinite(right, n))
            result->fault = "non-finite sample after frame " + std::to_string(result->frames);
        result->frames += n;
        frames -= n;
    }
}

// Layout of a live MIDI input:
//   byte 0     the sound (low bit: the built-in General MIDI bank, or a patch file of three
//              patches) and the channel (bits 1-5: 0 to 15 forces that channel, above it none)
//   byte 1     sample rate (index into kRates)
//   the rest   commands: a byte below 0xF0 is a message of 1 + (byte & 3) bytes that follow, taken
//              as they are, at frame (byte >> 2) x 16 of the next render; 0xF0 to 0xFD renders
//              1 + (byte & 15) x 61 frames; 0xFE offers the other sound; 0xFF activates afresh.
// At most 8,192 frames are rendered per input: the fuzzer should spend its time on many inputs.
inline RunResult runLiveMidi(const uint8_t* data, size_t size) {
    RunResult result;
    if (size < 2) return result;
    const int32_t rate = kRates[data[1] % kRateCount];
    // The sounds for each rate, loaded once.
    static std::unique_ptr<LiveSoundFile> sounds[kRateCount][2];
    const size_t rateIndex = data[1] % kRateCount;
    for (int s = 0; s < 2; ++s)
        if (!sounds[rateIndex][s]) {
            sounds[rateIndex][s] = s == 0 ? loadBuiltInBank(rate) : loadLiveSound(liveFolder() + "/patches.json", rate);
        }
    const LiveSound* own[2] = {sounds[rateIndex][data[0] & 1].get(), sounds[rateIndex][(data[0] & 1) ^ 1].get()};
    const int channel = (data[0] >> 1) & 31;
    static const std::unique_ptr<LivePlayer> live(new LivePlayer());
    live->synth.setFixedSeed(7);
    if (!live->init(own[0], rate, channel < 16 ? channel : -1)) {
        result.fault = "the live player refused a sound at " + std::to_string(rate) + " Hz";
        return result;
    }
    int playing = 0;
    constexpr uint64_t maxFrames = 8192;
    size_t pos = 2;
    while (pos < size && result.ok() && result.frames < maxFrames) {
        const uint8_t op = data[pos++];
        if (op < 0xF0) {
            const uint32_t n = 1 + (op & 3);
            const uint32_t have = uint32_t(size - pos < n ? size - pos : n);
            live->receive((op >> 2) * 16u, data + pos, have);
            pos += have;
        } else if (op < 0xFE) {
            renderLive(*live, 1 + (op & 15) * 61u, &result);
        } else if (op == 0xFE) {
            // The hand-off as `q3 live`'s watcher makes it: the retired sound is collected first.
            live->retired();
            if (!live->offer(own[playing ^ 1])) playing ^= 1;
        } else {
            live->retired();
            live->offer(nullptr);
            live->init(own[playing], rate, channel < 16 ? channel : -1);
        }
    }
    if (result.ok()) renderLive(*live, 64, &result);
    return result;
}

// ---- Sound files as live loads them -----------------------------------------------------------

// Layout of a sound-file input:
//   byte 0     sample rate (index into kRates)
//   bytes 1-2  the length of second.json (little-endian), at most what the input holds past them
//   the rest   the file loaded (a song file, patch file, bank, image or MIDI file, told by its
//              content), then second.json, which the first may name. The folder also holds
//              patches.json, bank.json, broken.json, song.json and song.mid.
// A sound loaded plays: a program change and a note on every channel, 256 frames rendered.
inline RunResult runLiveSound(const uint8_t* data, size_t size) {
    RunResult result;
    if (size < 3) return result;
    const int32_t rate = kRates[data[0] % kRateCount];
    const uint8_t* text = data + 3;
    const size_t textSize = size - 3;
    const size_t secondSize = std::min<size_t>(data[1] | data[2] << 8, textSize);
    const size_t first = textSize - secondSize;
    const std::string dir = liveFolder();
    {
        std::ofstream(dir + "/input", std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(text), std::streamsize(first));
        std::ofstream(dir + "/second.json", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(text + first), std::streamsize(secondSize));
    }
    const std::unique_ptr<LiveSoundFile> sound = loadChecked(dir + "/input", rate, &result);
    if (!sound || !result.ok()) return result;
    static const std::unique_ptr<LivePlayer> live(new LivePlayer());
    live->synth.setFixedSeed(7);
    if (!live->init(sound.get(), rate, -1)) {
        result.fault = "the live player refused a loaded sound";
        return result;
    }
    for (uint8_t c = 0; c < 16; ++c) {
        const uint8_t program[2] = {uint8_t(0xC0 | c), uint8_t(c * 9)};
        const uint8_t note[3] = {uint8_t(0x90 | c), uint8_t(36 + c), 100};
        live->receive(0, program, 2);
        live->receive(0, note, 3);
    }
    renderLive(*live, 256, &result);
    return result;
}

// ---- The LV2 plugin ---------------------------------------------------------------------------

// The host: a URID map over a fixed list, a log that keeps nothing, a worker whose jobs and answers
// wait in queues until the input says what becomes of them.
class FuzzLv2Host {
public:
    FuzzLv2Host() {
        map = {this, [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<FuzzLv2Host*>(h)->urid(uri); }};
        log = {this, quiet, [](LV2_Log_Handle, LV2_URID, const char*, va_list) { return 0; }};
        schedule = {this, [](LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
                        auto* host = static_cast<FuzzLv2Host*>(h);
                        if (host->jobs.size() >= 64) return LV2_WORKER_ERR_NO_SPACE;
                        host->jobs.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
                        return LV2_WORKER_SUCCESS;
                    }};
        features[0] = {LV2_URID__map, &map};
        features[1] = {LV2_LOG__log, &log};
        features[2] = {LV2_WORKER__schedule, &schedule};
        for (int i = 0; i < 3; ++i) featureList[i] = &features[i];
        featureList[3] = nullptr;
    }

    static int quiet(LV2_Log_Handle, LV2_URID, const char*, ...) { return 0; }

    LV2_URID urid(const char* uri) {
        for (size_t i = 0; i < uris.size(); ++i)
            if (uris[i] == uri) return LV2_URID(i + 1);
        uris.emplace_back(uri);
        return LV2_URID(uris.size());
    }

    // Runs the worker's queued jobs (at most `count`), delivering their answers or dropping them.
    void work(LV2_Handle handle, const LV2_Worker_Interface* worker, size_t count, bool deliver) {
        for (; count > 0 && !jobs.empty(); --count) {
            const std::vector<uint8_t> job = std::move(jobs.front());
            jobs.pop_front();
            worker->work(
                handle,
                [](LV2_Worker_Respond_Handle h, uint32_t size, const void* data) {
                    static_cast<FuzzLv2Host*>(h)->answers.emplace_back(static_cast<const uint8_t*>(data),
                                                                        static_cast<const uint8_t*>(data) + size);
                    return LV2_WORKER_SUCCESS;
                },
                this, uint32_t(job.size()), job.data());
        }
        while (!answers.empty()) {
            const std::vector<uint8_t> answer = std::move(answers.front());
            answers.pop_front();
            if (deliver && worker->work_response) worker->work_response(handle, uint32_t(answer.size()), answer.data());
        }
    }

    LV2_URID_Map map;
    LV2_Log_Log log;
    LV2_Worker_Schedule schedule;
    LV2_Feature features[3];
    const LV2_Feature* featureList[4];
    std::vector<std::string> uris;
    std::deque<std::vector<uint8_t>> jobs, answers;
};

// Layout of a plugin input:
//   byte 0     sample rate (index into kRates)
//   the rest   blocks, each: a length byte L (the block is L x 17 frames, 0 included), an event
//              count byte, then per event a kind byte and an 8-byte little-endian time stamp
//              taken as it is; kind & 7: 0-3 a MIDI event of (kind >> 3) & 7 bytes that follow,
//              4 a patch:Set of a file the driver names ((kind >> 3) & 7 picks it: the folder's
//              files, a missing one, nothing at all), 5 a patch:Set with a wrong property or
//              value, 6 a patch:Get, 7 an atom of another type. After the block a worker byte W:
//              W & 3 jobs are run (3: all), their answers dropped when W & 4; W & 8 saves the state.
// The plugin is activated per input. An input that sets a patch file cleans it up at its end, with
// jobs and answers still queued (a host closing with a load in flight), and the next input
// instantiates it afresh; otherwise the instance, still on the built-in bank, serves the next input
// too (loading that bank is most of an instantiation's cost). At most 16 blocks and 8,192 frames
// are rendered per input.
inline RunResult runPlugin(const uint8_t* data, size_t size) {
    RunResult result;
    if (size < 1) return result;
    const int32_t rate = kRates[data[0] % kRateCount];
    const LV2_Descriptor* descriptor = lv2_descriptor(0);
    static FuzzLv2Host host;
    static LV2_Handle kept[kRateCount] = {};
    LV2_Handle& handle = kept[data[0] % kRateCount];
    if (!handle) handle = descriptor->instantiate(descriptor, double(rate), "", host.featureList);
    if (!handle) {
        result.fault = "the plugin refused to instantiate at " + std::to_string(rate) + " Hz";
        return result;
    }
    host.jobs.clear();
    host.answers.clear();
    bool setsFile = false;
    const auto* worker = static_cast<const LV2_Worker_Interface*>(descriptor->extension_data(LV2_WORKER__interface));
    const auto* state = static_cast<const LV2_State_Interface*>(descriptor->extension_data(LV2_STATE__interface));
    static const std::string dir = liveFolder();
    const std::string files[8] = {dir + "/patches.json", dir + "/bank.json", dir + "/song.json", dir + "/broken.json",
                                  dir + "/missing.json", dir + "/missing/x.json", "", dir + "/song.mid"};
    static std::vector<uint64_t> control(2048), notify(2048);
    static float left[4335], right[4335];
    descriptor->connect_port(handle, 0, control.data());
    descriptor->connect_port(handle, 1, notify.data());
    descriptor->connect_port(handle, 2, left);
    descriptor->connect_port(handle, 3, right);
    descriptor->activate(handle);
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &host.map);
    const LV2_URID midiEvent = host.urid(LV2_MIDI__MidiEvent), patchSet = host.urid(LV2_PATCH__Set),
                   patchGet = host.urid(LV2_PATCH__Get), property = host.urid(LV2_PATCH__property),
                   value = host.urid(LV2_PATCH__value), patchFile = host.urid("urn:q3:instrument#patchFile");
    size_t pos = 1;
    int blocks = 0;
    while (pos < size && result.ok() && blocks++ < 16 && result.frames < 8192) {
        const uint32_t frames = data[pos++] * 17u;
        const uint32_t events = pos < size ? data[pos++] : 0;
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(control.data()), control.size() * 8);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        for (uint32_t e = 0; e < events && pos + 9 <= size; ++e) {
            const uint8_t kind = data[pos];
            int64_t time = 0;
            std::memcpy(&time, data + pos + 1, 8);
            pos += 9;
            const uint32_t pick = (kind >> 3) & 7;
            if (!lv2_atom_forge_frame_time(&forge, time)) break;
            LV2_Atom_Forge_Frame object;
            switch (kind & 7) {
                case 0:
                case 1:
                case 2:
                case 3: {
                    const uint32_t n = uint32_t(size - pos < pick ? size - pos : pick);
                    lv2_atom_forge_atom(&forge, n, midiEvent);
                    lv2_atom_forge_write(&forge, data + pos, n);
                    pos += n;
                    break;
                }
                case 4:
                    setsFile = true;
                    lv2_atom_forge_object(&forge, &object, 0, patchSet);
                    lv2_atom_forge_key(&forge, property);
                    lv2_atom_forge_urid(&forge, patchFile);
                    lv2_atom_forge_key(&forge, value);
                    lv2_atom_forge_path(&forge, files[pick].c_str(), uint32_t(files[pick].size()));
                    lv2_atom_forge_pop(&forge, &object);
                    break;
                case 5:
                    lv2_atom_forge_object(&forge, &object, 0, patchSet);
                    lv2_atom_forge_key(&forge, property);
                    lv2_atom_forge_urid(&forge, pick & 1 ? patchFile : value);
                    if (pick & 2) {
                        lv2_atom_forge_key(&forge, value);
                        if (pick & 4)
                            lv2_atom_forge_int(&forge, int32_t(time));
                        else
                            lv2_atom_forge_string(&forge, files[0].c_str(), uint32_t(files[0].size()));
                    }
                    lv2_atom_forge_pop(&forge, &object);
                    break;
                case 6:
                    lv2_atom_forge_object(&forge, &object, 0, patchGet);
                    lv2_atom_forge_pop(&forge, &object);
                    break;
                default: lv2_atom_forge_long(&forge, time); break;
            }
        }
        lv2_atom_forge_pop(&forge, &sequence);
        reinterpret_cast<LV2_Atom*>(notify.data())->size = uint32_t(notify.size() * 8 - sizeof(LV2_Atom));
        const uint32_t run = frames < 4335 ? frames : 4335;
        descriptor->run(handle, run);
        if (!allFinite(left, run) || !allFinite(right, run))
            result.fault = "non-finite sample in a block of " + std::to_string(run) + " frames";
        result.frames += run;
        const uint8_t w = pos < size ? data[pos++] : 3;
        host.work(handle, worker, (w & 3) == 3 ? SIZE_MAX : w & 3, !(w & 4));
        if (w & 8)
            state->save(
                handle,
                [](LV2_State_Handle, uint32_t, const void*, size_t, uint32_t, uint32_t) { return LV2_STATE_SUCCESS; },
                nullptr, 0, nullptr);
    }
    descriptor->deactivate(handle);
    if (setsFile || !result.ok()) {
        descriptor->cleanup(handle);
        handle = nullptr;
    }
    return result;
}

}  // namespace q3::fuzz
