// Writes the seed corpora of the fuzz targets: small song images made with the image builder,
// event inputs over the same patches, speech inputs with texts from the speech tests, the same
// songs as MIDI files, and song files in JSON.
// Usage: q3fuzzseeds CORPUS_DIR [EXTRA_IMAGE...]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/Harness.h"
#include "song/MidiFile.h"
#include "song/PatchCodec.h"
#include "song/SongImageBuilder.h"

namespace {

using namespace q3;
using Bytes = std::vector<uint8_t>;

Bytes plainPatch(uint8_t oscMode, uint8_t polyphony) {
    using namespace patch;
    // Starts from kHeaderSize zero bytes and sets only the listed header fields, so the patch is
    // exactly one header long with nothing appended after it; oscMode and polyphony are stored
    // unchanged.
    Bytes p(kHeaderSize, 0);
    p[kPan] = 64;  // centre
    p[kTranspose] = 64;
    p[kOsc1 + block::kOscMode] = oscMode;
    p[kOsc1 + block::kOscTranspose] = 64;
    p[kOsc1 + block::kOscDetune] = 64;
    p[kOsc1 + block::kOscColor] = 64;
    p[kOsc1 + block::kOscLevel] = 100;
    p[kFilter1 + block::kFilterCutoff] = 127;  // open
    p[kEnvelope1 + block::kEnvDecay] = 64;
    p[kEnvelope1 + block::kEnvSustain] = 100;
    p[kEnvelope1 + block::kEnvSustainTime] = 127;
    p[kEnvelope1 + block::kEnvRelease] = 30;
    p[kEnvelope1 + block::kEnvAmplify] = 127;
    p[kChannelFirst + channel::kVolume] = 110;
    p[kChannelFirst + channel::kChorus + block::kDelayAmount] = 64;  // bypass
    p[kPolyphony] = polyphony;
    return p;
}

// Every unit busy: three oscillators, both filters resonant, distortion, both LFOs, the strip's
// effects, and modulation entries from each kind of source.
Bytes busyPatch() {
    using namespace patch;
    // Starts from the plain patch with oscillator mode 1 and polyphony 16, then overwrites whole
    // blocks, so any field set by plainPatch and not overwritten here keeps its plain value.
    Bytes p = plainPatch(1, 16);
    const uint8_t osc2[6] = {2, 1, 76, 70, 30, 80}, osc3[6] = {5, 0, 52, 60, 100, 60};
    // Copies oscillators 2 and 3 byte for byte from the two tables into their blocks.
    for (int i = 0; i < block::kOscillatorSize; ++i) p[kOsc2 + i] = osc2[i], p[kOsc3 + i] = osc3[i];
    // Both filters, serial routing ("2" is parallel) and the balance.
    const uint8_t filters[8] = {1, 70, 110, 3, 90, 100, 2, 64};
    for (int i = 0; i < 8; ++i) p[kFilter1 + i] = filters[i];
    const uint8_t dist[4] = {2, 80, 60, 40};
    for (int i = 0; i < block::kDistortionSize; ++i) p[kDistortion + i] = dist[i];
    const uint8_t env2[6] = {10, 50, 60, 100, 40, 127};
    for (int i = 0; i < block::kEnvelopeSize; ++i) p[kEnvelope2 + i] = env2[i];
    const uint8_t lfo1[7] = {1, 1, 0, 70, 0, 1, 100}, lfo2[7] = {4, 0, 1, 40, 64, 0, 127};
    for (int i = 0; i < block::kLfoSize; ++i) p[kLfo1 + i] = lfo1[i], p[kLfo2 + i] = lfo2[i];
    p[kKeySync] = 2;
    // Sets all kChannelParamCount strip bytes, replacing the volume and chorus values plainPatch
    // set.
    const uint8_t strip[kChannelParamCount] = {110, 60, 60, 40, 40, 50, 40, 1, 90, 1, 60, 50, 40, 100, 30,
                                               70,  50, 40, 64, 20, 1,  1,  0, 1,  80, 90, 20, 40, 64};
    for (int i = 0; i < kChannelParamCount; ++i) p[kChannelFirst + i] = strip[i];
    // Each row is one modulation entry. The count stored is the number of rows (seven), and the
    // rows are appended after the header, so this patch is longer than a plain one.
    const uint8_t mods[][kModEntrySize] = {{10, 100, 21}, {8, 20, 22}, {0, 90, 7}, {1, 127, 59},
                                           {11, 30, 75},  {12, 80, 6}, {9, 0, 29}};
    p[kModCount] = sizeof mods / kModEntrySize;
    for (const auto& m : mods) p.insert(p.end(), m, m + 3);
    return p;
}

// All global bytes are zero except the delay amount and the high cut.
Bytes plainGlobals() {
    Bytes g(globals::kSize, 0);
    g[globals::kDelay + block::kDelayAmount] = 64;  // bypass
    g[globals::kHighCut] = 127;                     // off
    return g;
}

// Gives every global byte explicitly, from a table of exactly globals::kSize entries.
Bytes busyGlobals() {
    const uint8_t g[globals::kSize] = {90, 60, 20, 60, 90, 100, 40, 60, 30, 50, 20,
                                       10, 100, 1, 1, 1, 1, 60, 80, 20, 40, 64};
    return Bytes(g, g + globals::kSize);
}

void put(const std::filesystem::path& file, const Bytes& bytes) {
    // Opens in binary mode, which truncates and overwrites any existing file of that name.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Each key gets a note-on at `at` and a velocity-0 event at `at + length` that ends it. For
// example, notes(ch, 0, {60}, 96) appends {0, 60, 100} and {96, 60, 0}.
void notes(ChannelEvents& ch, uint32_t at, std::initializer_list<uint8_t> keys, uint32_t length, uint8_t velocity = 100) {
    for (uint8_t k : keys) {
        ch.notes.push_back({at, k, velocity});
        ch.notes.push_back({at + length, k, 0});
    }
}

// The seed songs as data; the image seeds are their images, the MIDI seeds their MIDI files.
std::vector<std::pair<std::string, SongData>> seedSongs() {
    std::vector<std::pair<std::string, SongData>> out;
    SongData s;
    s.globals = plainGlobals();
    s.patches = {plainPatch(3, 8)};
    notes(s.channels[0], 0, {60}, 96);
    out.push_back({"note", s});

    // `s` is reused rather than rebuilt, so "busy" also keeps the channel-0 note of "note" at
    // ticks 0 to 96 alongside the chord added below.
    s.patches = {plainPatch(1, 4), busyPatch()};
    s.globals = busyGlobals();
    s.tempos = {{0, 500000}, {192, 300000, 3, 4, 8}};
    notes(s.channels[0], 48, {64, 67, 71}, 200, 90);
    notes(s.channels[1], 0, {36, 48}, 300, 127);
    s.channels[1].programs = {{0, 1}, {250, 0}};
    s.channels[1].pitchBends = {{10, 0, 64}, {60, 127, 127}, {120, 0, 0}};
    // Controllers 0 to 6 each get two points; for k = 3 these are {15, 60} and then {200, 127}.
    for (int k = 0; k < 7; ++k) s.channels[1].controllers[k] = {{uint32_t(5 * k), uint8_t(20 * k)}, {200, 127}};
    out.push_back({"busy", s});

    SongData speech;
    speech.globals = plainGlobals();
    speech.patches = {plainPatch(1, 4)};
    // Four notes of key 57 on channel 15, starting at ticks 0, 100, 200 and 300, each 80 ticks
    // long.
    for (uint32_t i = 0; i < 4; ++i) notes(speech.channels[15], 100 * i, {57}, 80);
    speech.channels[15].controllers[3] = {{0, 1}, {200, 70}};
    speech.channels[15].controllers[4] = {{0, 64}, {150, 90}};
    speech.texts = {"!hEH_ !lOW_ ", "2ey3!ah_m", "KWih iyaas"};
    out.push_back({"speech", speech});

    SongData dense;
    dense.globals = plainGlobals();
    dense.patches = {plainPatch(4, 1), plainPatch(2, 127)};
    // All 16 channels play; their programs alternate between patch 0 and patch 1. Chord lengths
    // grow with the channel number, from 50 on channel 0 to 65 on channel 15, and a second,
    // shorter pair starts at tick 20 inside each chord.
    for (int c = 0; c < 16; ++c) {
        dense.channels[c].programs = {{0, uint8_t(c % 2)}};
        notes(dense.channels[c], 0, {40, 52, 64, 76, 88}, 50 + c);
        notes(dense.channels[c], 20, {41, 53}, 10);
    }
    out.push_back({"dense", dense});
    return out;
}

std::vector<std::pair<std::string, Bytes>> imageSeeds() {
    std::vector<std::pair<std::string, Bytes>> out;
    // The image seeds carry the same names as the songs, so the image and MIDI corpora share file
    // names.
    for (const auto& [name, song] : seedSongs()) out.push_back({name, buildSongImage(song)});
    return out;
}

std::vector<std::pair<std::string, Bytes>> midiSeeds() {
    std::vector<std::pair<std::string, Bytes>> out;
    // Rebuilds the songs from seedSongs() and writes each one through writeMidiFile.
    for (const auto& [name, song] : seedSongs()) out.push_back({name, writeMidiFile(song)});
    return out;
}

// Copies the characters only, without a terminating zero.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Song files with inline patches in full and in short, references into a second file, options.
std::vector<std::pair<std::string, Bytes>> songJsonSeeds() {
    Json full = Json::object();
    full["title"] = "seed";
    full["midi"] = "song.mid";
    full["patches"] = Json::array({decodePatch(busyPatch(), true), decodePatch(plainPatch(3, 8))});
    full["globals"] = decodeGlobals(busyGlobals(), true);
    full["texts"] = Json::array({"!hEH_ !lOW_ ", "2ey3!ah_m"});
    full["options"] = {{"songLength", 400}};
    Json bank = Json::object();
    Json lead = decodePatch(busyPatch());
    lead["name"] = "lead";
    Json pad = decodePatch(plainPatch(1, 4));
    pad["name"] = "pad";
    bank["patches"] = Json::array({lead, pad});
    Json refs = Json::object();
    refs["midi"] = "tune.mid";
    Json derived = Json::object();
    derived["base"] = "bank.json#pad";
    derived["polyphony"] = 2;
    refs["patches"] = Json::array({"bank.json#lead", "bank.json#pad", derived});
    refs["globals"] = decodeGlobals(plainGlobals());
    // Two JSON texts in one input: the song file, one zero byte, then the bank file it refers to.
    Bytes withBank = text(refs.dump(1));
    withBank.push_back(0);
    const Bytes bankText = text(bank.dump(1));
    withBank.insert(withBank.end(), bankText.begin(), bankText.end());
    return {{"full", text(full.dump(1))}, {"bank", withBank}};
}

// An events input: rate index, globals, four patches cut to the harness's fixed size, events.
Bytes eventInput(uint8_t rate, const Bytes& globals, const std::vector<Bytes>& patches, const Bytes& events) {
    // The layout is one rate byte, the globals as given, kEventPatches patch bodies of
    // kEventPatchInput bytes each, and then the event bytes unchanged.
    Bytes in{rate};
    in.insert(in.end(), globals.begin(), globals.end());
    for (size_t p = 0; p < fuzz::kEventPatches; ++p) {
        // Takes patches in turn with p % patches.size(), so a shorter list repeats; the list must
        // not be empty.
        Bytes body = patches[p % patches.size()];
        // Pads short bodies with zeros and cuts long ones to the fixed size.
        body.resize(fuzz::kEventPatchInput, 0);
        in.insert(in.end(), body.begin(), body.end());
    }
    in.insert(in.end(), events.begin(), events.end());
    return in;
}

std::vector<std::pair<std::string, Bytes>> eventSeeds() {
    // The busy list has only two patches, so each of them fills two of the four slots.
    const std::vector<Bytes> plain = {plainPatch(3, 8), plainPatch(1, 2), plainPatch(4, 1), plainPatch(2, 64)};
    const std::vector<Bytes> busy = {busyPatch(), plainPatch(1, 4)};
    return {
        {"note", eventInput(0, plainGlobals(), plain, {0x90, 60, 100, 0xFD, 40, 0x80, 60, 0, 0xFD, 40})},
        {"chord", eventInput(0, busyGlobals(), busy,
                             {0xC1, 1, 0x91, 48, 90, 52, 90, 55, 90, 0xFD, 30, 0xB1, 1, 100, 7, 80, 0xE1, 0, 127, 0xFD,
                              60, 0x91, 48, 0, 52, 0, 0xFD, 20, 0xB1, 123, 0, 0xFD, 10})},
        {"speech", eventInput(2, plainGlobals(), plain,
                              {0xBF, 4, 1, 5, 70, 0x9F, 57, 90, 0xFD, 50, 0x8F, 57, 0, 0x9F, 57, 90, 0xFD, 50, 0xBF, 4,
                               3, 4, 80, 0xFD, 80, 0xBF, 120, 0, 0xFD, 10})},
        {"reset", eventInput(5, busyGlobals(), busy,
                             {0x90, 30, 127, 31, 127, 0xA0, 1, 2, 0xD0, 5, 0xFF, 0x92, 70, 64, 0xF8, 0xFD, 30, 0x92, 72,
                              64, 0xFD, 200})},
    };
}

Bytes speechInput(uint8_t rate, const std::vector<std::string>& texts, const Bytes& commands) {
    // The layout is one rate byte and one count byte, which wraps above 255 texts. Each text is
    // followed by a zero byte, and the command bytes come last.
    Bytes in{rate, uint8_t(texts.size())};
    for (const auto& t : texts) {
        in.insert(in.end(), t.begin(), t.end());
        in.push_back(0);
    }
    in.insert(in.end(), commands.begin(), commands.end());
    return in;
}

std::vector<std::pair<std::string, Bytes>> speechSeeds() {
    // Render a frame, then tick; note on and off; select texts and speeds with controller 4.
    const Bytes walk = {4, 127, 0, 4, 127, 8, 4, 127, 1, 0, 4, 127, 2, 0, 4, 127, 56, 4, 127, 56, 4, 127};
    // The values written as 3 + 3 * 8 and 3 + 4 * 8 are 27 and 35.
    const Bytes controls = {3 + 3 * 8, 1, 0, 4, 127, 3 + 3 * 8, 90, 24, 4, 127, 3 + 4 * 8, 20, 0, 4, 200,
                            3 + 4 * 8, 120, 8, 4, 50, 5, 6, 0, 4, 127};
    return {
        {"plain", speechInput(0, {"hehlow wer ld"}, walk)},
        {"marks", speechInput(0, {"!IY_ !UW_ ", "3!ah", "2_ah", "ah_m"}, walk)},
        {"digits", speechInput(3, {"4ahm", "ah5", "7", "99999999999999aa", "0ah"}, controls)},
        {"names", speechInput(1, {"KWihixbixlixriyaasAXWHdhSIL", "\xC1", "", "ixih aX EH_"}, controls)},
        {"notable", Bytes{0, 255, 0, 4, 10, 3 + 3 * 8, 1, 0, 4, 127}},
    };
}

}  // namespace

int main(int argc, char** argv) {
    // Without a corpus directory, prints the usage line and exits with status 2.
    if (argc < 2) {
        std::fprintf(stderr, "usage: q3fuzzseeds CORPUS_DIR [EXTRA_IMAGE...]\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // Creates the target's directory if needed, then writes one file per seed, named exactly as
    // the seed with no extension.
    auto write = [&](const std::string& target, const std::vector<std::pair<std::string, Bytes>>& seeds) {
        std::filesystem::create_directories(root / target);
        for (const auto& [name, bytes] : seeds) put(root / target / name, bytes);
    };
    // The built image seeds are written first, so an extra image whose stem matches a seed name,
    // such as "note", replaces that seed.
    write("image", imageSeeds());
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        // Reads the whole file; a path that cannot be opened gives an empty seed.
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        write("image", {{std::filesystem::path(argv[i]).stem().string(), bytes}});
    }
    write("events", eventSeeds());
    write("speech", speechSeeds());
    write("midi", midiSeeds());
    write("songjson", songJsonSeeds());
    return 0;
}
