/*
 * Builds q3 info's report on a song image, as text or as JSON. describeSong fills a JSON object
 * with the header words and decoded contents. It then adds a silent play-through that finds notes
 * without a voice and, with sizes, each image part's xz size and the estimated player weight. The
 * text form reads its header fields back from that object and lists the rest with writeContents,
 * so both forms show the same numbers. Bytes in names and texts are escaped per form: C escapes
 * for a terminal, Latin-1 code points for JSON.
 */
#include "tools/q3/InfoCommand.h"

#include <lzma.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "base/LittleEndian.h"
#include "base/RateConstants.h"
#include "synth/Synth.h"
#include "loader/ImageParts.h"
#include "loader/ToolError.h"
#include "song/SongFeatures.h"
#include "song/SongImageDecoder.h"
#include "tools/q3/PlayerWeight.h"
#include "tools/q3/RenderCommand.h"
#include "tools/q3/VoiceShortageLog.h"

namespace q3 {

// xz -9e, with the dictionary cut to the smallest power of two that holds the data: no match
// reaches further back than the data, so the size is -9e's, without preparing (and clearing) the
// 64-MiB dictionary and its match finder for a few kilobytes.
size_t xzSize(const uint8_t* data, size_t size) {
    lzma_options_lzma options;
    // lzma_lzma_preset returns nonzero when the preset is not supported, so any nonzero result is
    // a failure.
    if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME)) throw ToolError("xz compression failed");
    // Starting at liblzma's 4 KiB minimum, the size doubles until it holds the whole input or
    // reaches the preset's own size; e.g. 10000 bytes give 16 KiB.
    uint32_t dictionary = LZMA_DICT_SIZE_MIN;
    while (dictionary < size && dictionary < options.dict_size) dictionary *= 2;
    options.dict_size = dictionary;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // lzma_stream_buffer_bound is the worst case, so the encoder has room even for data that does
    // not compress.
    std::vector<uint8_t> out(lzma_stream_buffer_bound(size));
    size_t written = 0;
    // With LZMA_CHECK_NONE the stream carries no check bytes; `written` receives the stream's
    // length, and the bytes themselves are discarded.
    if (lzma_stream_buffer_encode(filters, LZMA_CHECK_NONE, nullptr, data, size, out.data(), &written, out.size()) !=
        LZMA_OK)
        throw ToolError("xz compression failed");
    return written;
}

