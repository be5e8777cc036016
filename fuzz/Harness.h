#pragma once
// Drivers that run untrusted bytes through the player, the synthesizer, the speech synthesizer and
// the song toolchain. The fuzz targets call them on every input; the reliability tests replay saved
// inputs through them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/RateConstants.h"
#include "player/SongImageValidator.h"
#include "player/SongPlayer.h"
#include "synth/PatchLayout.h"
#include "synth/speech/SpeechSynth.h"
#include "synth/Synth.h"
#include "loader/ImageParts.h"
#include "loader/SongFile.h"
#include "loader/ToolError.h"
#include "song/GeneralMidi.h"
#include "song/MidiFile.h"
#include "song/PatchCodec.h"
#include "song/SongCompiler.h"
#include "song/SongImageBuilder.h"
#include "song/SourceError.h"
#include "tools/q3/InfoCommand.h"

namespace q3::fuzz {

// What a driver saw: an empty `fault` means every output sample was finite and nothing disagreed.
struct RunResult {
    std::string fault;
    uint64_t frames = 0;  // frames rendered
    bool accepted = false;  // the image was valid, or the sources compiled
    bool ok() const { return fault.empty(); }
};

inline bool allFinite(const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i])) return false;
    return true;
}

// Sample rates the drivers choose from: the common ones and the edges the tools accept.
inline constexpr int32_t kRates[] = {44100, 48000, 22050, 96000, 11025, 8000, 32000, 96468};
inline constexpr size_t kRateCount = sizeof(kRates) / sizeof(kRates[0]);

// The end of every fuzz target's entry point: a fault is reported and aborts, so the fuzzer keeps
// the input.
inline int abortOnFault(const char* target, const RunResult& result) {
    if (!result.ok()) {
        std::fprintf(stderr, "%s: %s\n", target, result.fault.c_str());
        std::abort();
    }
    return 0;
}

// ---- Song images ------------------------------------------------------------------------------

// Frames each play of an image renders: several pulls and control frames, short enough that the
// fuzzer tries many images rather than long renders of a few.
inline constexpr uint32_t kImagePlayFrames = 1024;
// `q3 info` plays a song through to find notes without a voice: only songs up to this long.
inline constexpr double kVoiceCheckSeconds = 2.0;

// Every image the validator accepts is opened, played from the start for kImagePlayFrames and,
// when it lasts longer, played again from a little before its last event. The pulls vary in size
// as the sound output's do. With `decompile`, it is then decompiled: the slowest step, which the
// target takes for the inputs whose size is a multiple of 4 and the replay for all.
inline RunResult runImage(const uint8_t* data, size_t size, bool decompile = true) {
    constexpr int32_t kRate = kBaseRate;
    RunResult result;
    const ImageCheck check = validateSongImage(data, size, kRate);
    if (!check.ok) return result;
    result.accepted = true;
    static const std::unique_ptr<SongPlayer> player(new SongPlayer());
    static const std::unique_ptr<StereoFrame[]> buffer(new StereoFrame[4096]);
    player->init();
    player->synth.setFixedSeed(1);
    if (!player->open(data, kRate)) {
        result.fault = "the player refused an image the validator accepted";
        return result;
    }
    static constexpr uint32_t kPulls[] = {941, 1, 280, 128, 4096, 7, 926, 2048, 129};
    size_t pullIndex = size % (sizeof(kPulls) / sizeof(kPulls[0]));
    auto playFor = [&](int32_t startMs) {
        player->play(startMs);
        for (uint32_t left = kImagePlayFrames; left > 0 && result.ok();) {
            uint32_t n = kPulls[pullIndex];
            pullIndex = (pullIndex + 1) % (sizeof(kPulls) / sizeof(kPulls[0]));
            if (n > left) n = left;
            player->render(buffer.get(), n, false);
            if (!allFinite(&buffer[0].left, 2 * size_t(n)))
                result.fault = "non-finite sample within " + std::to_string(n) + " frames after frame " +
                               std::to_string(result.frames) + " (start " + std::to_string(startMs) + " ms)";
            result.frames += n;
            left -= n;
        }
    };
    playFor(0);
    if (result.ok() && check.lastEventFrame > uint64_t(kImagePlayFrames)) {
        const uint64_t start = (check.lastEventFrame - kImagePlayFrames / 2) * 1000 / kRate;
        playFor(static_cast<int32_t>(start));
    }
    player->close();
    if (!result.ok() || !decompile) return result;
    // q3 decompile: sources for every valid image, or a SourceError for what they cannot hold.
    try {
        decompileImage(data, size);
    } catch (const SourceError&) {
    } catch (const std::exception& e) {
        result.fault = std::string("decompileImage threw something other than a SourceError: ") + e.what();
    }
    return result;
}

