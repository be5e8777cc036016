#include "tools/q3/CompileCommand.h"

#include <algorithm>
#include <filesystem>

#include "loader/ImageParts.h"
#include "loader/MidiSong.h"
#include "tools/q3/OutputFile.h"
#include "loader/SongFile.h"
#include "loader/ToolError.h"
#include "song/SongCompiler.h"

namespace q3 {

std::vector<std::string> compileCommand(const std::string& song, const std::string& output, const std::string& bank,
                                        bool patchNames) {
    const SongKind kind = songKind(readWholeFile(song));
    checkOutputFolder(output);
    if (kind == SongKind::Image) {
        // Either an image already or nothing the tools read: the loader says which.
        inspectSongFile(song);
        throw ToolError(song + ": is a song image already; 'q3 decompile " + song +
                        " -o DIR' writes its sources, 'q3 render " + song + " -o OUT.wav' renders it");
    }
    if (kind != SongKind::Midi && !bank.empty()) throw ToolError("--bank " + bank + ": a bank applies to MIDI files only");
    CompiledSong compiled = kind == SongKind::Midi ? compileMidiSong(song, bank) : compileSong(song);
    std::vector<std::string> inputs = compiled.inputs;
    // The song is added to the files the compiler read, so an output that would overwrite any
    // source, the song included, is refused before anything is written.
    inputs.push_back(song);
    refuseInputAsOutput(output, inputs);
    const auto& names = compiled.patchNames;
    // The chunk is appended only when at least one patch has a name; if every name is empty the
    // image stays as compiled.
    if (patchNames && std::any_of(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); })) {
        const auto chunk = patchNamesChunk(names);
        compiled.image.insert(compiled.image.end(), chunk.begin(), chunk.end());
    }
    writeOutputFile(output, compiled.image);
    return compiled.warnings;
}

std::vector<std::string> decompileCommand(const std::string& image, const std::string& dir, bool fullPatches) {
    const SongFile song = loadSongFile(image);
    const DecompiledSong sources = decompileImage(song.bytes.data(), song.bytes.size(), fullPatches, song.patchNames);
    // An empty image name means the embedded song, which has no file to overwrite, so the check is
    // skipped.
    if (!image.empty())
        for (const auto& [name, bytes] : sources.files) refuseInputAsOutput((std::filesystem::path(dir) / name).string(), {image});
    OutputFolder folder(dir);
    for (const auto& [name, bytes] : sources.files) folder.write(name, bytes);
    const std::vector<std::string> replaced = folder.commit();
    std::vector<std::string> notes = sources.warnings;
    if (!replaced.empty()) {
        std::string list;
        // Joins the names with commas, e.g. "song.json, song.mid".
        for (const auto& name : replaced) list += (list.empty() ? "" : ", ") + name;
        notes.push_back(dir + ": replaced " + std::to_string(replaced.size()) + " earlier files: " + list);
    }
    return notes;
}

}  // namespace q3
