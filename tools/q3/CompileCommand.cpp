#include "tools/q3/CompileCommand.h"

#include "tools/q3/MidiSong.h"
#include "tools/q3/OutputFile.h"
#include "tools/q3/SongFile.h"
#include "tools/q3/ToolError.h"
#include "tools/song/SongCompiler.h"

namespace q3 {

std::vector<std::string> compileCommand(const std::string& song, const std::string& output, const std::string& bank) {
    const bool midi = isMidiFile(readWholeFile(song));
    if (!midi && !bank.empty()) throw ToolError("--bank " + bank + ": a bank applies to MIDI files only");
    const CompiledSong compiled = midi ? compileMidiSong(song, bank) : compileSong(song);
    writeOutputFile(output, compiled.image);
    return compiled.warnings;
}

std::vector<std::string> decompileCommand(const std::string& image, const std::string& dir, bool fullPatches) {
    const SongFile song = loadSongFile(image);
    const DecompiledSong sources = decompileImage(song.bytes.data(), song.bytes.size(), fullPatches);
    OutputFolder folder(dir);
    for (const auto& [name, bytes] : sources.files) folder.write(name, bytes);
    const std::vector<std::string> replaced = folder.commit();
    std::vector<std::string> notes = sources.warnings;
    if (!replaced.empty()) {
        std::string list;
        for (const auto& name : replaced) list += (list.empty() ? "" : ", ") + name;
        notes.push_back(dir + ": replaced " + std::to_string(replaced.size()) + " earlier files: " + list);
    }
    return notes;
}

}  // namespace q3