// ---- Event streams ----------------------------------------------------------------------------

// Layout of an events input:
//   byte 0          sample rate (index into kRates)
//   22 bytes        globals (each taken modulo 128)
//   4 x 114 bytes   patches: 88 parameter bytes (modulo 128), polyphony, modulation entry count,
//                   then 8 entries of 3 bytes; a count above 8 repeats the 8 entries in turn
//   the rest        event bytes. Each 0xFD ends a stream; the byte after it sets how many frames
//                   are rendered before the next stream (1 + 17 x byte).
// All 128 programs map onto the 4 patches, so every program change finds a patch.
inline constexpr size_t kEventPatches = 4;
inline constexpr size_t kEventModEntries = 8;
inline constexpr size_t kEventPatchInput = patch::kHeaderSize + kEventModEntries * patch::kModEntrySize;
inline constexpr size_t kEventHeader = 1 + globals::kSize + kEventPatches * kEventPatchInput;

// Data bytes each channel message carries, by status high nibble 8..E.
inline int messageDataBytes(int status) {
    static constexpr int kLength[7] = {2, 2, 2, 2, 1, 1, 2};
    return status >= 0x80 && status < 0xF0 ? kLength[(status >> 4) - 8] : 0;
}

// Turns one run of event bytes (no 0xFD inside) into a stream the synthesizer can read to its end:
// a last message cut short is completed with zero data bytes, then 0xFD ends it. `running` is the
// synthesizer's running status when the stream starts.
inline void frameStream(const uint8_t* bytes, size_t count, int32_t running, std::vector<uint8_t>* out) {
    out->clear();
    int pending = 0;  // data bytes the current message still needs
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (b >= 0x80) {
            // A status before the previous message is complete: the reader would take it as data.
            out->insert(out->end(), pending, 0);
            out->push_back(b);
            running = b < 0xF0 ? b : 0;  // system statuses (0xFF resets everything) clear it
            pending = messageDataBytes(running);
            continue;
        }
        if (running < 0x80) break;  // data with no status ends the stream
        if (pending == 0) pending = messageDataBytes(running);  // a message in running status
        out->push_back(b);
        --pending;
    }
    out->insert(out->end(), pending, 0);
    out->push_back(0xFD);
}

