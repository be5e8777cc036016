#pragma once
// What the plugin tests of every format share: a MIDI note sequence, MIDI files written from it,
// `q3 render` of a song as float samples, and the first sample where two renders differ.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace q3test {

namespace fs = std::filesystem;

inline constexpr double kRate = 44100;

struct Message {
    uint32_t frame;
    std::vector<uint8_t> bytes;
};

// One MIDI note sequence: 960 ticks a second (480 a beat at 120 beats a minute); each event's tick
// is a multiple of 64, which is a whole frame at 44.1 kHz (2940 frames).
struct Event {
    uint32_t tick;
    std::vector<uint8_t> bytes;
};

inline uint32_t frameOf(uint32_t tick) { return tick / 64 * 2940; }

// Notes on two melodic channels and the drums, a program change, volume, pitch bend and the
// sustain pedal holding a note past its note-off.
inline const std::vector<Event> kSequence = {
    {0, {0xC1, 40}},          {64, {0x90, 60, 100}},     {128, {0x99, 36, 110}},  {192, {0x91, 67, 90}},
    {256, {0xB0, 7, 90}},     {320, {0xE1, 0x00, 0x50}}, {384, {0xB0, 64, 127}},  {448, {0x80, 60, 0}},
    {512, {0x90, 64, 80}},    {576, {0x99, 38, 100}},    {640, {0xB0, 64, 0}},    {704, {0x81, 67, 0}},
    {768, {0x80, 64, 0}},     {832, {0x90, 72, 100}},    {1024, {0x80, 72, 0}},
};

inline std::vector<Message> messages(const std::vector<Event>& events) {
    std::vector<Message> out;
    for (const auto& e : events) out.push_back({frameOf(e.tick), e.bytes});
    return out;
}

// The sequence `ticks` later.
inline std::vector<Event> later(std::vector<Event> events, uint32_t ticks) {
    for (auto& e : events) e.tick += ticks;
    return events;
}

inline void writeMidiFile(const fs::path& path, const std::vector<Event>& events) {
    std::vector<uint8_t> track;
    uint32_t last = 0;
    for (const auto& e : events) {
        uint32_t delta = e.tick - last;
        last = e.tick;
        std::vector<uint8_t> v{uint8_t(delta & 0x7F)};
        while (delta >>= 7) v.insert(v.begin(), uint8_t(0x80 | (delta & 0x7F)));
        track.insert(track.end(), v.begin(), v.end());
        track.insert(track.end(), e.bytes.begin(), e.bytes.end());
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::ofstream f(path, std::ios::binary);
    const uint8_t head[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    f.write(reinterpret_cast<const char*>(head), sizeof head);
    const uint32_t n = uint32_t(track.size());
    const uint8_t size[] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    f.write(reinterpret_cast<const char*>(size), 4);
    f.write(reinterpret_cast<const char*>(track.data()), std::streamsize(n));
}

// `q3 render` of `song` as interleaved float32 frames.
inline std::vector<float> render(const fs::path& song, const std::string& options, double seconds, const fs::path& out) {
    const std::string command = std::string(Q3_TOOL) + " render " + song.string() + " " + options +
                                " --rate 44100 --format f32 --seconds " + std::to_string(seconds) + " -o " + out.string() +
                                " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream f(out, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = 12;
    while (at + 8 <= raw.size() && std::memcmp(raw.data() + at, "data", 4) != 0) {
        uint32_t n;
        std::memcpy(&n, raw.data() + at + 4, 4);
        at += 8 + n;
    }
    uint32_t bytes = 0;
    if (at + 8 <= raw.size()) std::memcpy(&bytes, raw.data() + at + 4, 4);
    std::vector<float> samples(bytes / 4);
    if (bytes) std::memcpy(samples.data(), raw.data() + at + 8, bytes);
    return samples;
}

inline void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// The first sample where two renders differ, -1 if none (and -2 if their lengths differ).
inline long firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return -2;
    const auto m = std::mismatch(a.begin(), a.end(), b.begin());
    return m.first == a.end() ? -1 : long(m.first - a.begin());
}

// A song folder as a musician keeps one: notes.mid (notes alone on channel 1, which the song renders
// as a plugin plays them), sounds/lead.json (a lead whose first oscillator has `mode`) and
// song.json naming both. Returns the notes.
inline const std::vector<Event> kLeadTune = {{0, {0xC0, 0}},       {64, {0x90, 60, 100}}, {448, {0x80, 60, 0}},
                                             {512, {0x90, 64, 80}}, {576, {0x90, 67, 90}}, {768, {0x80, 64, 0}},
                                             {896, {0x80, 67, 0}}};

inline std::string leadPatch(const std::string& mode) {
    return R"({"patches": [{"name": "lead", "osc1": {"mode": ")" + mode + R"("},
        "env1": {"attack": 2, "decay": 60, "sustain": 90, "sustainTime": 127, "release": 40, "amplify": 100}}]})";
}

inline void writeLeadSong(const fs::path& src, const std::string& mode) {
    fs::create_directories(src / "sounds");
    writeMidiFile(src / "notes.mid", kLeadTune);
    std::ofstream(src / "sounds" / "lead.json") << leadPatch(mode);
    std::ofstream(src / "song.json") << R"({"midi": "notes.mid", "patches": ["sounds/lead.json#lead"]})";
}

}  // namespace q3test
