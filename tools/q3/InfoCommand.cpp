#include "tools/q3/InfoCommand.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

#include "base/LittleEndian.h"
#include "tools/song/SongImageDecoder.h"

namespace q3 {

std::string describeSong(const SongFile& song, bool json) {
    nlohmann::ordered_json j;
    j["file"] = song.name;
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
        j["texts"] = data.texts;
    }
    if (json) return j.dump(2) + "\n";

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
        for (size_t i = 0; i < data.texts.size(); ++i) out << "  " << i << ": \"" << data.texts[i] << "\"\n";
    }
    out << "validation      " << song.check.describe() << "\n";
    return out.str();
}

}  // namespace q3