namespace {

size_t noteCount(const ChannelEvents& ch) {
    size_t n = 0;
    // Only events with a velocity above zero count; the comparison adds 0 or 1.
    for (const auto& e : ch.notes) n += e.velocity > 0;
    return n;
}

std::string patchLabel(const SongFile& song, size_t program) {
    // A program past the stored names, or a file without the names chunk, gets an empty label.
    return program < song.patchNames.size() ? song.patchNames[program] : "";
}

// The patches a channel's notes play, in the order they come: patch 0 until its first program
// change (a change at a note's tick applies to that note).
std::vector<uint8_t> channelPatches(const ChannelEvents& ch) {
    std::vector<uint8_t> used;
    auto use = [&](uint8_t p) {
        // A linear search keeps first-use order and skips repeats; at most 256 distinct patches
        // can appear.
        if (std::find(used.begin(), used.end(), p) == used.end()) used.push_back(p);
    };
    size_t next = 0;
    uint8_t current = 0;
    for (const auto& note : ch.notes) {
        if (note.velocity == 0) continue;
        while (next < ch.programs.size() && ch.programs[next].tick <= note.tick) current = ch.programs[next++].value;
        use(current);
    }
    return used;
}

// A text for a terminal: bytes outside printable ASCII (control bytes could clear the screen or
// retitle the window) and the backslash and quote are written as C escapes.
std::string printable(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            // Five bytes hold "\xNN" and the terminator; e.g. byte 0x1B becomes \x1b.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    return out;
}

// Bytes for a JSON string: each byte becomes the code point of the same number (Latin-1), so any
// bytes give valid JSON and the bytes can be recovered; the dump writes those above 127 as \u00XX.
std::string latin1(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c < 0x80) {
            out += char(c);
        } else {
            // Two-byte UTF-8 for U+0080 to U+00FF: e.g. byte 0xE9 becomes 0xC3 0xA9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A file name for JSON: as it is when it is UTF-8, else its bytes as code points.
std::string fileName(const std::string& name) {
    try {
        (void)nlohmann::json(name).dump();
        return name;
    } catch (const nlohmann::json::type_error&) {
        return latin1(name);
    }
}

}  // namespace

std::vector<std::string> infoWarnings(const SongFile& song) {
    // Bytes past the speech block are the song only when they are the patch-names chunk.
    std::vector<std::string> warnings;
    // Applies only to a valid image; a trailer that yielded patch names is the names chunk, and
    // any other trailer is reported at the offset where the image ends.
    if (song.check.ok && !song.trailer.empty() && song.patchNames.empty())
        warnings.push_back(song.name + ": offset " + std::to_string(song.bytes.size()) + ": " +
                           std::to_string(song.trailer.size()) + " bytes after the speech block are not part of the song");
    return warnings;
}

namespace {

// The decoded song's duration, tempos, channels, patches and texts, as JSON fields.
void addContents(nlohmann::ordered_json& j, const SongFile& song, const SongData& data) {
    // lastEventFrame counts frames at kBaseRate, so the quotient is seconds.
    j["durationSeconds"] = double(song.check.lastEventFrame) / kBaseRate;
    auto tempos = nlohmann::ordered_json::array();
    for (const auto& t : data.tempos)
        tempos.push_back({{"tick", t.tick},
                          {"microsPerBeat", t.microsPerBeat},
                          {"timeSignature", std::to_string(t.numerator) + "/" + std::to_string(t.denominator)},
                          {"clocksPerClick", t.extra}});
    j["tempos"] = tempos;
    auto channels = nlohmann::ordered_json::array();
    // Channels with no note events are left out, and channels are numbered from 1.
    for (int c = 0; c < 16; ++c) {
        const auto& ch = data.channels[c];
        if (ch.notes.empty()) continue;
        nlohmann::ordered_json cj{{"channel", c + 1},
                                  {"notes", noteCount(ch)},
                                  {"programs", ch.programs.size()},
                                  {"pitchBends", ch.pitchBends.size()}};
        auto controllers = nlohmann::ordered_json::array();
        // One count per controller list, in stored order.
        for (const auto& list : ch.controllers) controllers.push_back(list.size());
        cj["controllers"] = controllers;
        auto patches = nlohmann::ordered_json::array();
        for (const uint8_t p : channelPatches(ch)) patches.push_back({{"program", p}, {"name", latin1(patchLabel(song, p))}});
        cj["patches"] = patches;
        channels.push_back(cj);
    }
    j["channels"] = channels;
    auto patches = nlohmann::ordered_json::array();
    for (size_t p = 0; p < data.patches.size(); ++p)
        patches.push_back({{"program", p}, {"name", latin1(patchLabel(song, p))}, {"bytes", data.patches[p].size()}});
    j["patches"] = patches;
    j["globalsSize"] = data.globals.size();
    auto texts = nlohmann::ordered_json::array();
    for (const auto& t : data.texts) texts.push_back(latin1(t));
    j["texts"] = texts;
}

// The same, as the text listing's lines.
void writeContents(std::ostringstream& out, const SongFile& song, const SongData& data) {
    char line[160];
    std::snprintf(line, sizeof line, "%.3f", double(song.check.lastEventFrame) / kBaseRate);
    out << "duration        " << line << " s at 44100 Hz (to the last event)\n";
    for (const auto& t : data.tempos) {
        // A zero microsPerBeat prints 0.00 rather than dividing by zero; e.g. 500000 us per beat
        // gives 120.00 beats per minute.
        std::snprintf(line, sizeof line, "tempo           tick %u: %.2f beats per minute (%u us per beat), %d/%d\n",
                      t.tick, t.microsPerBeat ? 60e6 / t.microsPerBeat : 0.0, t.microsPerBeat, t.numerator,
                      t.denominator);
        out << line;
    }
    out << "channel  notes  programs  bends  controllers 1-7  patches played\n";
    for (int c = 0; c < 16; ++c) {
        const auto& ch = data.channels[c];
        if (ch.notes.empty()) continue;
        // The widths line the numbers up under the column header above.
        std::snprintf(line, sizeof line, "%7d %6zu %9zu %6zu ", c + 1, noteCount(ch), ch.programs.size(),
                      ch.pitchBends.size());
        out << line;
        for (const auto& list : ch.controllers) out << ' ' << list.size();
        // The first patch follows two spaces, each later one a comma.
        const char* separator = "  ";
        for (const uint8_t p : channelPatches(ch)) {
            const std::string name = printable(patchLabel(song, p));
            out << separator << int(p);
            if (!name.empty()) out << " \"" << name << '"';
            separator = ", ";
        }
        out << "\n";
    }
    out << "patches         " << data.patches.size() << "\n";
    for (size_t p = 0; p < data.patches.size(); ++p) {
        const std::string name = printable(patchLabel(song, p));
        std::snprintf(line, sizeof line, "  %3zu: %4zu bytes  %s\n", p, data.patches[p].size(), name.c_str());
        out << line;
    }
    out << "globals size    " << data.globals.size() << "\n";
    out << "texts           " << data.texts.size() << "\n";
    for (size_t i = 0; i < data.texts.size(); ++i) out << "  " << i << ": \"" << printable(data.texts[i]) << "\"\n";
}

}  // namespace

std::string describeSong(const SongFile& song, bool json, bool sizes, double voiceCheckSeconds) {
    nlohmann::ordered_json j;
    j["file"] = fileName(song.name);
    j["bytes"] = song.fileBytes;
    j["valid"] = song.check.ok;
    j["validation"] = song.check.describe();
    // The first three little-endian words are read only when 12 bytes exist, so a short invalid
    // file still gets a description.
    if (song.bytes.size() >= 12) {
        j["ticksPerBeat"] = readU32(song.bytes.data());
        j["songLength"] = readU32(song.bytes.data() + 4);
        j["globalEvents"] = readU32(song.bytes.data() + 8);
    }
    SongData data;
    std::vector<ImagePart> parts;
    std::vector<size_t> packed;
    size_t packedWhole = 0;
    SongFeatures features;
    PlayerWeight weight;
    VoiceShortageLog voices;
    // Notes that find no voice: the song played through silently to its last event (a song longer
    // than voiceCheckSeconds is not played).
    const bool voicesChecked = song.check.ok && double(song.check.lastEventFrame) / kBaseRate <= voiceCheckSeconds;
    if (song.check.ok) {
        data = decodeSongImage(song.bytes.data(), song.bytes.size());
        addContents(j, song, data);
        if (voicesChecked) {
            // One frame past the last event, so that event's own frame is played too.
            voices = checkVoices(song.bytes, kBaseRate, song.check.lastEventFrame + 1);
            auto vj = nlohmann::ordered_json::array();
            const auto held = voices.totals(VoiceShortageLog::kStolenHeld);
            const auto releasing = voices.totals(VoiceShortageLog::kStolenReleasing);
            const auto dropped = voices.totals(VoiceShortageLog::kDropped);
            for (int c = 0; c < 16; ++c) {
                // Channels with no stolen, cut or dropped notes are left out.
                if (!held[c] && !releasing[c] && !dropped[c]) continue;
                auto times = nlohmann::ordered_json::array();
                // Each listed channel scans the whole event log and keeps its own events.
                for (const auto& e : voices.events())
                    if (e.channel == c)
                        times.push_back({{"seconds", double(e.frame) / kBaseRate},
                                         {"kind", e.kind == VoiceShortageLog::kStolenHeld        ? "stolen"
                                                  : e.kind == VoiceShortageLog::kStolenReleasing ? "releaseCut"
                                                                                                 : "dropped"},
                                         {"notes", e.count}});
                vj.push_back({{"channel", c + 1}, {"stolen", held[c]}, {"releaseCut", releasing[c]},
                              {"dropped", dropped[c]}, {"at", times}});
            }
            j["voiceShortage"] = vj;
        }
        if (sizes) {
            // The trailer is joined back on, so the parts cover the whole file, names chunk
            // included.
            std::vector<uint8_t> file = song.bytes;
            file.insert(file.end(), song.trailer.begin(), song.trailer.end());
            parts = imageParts(file.data(), file.size());
            auto sj = nlohmann::ordered_json::array();
            for (const auto& p : parts) {
                // Each part is compressed alone, in part order, so packed[i] belongs to parts[i]
                // in the listing.
                packed.push_back(xzSize(file.data() + p.offset, p.size));
                sj.push_back({{"part", p.name}, {"bytes", p.size}, {"xz", packed.back()}});
            }
            // The whole file is also compressed at once, since matches across parts can make this
            // differ from the sum of the parts.
            packedWhole = xzSize(file.data(), file.size());
            j["sizes"] = sj;
            j["xzBytes"] = packedWhole;
            // What a player built for this song carries, and what it would weigh.
            features = SongFeatures::ofImage(song.bytes.data());
            weight = estimatePlayerWeight(features, song.bytes.data(), song.bytes.size());
            j["player"] = {{"carries", features.describe()},
                           {"leavesOut", weight.leftOut},
                           {"packedSongBytes", weight.packedSong},
                           {"i686Bytes", weight.bytes},
                           {"estimate", kPlayerWeightMethod}};
        }
    }
    if (json) return j.dump(2, ' ', true) + "\n";

    std::ostringstream out;
    out << song.name << ": " << song.fileBytes << " bytes\n";
    // These fields exist only when the image had its 12 header bytes.
    if (j.contains("ticksPerBeat"))
        out << "ticks per beat  " << j["ticksPerBeat"] << "\nsong length     " << j["songLength"]
            << " ticks\nglobal events   " << j["globalEvents"] << "\n";
    if (song.check.ok) {
        writeContents(out, song, data);
        // Within a valid image, the voices go unchecked only when the song is longer than
        // voiceCheckSeconds.
        if (!voicesChecked) {
            out << "voices          not checked (the song is longer than " << int(kDefaultMaxRenderSeconds) << " s)\n";
        } else if (voices.empty()) {
            out << "voices          every note finds a voice (none stolen, cut or dropped)\n";
        } else {
            out << "voices          notes that found no voice of their own (times to within a 21 ms pass):\n";
            for (const auto& l : voices.describe(kBaseRate)) out << "  " << l << "\n";
        }
        char line[160];
        if (sizes) {
            out << "part              bytes       xz\n";
            for (size_t i = 0; i < parts.size(); ++i) {
                std::snprintf(line, sizeof line, "  %-12s %8zu %8zu\n", parts[i].name.c_str(), parts[i].size, packed[i]);
                out << line;
            }
            // The total row sets the file's full byte count beside the size of the whole file
            // compressed in one stream.
            std::snprintf(line, sizeof line, "  %-12s %8zu %8zu  (the whole image compressed at once)\n", "total",
                          song.fileBytes, packedWhole);
            out << line;
            out << "player          built for this song, it carries:\n";
            for (const auto& l : features.describe()) out << "  " << l << "\n";
            std::string left;
            for (const auto& l : weight.leftOut) left += (left.empty() ? "" : ", ") + l;
            out << "  it leaves out: " << (left.empty() ? "nothing" : left) << "\n";
            out << "  the song packs to " << weight.packedSong << " bytes in it\n";
            out << "  i686 q3player.exe: about " << weight.bytes << " bytes (estimate: " << kPlayerWeightMethod << ")\n";
        }
    }
    // The validation line comes last, and is written for invalid files too.
    out << "validation      " << song.check.describe() << "\n";
    return out.str();
}

}  // namespace q3
