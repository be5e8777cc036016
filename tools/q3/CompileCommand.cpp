#include "tools/q3/CompileCommand.h"

#include <filesystem>
#include <system_error>

#include "tools/q3/MidiSong.h"
#include "tools/q3/SongFile.h"
#include "tools/q3/ToolError.h"
#include "tools/song/SongCompiler.h"

namespace q3 {

std::vector<std::string> compileCommand(const std::string& song, const std::string& output, const std::string& bank) {
    const bool midi = isMidiFile(readWholeFile(song));
    if (!midi && !bank.empty()) throw ToolError("--bank " + bank + ": a bank applies to MIDI files only");
    const CompiledSong compiled = midi ? compileMidiSong(song, bank) : compileSong(song);
    writeFileAtomically(output, compiled.image);
    return compiled.warnings;
}

std::vector<std::string> decompileCommand(const std::string& image, const std::string& dir, bool fullPatches) {
    const SongFile song = loadSongFile(image);
    const DecompiledSong sources = decompileImage(song.bytes.data(), song.bytes.size(), fullPatches);
    for (const auto& [name, bytes] : sources.files) {
        const std::filesystem::path path = std::filesystem::path(dir) / name;
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) throw ToolError(path.parent_path().string() + ": cannot create: " + ec.message());
        writeFileAtomically(path.string(), bytes);
    }
    return sources.warnings;
}

}  // namespace q3