inline RunResult runEvents(const uint8_t* data, size_t size) {
    RunResult result;
    std::vector<uint8_t> header(kEventHeader, 0);
    std::memcpy(header.data(), data, size < kEventHeader ? size : kEventHeader);
    const uint8_t* events = data + (size < kEventHeader ? size : kEventHeader);
    const size_t eventCount = size < kEventHeader ? 0 : size - kEventHeader;
    const int32_t rate = kRates[header[0] % kRateCount];

    // The patch block sits in a buffer of its exact size, so that a read past it is caught.
    std::vector<uint8_t> block;
    std::vector<uint32_t> bodyAt;
    uint32_t offset = 4 * 128;
    block.resize(offset);
    for (size_t p = 0; p < kEventPatches; ++p) {
        const uint8_t* in = &header[1 + globals::kSize + p * kEventPatchInput];
        bodyAt.push_back(offset);
        for (int i = 0; i < patch::kPolyphony; ++i) block.push_back(in[i] & 0x7F);
        block.push_back(in[patch::kPolyphony]);
        const uint8_t entries = in[patch::kModCount];
        block.push_back(entries);
        for (int e = 0; e < entries; ++e)
            for (int k = 0; k < patch::kModEntrySize; ++k)
                block.push_back(in[patch::kFirstModEntry + patch::kModEntrySize * (e % kEventModEntries) + k]);
        offset = static_cast<uint32_t>(block.size());
    }
    for (uint32_t program = 0; program < 128; ++program)
        for (int i = 0; i < 4; ++i) block[4 * program + i] = static_cast<uint8_t>(bodyAt[program % kEventPatches] >> (8 * i));
    const std::unique_ptr<uint8_t[]> patches(new uint8_t[block.size()]);
    std::memcpy(patches.get(), block.data(), block.size());

    uint8_t globalsBlock[globals::kSize];
    for (int i = 0; i < globals::kSize; ++i) globalsBlock[i] = header[1 + i] & 0x7F;
    static const char* const kTexts[] = {"hehlow", "!ah_m", "2ey3!ah", "KWih iyaas _", "", "1a dh er"};
    static const char* table[kMaxTexts] = {};
    for (size_t i = 0; i < sizeof(kTexts) / sizeof(kTexts[0]); ++i) table[i] = kTexts[i];

    static const std::unique_ptr<Synth> synth(new Synth());
    synth->setFixedSeed(3);
    synth->init(patches.get(), rate);
    synth->setGlobals(globalsBlock);
    synth->setSpeechTexts(table);

    // Enough for a second or two of audio whatever the input: the fuzzer should spend its time on
    // many inputs, not on long renders.
    const uint64_t maxFrames = 2 * uint64_t(rate);
    static std::vector<float> audio(2 * 4353);
    std::vector<uint8_t> stream;
    size_t pos = 0;
    while (pos < eventCount && result.ok() && result.frames < maxFrames) {
        size_t end = pos;
        while (end < eventCount && events[end] != 0xFD) ++end;
        frameStream(events + pos, end - pos, synth->runningStatus, &stream);
        synth->processEvents(stream.data());
        const uint32_t frames = end + 1 < eventCount ? 1 + 17u * events[end + 1] : 64;
        synth->render(audio.data(), static_cast<int32_t>(frames), nullptr, 0);
        if (!allFinite(audio.data(), 2 * size_t(frames)))
            result.fault = "non-finite sample within " + std::to_string(frames) + " frames after frame " +
                           std::to_string(result.frames) + " at " + std::to_string(rate) + " Hz";
        result.frames += frames;
        pos = end + 2;
    }
    return result;
}

// ---- Speech -----------------------------------------------------------------------------------

// Layout of a speech input:
//   byte 0      sample rate (index into kRates)
//   byte 1      number of texts (modulo 65; 255: no text table at all)
//   texts       that many texts, each ended by a NUL (or by the end of the input)
//   the rest    commands, one byte each, some followed by a value byte:
//               low 3 bits 0: tick 1 + (byte >> 3) times; 1: note on; 2: note off;
//               3: controller 1 + (byte >> 3) % 7 with the next byte (modulo 128);
//               4: render 1 + next byte frames; 5: reset; 6: set the texts again; 7: tick once.
inline RunResult runSpeech(const uint8_t* data, size_t size) {
    RunResult result;
    if (size < 2) return result;
    const int32_t rate = kRates[data[0] % kRateCount];
    const bool noTable = data[1] == 255;
    const int textCount = noTable ? 0 : data[1] % 65;
    size_t pos = 2;
    // Each text in a heap block of its exact length, so that a read past its NUL is caught.
    std::vector<std::unique_ptr<char[]>> storage;
    const char* table[kMaxTexts] = {};
    for (int t = 0; t < textCount; ++t) {
        size_t end = pos;
        while (end < size && data[end] != 0) ++end;
        storage.emplace_back(new char[end - pos + 1]);
        std::memcpy(storage.back().get(), data + pos, end - pos);
        storage.back()[end - pos] = 0;
        table[t] = storage.back().get();
        pos = end < size ? end + 1 : end;
    }

    static const std::unique_ptr<SpeechSynth> speech(new SpeechSynth());
    std::memset(static_cast<void*>(speech.get()), 0, sizeof(SpeechSynth));
    speech->setRates(RateConstants::forRate(rate));
    speech->init();
    speech->setTexts(noTable ? nullptr : table);

    StereoFrame frames[256];
    uint32_t phase = 0;
    while (pos < size && result.ok()) {
        const uint8_t op = data[pos++];
        const uint8_t value = pos < size ? data[pos] : 0;
        switch (op & 7) {
            case 0:
                for (int i = 0; i <= op >> 3; ++i) speech->tick();
                break;
            case 1: speech->noteOn(); break;
            case 2: speech->noteOff(); break;
            case 3:
                speech->controlChange(1 + (op >> 3) % 7, value & 0x7F);
                ++pos;
                break;
            case 4: {
                const int32_t count = 1 + value;
                ++pos;
                // A sawtooth excitation in the left samples, as the channel's voices would give.
                for (int32_t i = 0; i < count; ++i) {
                    phase += 0x01000000u;
                    frames[i].left = static_cast<float>(static_cast<int32_t>(phase)) * 0x1p-31f;
                    frames[i].right = 0.0f;
                }
                speech->render(frames, count);
                if (!allFinite(&frames[0].left, 2 * size_t(count)))
                    result.fault = "non-finite sample within " + std::to_string(count) + " frames after frame " +
                                   std::to_string(result.frames) + " at " + std::to_string(rate) + " Hz";
                result.frames += count;
                break;
            }
            case 5: speech->reset(); break;
            case 6: speech->setTexts(noTable ? nullptr : table); break;
            case 7: speech->tick(); break;
        }
    }
    return result;
}

