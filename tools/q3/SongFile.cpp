#include "tools/q3/SongFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "data/EmbeddedSong.h"
#include "tools/q3/MidiSong.h"
#include "tools/q3/ToolError.h"
#include "tools/song/SongCompiler.h"
#include "tools/song/SourceError.h"

namespace q3 {

std::vector<uint8_t> readWholeFile(const std::string& path) {
    try {
        return readSourceFile(path);
    } catch (const SourceError& e) {
        throw ToolError(e.what());
    }
}

void writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw ToolError(path + ": cannot write: " + std::strerror(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) {
        std::remove(tmp.c_str());
        throw ToolError(path + ": cannot write: " + std::strerror(errno));
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::remove(tmp.c_str());
        throw ToolError(path + ": cannot write: " + std::strerror(error));
    }
}

SongFile inspectSongFile(const std::string& path, int32_t rate, const std::string& bank) {
    SongFile song;
    bool midi = false;
    if (path.empty()) {
        song.name = "embedded song";
        song.bytes.assign(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
    } else {
        song.name = path;
        song.bytes = readWholeFile(path);
        midi = isMidiFile(song.bytes);
        const bool json = !midi && path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0;
        song.inputs = {path};
        if (midi || json) {
            CompiledSong compiled = midi ? compileMidiSong(path, bank, rate) : compileSong(path, readSourceFile, rate);
            song.bytes = std::move(compiled.image);
            song.warnings = std::move(compiled.warnings);
            if (!compiled.inputs.empty()) song.inputs = std::move(compiled.inputs);
            // The built-in bank is no file.
            std::erase(song.inputs, std::string(kBuiltInBankName));
        }
    }
    if (!bank.empty() && !midi) throw ToolError("--bank " + bank + ": a bank applies to MIDI files only");
    song.check = validateSongImage(song.bytes.data(), song.bytes.size(), rate);
    return song;
}

SongFile loadSongFile(const std::string& path, int32_t rate, const std::string& bank) {
    SongFile song = inspectSongFile(path, rate, bank);
    if (!song.check.ok) throw ToolError(song.name + ": " + song.check.describe());
    return song;
}

}  // namespace q3
