#include "tools/q3/InfoCommand.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

#include "synth/Synth.h"
#include "tools/song/SongImageDecoder.h"

namespace q3 {

namespace {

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
    std::vector<std::string> warnings;
    if (song.check.ok && song.check.usedBytes < song.bytes.size())
        warnings.push_back(song.name + ": offset " + std::to_string(song.check.usedBytes) + ": " +
                           std::to_string(song.bytes.size() - song.check.usedBytes) +
                           " bytes after the speech block are not part of the song");
    return warnings;
}

std::string describeSong(const SongFile& song, bool json) {
    nlohmann::ordered_json j;
    j["file"] = fileName(song.name);
    j["bytes"] = song.bytes.size();
    j["valid"] = song.check.ok;
    j["validation"] = song.check.describe();
    if (song.bytes.size() >= 12) {
        j["ticksPerBeat"] = readU32(song.bytes.data());
        j["songLength"] = readU32(song.bytes.data() + 4);
        j["globalEvents"] = readU32(song.bytes.data() + 8);
    }
    SongData data;
    if (song.check.ok) {
        data = decodeSongImage(song.bytes.data(), song.bytes.size());
        j["durationSeconds"] = double(song.check.lastEventFrame) / 44100.0;
        auto tempos = nlohmann::ordered_json::array();
        for (const auto& t : data.tempos)
            tempos.push_back({{"tick", t.tick}, {"microsPerBeat", t.microsPerBeat},
                              {"timeSignature", {t.numerator, t.denominator, t.extra}}});
        j["tempos"] = tempos;
        auto channels = nlohmann::ordered_json::array();
        for (int c = 0; c < 16; ++c) {
            const auto& ch = data.channels[c];
            if (ch.notes.empty()) continue;
            nlohmann::ordered_json cj{{"channel", c},
                                      {"notes", ch.notes.size()},
                                      {"programs", ch.programs.size()},
                                      {"pitchBends", ch.pitchBends.size()}};
            auto controllers = nlohmann::ordered_json::array();
            for (const auto& list : ch.controllers) controllers.push_back(list.size());
            cj["controllers"] = controllers;
            channels.push_back(cj);
        }
        j["channels"] = channels;
        j["patches"] = data.patches.size();
        j["globalsSize"] = data.globals.size();
        auto texts = nlohmann::ordered_json::array();
        for (const auto& t : data.texts) texts.push_back(latin1(t));
        j["texts"] = texts;
    }
    if (json) return j.dump(2, ' ', true) + "\n";

    std::ostringstream out;
    out << song.name << ": " << song.bytes.size() << " bytes\n";
    if (j.contains("ticksPerBeat"))
        out << "ticks per beat  " << j["ticksPerBeat"] << "\nsong length     " << j["songLength"]
            << " ticks\nglobal events   " << j["globalEvents"] << "\n";
    if (song.check.ok) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", double(song.check.lastEventFrame) / 44100.0);
        out << "duration        " << seconds << " s at 44100 Hz (to the last event)\n";
        for (const auto& t : data.tempos)
            out << "tempo           tick " << t.tick << ": " << t.microsPerBeat << " us per beat, "
                << int(t.numerator) << "/" << int(t.denominator) << " (" << int(t.extra) << ")\n";
        out << "channel  notes  programs  bends  controllers 1-7\n";
        for (int c = 0; c < 16; ++c) {
            const auto& ch = data.channels[c];
            if (ch.notes.empty()) continue;
            char line[128];
            std::snprintf(line, sizeof line, "%7d %6zu %9zu %6zu ", c, ch.notes.size(), ch.programs.size(),
                          ch.pitchBends.size());
            out << line;
            for (const auto& list : ch.controllers) out << ' ' << list.size();
            out << "\n";
        }
        out << "patches         " << data.patches.size() << "\nglobals size    " << data.globals.size() << "\n";
        out << "texts           " << data.texts.size() << "\n";
        for (size_t i = 0; i < data.texts.size(); ++i) out << "  " << i << ": \"" << printable(data.texts[i]) << "\"\n";
    }
    out << "validation      " << song.check.describe() << "\n";
    return out.str();
}

}  // namespace q3