// ---- Song sources ------------------------------------------------------------------------------

// A song file with 16 default patches and two texts. More patches would let every program of a
// MIDI file compile, but each costs the fuzzer a patch encoding per input; programs 16 and above
// reach the compiler's own refusal instead.
inline std::string songNamingMidi() {
    std::string json = R"({"midi": "song.mid", "texts": ["!hEH_ !lOW_ ", "2ey3!ah_m"], "patches": [)";
    for (int i = 0; i < 16; ++i) json += i ? ", {}" : "{}";
    return json + "]}";
}

// Serves the files of one compile from memory; any other name is a missing file.
inline SourceReader memoryReader(const std::map<std::string, std::vector<uint8_t>>& files) {
    return [&files](const std::string& path) {
        const auto it = files.find(path);
        if (it == files.end()) throw SourceError(path, "", "no such file");
        return it->second;
    };
}

// Compiles and checks what comes out; a SourceError is a clean refusal, anything else a fault.
inline void compileChecked(const SourceReader& reader, RunResult* result) {
    try {
        const CompiledSong song = compileSong("song.json", reader);
        const ImageCheck check = validateSongImage(song.image.data(), song.image.size());
        if (!check.ok) result->fault = "the compiler produced an invalid image: " + check.describe();
        result->accepted = true;
    } catch (const SourceError&) {
    } catch (const std::exception& e) {
        result->fault = std::string("compileSong threw something other than a SourceError: ") + e.what();
    }
}

// Arbitrary bytes as a MIDI file: the reader reads or refuses them with a MidiError; what it
// reads, the writer writes and the reader reads back to the same lists; the compiler turns a song
// naming the file, and the file alone with the General MIDI bank, into a valid image or refuses
// with a SourceError.
inline RunResult runMidi(const uint8_t* data, size_t size) {
    RunResult result;
    try {
        const MidiImport midi = readMidiFile(data, size);
        try {
            const std::vector<uint8_t> written = writeMidiFile(midi.song);
            const MidiImport again = readMidiFile(written.data(), written.size());
            if (again.song.ticksPerBeat != midi.song.ticksPerBeat || again.song.tempos != midi.song.tempos ||
                again.song.channels != midi.song.channels)
                result.fault = "the written MIDI file reads back into different lists";
        } catch (const MidiError&) {
            // Data the format cannot carry (the writer says so).
        }
    } catch (const MidiError&) {
    } catch (const std::exception& e) {
        result.fault = std::string("readMidiFile threw something other than a MidiError: ") + e.what();
    }
    if (!result.ok()) return result;
    static const std::string song = songNamingMidi();
    const std::map<std::string, std::vector<uint8_t>> files = {
        {"song.json", std::vector<uint8_t>(song.begin(), song.end())},
        {"song.mid", std::vector<uint8_t>(data, data + size)},
    };
    compileChecked(memoryReader(files), &result);
    if (!result.ok()) return result;
    // A MIDI file given to the tools directly: compiled with the General MIDI bank, loaded once.
    static const GeneralMidiBank bank = loadGeneralMidiBank(std::string(Q3_SOURCE_DIR) + "/data/patches/general-midi.json");
    const std::map<std::string, std::vector<uint8_t>> midiOnly = {{"song.mid", std::vector<uint8_t>(data, data + size)}};
    try {
        const CompiledSong compiled = compileMidiFile("song.mid", bank, memoryReader(midiOnly));
        const ImageCheck check = validateSongImage(compiled.image.data(), compiled.image.size());
        if (!check.ok) result.fault = "the General MIDI compiler produced an invalid image: " + check.describe();
    } catch (const SourceError&) {
    } catch (const std::exception& e) {
        result.fault = std::string("compileMidiFile threw something other than a SourceError: ") + e.what();
    }
    return result;
}

// Arbitrary text as song sources: the input up to its first NUL is song.json, the rest (if any) a
// second JSON file that every other .json name reads; song.mid is a small fixed file. The
// compiler gives a valid image or a SourceError; patch and globals objects that encode, decode
// to JSON that encodes to the same bytes.
inline RunResult runSongJson(const uint8_t* data, size_t size) {
    RunResult result;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t songSize = nul ? size_t(nul - data) : size;
    static const std::vector<uint8_t> midi = [] {
        SongData s;
        s.tempos = {{0, 500000}};
        s.channels[0].notes = {{0, 60, 100}, {96, 60, 0}, {96, 64, 90}, {200, 64, 0}};
        s.channels[15].notes = {{0, 57, 90}, {150, 57, 0}};
        s.channels[1].programs = {{0, 1}};
        s.channels[1].notes = {{10, 40, 100}, {300, 40, 0}};
        return writeMidiFile(s);
    }();
    const std::vector<uint8_t> songText(data, data + songSize);
    const std::vector<uint8_t> second = nul ? std::vector<uint8_t>(nul + 1, data + size) : std::vector<uint8_t>();
    // Any .mid name reads the fixed MIDI file; any other name the second file, when there is one.
    const SourceReader reader = [&](const std::string& path) {
        if (path == "song.json") return songText;
        if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".mid") == 0) return midi;
        if (!nul) throw SourceError(path, "", "no such file");
        return second;
    };
    const Json doc = Json::parse(data, data + songSize, nullptr, false);
    try {
        // Round trips of every patch and globals object the document holds.
        const JsonPlace place{"song.json", ""};
        auto roundTrip = [&](const Json& j, bool patch) {
            std::vector<uint8_t> bytes;
            try {
                bytes = patch ? encodePatch(j, place) : encodeGlobals(j, place);
            } catch (const SourceError&) {
                return;
            }
            for (bool full : {false, true}) {
                const Json back = patch ? decodePatch(bytes, full) : decodeGlobals(bytes, full);
                if ((patch ? encodePatch(back, place) : encodeGlobals(back, place)) != bytes)
                    result.fault = std::string(patch ? "a patch" : "globals") + " decoded" + (full ? " in full" : "") +
                                   " and encoded again gives other bytes";
            }
        };
        if (doc.is_object()) {
            if (const auto p = doc.find("patches"); p != doc.end() && p->is_array())
                for (const auto& entry : *p)
                    if (entry.is_object() && !entry.contains("base")) roundTrip(entry, true);
            if (const auto g = doc.find("globals"); g != doc.end()) roundTrip(*g, false);
        }
    } catch (const SourceError& e) {
        result.fault = std::string("decoded JSON does not encode again: ") + e.what();
    } catch (const std::exception& e) {
        result.fault = std::string("the patch codec threw something other than a SourceError: ") + e.what();
    }
    if (!result.ok()) return result;
    compileChecked(reader, &result);
    return result;
}


// ---- q3 info --sizes ---------------------------------------------------------------------------

// What `q3 info --sizes` and `q3 info --json --sizes` do with an image file, from its bytes on.
// `compressed`: measure each part with xz, as the tool does (slow at xz's strongest preset: the fuzz
// target measures them for the inputs whose size is a multiple of 64, the replay for all).
// `voiceCheckSeconds`: the longest song whose voices info checks by playing it.
inline RunResult describeImageFile(const uint8_t* data, size_t size, bool compressed,
                                   double voiceCheckSeconds = kVoiceCheckSeconds) {
    RunResult result;
    SongFile song;
    song.name = "song.img";
    song.kind = SongKind::Image;
    song.bytes.assign(data, data + size);
    try {
        splitImageFile(song, kBaseRate);
    } catch (const ToolError&) {
        return result;  // no image at all
    } catch (const std::exception& e) {
        result.fault = std::string("splitImageFile threw something other than a ToolError: ") + e.what();
        return result;
    }
    result.accepted = song.check.ok;
    try {
        infoWarnings(song);
        // The voice check plays the song through: only short songs, so that an input stays cheap.
        const std::string text = describeSong(song, false, compressed, voiceCheckSeconds);
        if (text.empty()) result.fault = "info printed nothing";
        const Json json = Json::parse(describeSong(song, true, compressed, voiceCheckSeconds), nullptr, false);
        if (json.is_discarded()) {
            result.fault = "info --json printed something other than JSON";
        } else if (compressed && song.check.ok) {
            // The parts add up to the file.
            size_t sum = 0;
            for (const auto& part : json["sizes"]) sum += part["bytes"].get<size_t>();
            if (sum != size) result.fault = "the parts' sizes add up to " + std::to_string(sum) + " of " + std::to_string(size) + " bytes";
        }
    } catch (const std::exception& e) {
        result.fault = std::string("describing the image threw: ") + e.what();
    }
    return result;
}

inline RunResult runInfoSizes(const uint8_t* data, size_t size) { return describeImageFile(data, size, size % 64 == 0); }

// ---- The patch names chunk ---------------------------------------------------------------------

// A valid image of four patches and a note on each of four channels, which names chunks follow.
inline const std::vector<uint8_t>& namedImage() {
    static const std::vector<uint8_t> image = [] {
        SongData s;
        s.globals = encodeGlobals(Json::object(), JsonPlace{"song.json", "/globals"});
        for (int p = 0; p < 4; ++p) {
            s.patches.push_back(encodePatch(Json{{"polyphony", 1 + p}}, JsonPlace{"song.json", "/patches"}));
            s.channels[p].programs = {{0, uint8_t(p)}};
            s.channels[p].notes = {{0, uint8_t(60 + p), 100}, {96, uint8_t(60 + p), 0}};
        }
        return buildSongImage(s);
    }();
    return image;
}

// Arbitrary bytes as the chunk after an image: the reader takes them as names or refuses them
// whole; names it takes write back to the same bytes; the image file with them is described as
// `q3 info` does and decompiled as `q3 decompile` does, and the decompiled sources compile back to
// the same image, the names in the patches they name (names of other bytes than UTF-8 as their
// Latin-1 reading).
inline RunResult runNamesChunk(const uint8_t* data, size_t size) {
    RunResult result;
    const std::vector<std::string> names = readPatchNamesChunk(data, size);
    if (!names.empty() && patchNamesChunk(names) != std::vector<uint8_t>(data, data + size)) {
        result.fault = "names read from a chunk write back to other bytes";
        return result;
    }
    std::vector<uint8_t> file = namedImage();
    file.insert(file.end(), data, data + size);
    // The voice check is the info target's; here it would only replay the same short song.
    result = describeImageFile(file.data(), file.size(), false, 0.0);
    if (!result.ok()) return result;
    if (!result.accepted) {
        result.fault = "the image with a chunk after it was refused";
        return result;
    }
    const std::vector<uint8_t>& image = namedImage();
    try {
        const DecompiledSong sources = decompileImage(image.data(), image.size(), false, names);
        std::map<std::string, std::vector<uint8_t>> files(sources.files.begin(), sources.files.end());
        const CompiledSong again = compileSong("song.json", memoryReader(files));
        if (again.image != image) result.fault = "the decompiled sources compile to another image";
        for (size_t p = 0; p < 4 && p < names.size() && result.ok(); ++p)
            if (again.patchNames.at(p) != jsonText(names[p]))
                result.fault = "patch " + std::to_string(p) + "'s name comes back as another";
        result.accepted = true;
    } catch (const SourceError&) {
        // Names the sources cannot carry are refused with the file and place.
    } catch (const std::exception& e) {
        result.fault = std::string("decompiling with names threw something other than a SourceError: ") + e.what();
    }
    return result;
}

}  // namespace q3::fuzz
