/*
 * Loads what the tools take as a song, a path or the embedded song, into a SongFile whose bytes
 * are a compiled image. MIDI files and JSON sources are compiled in memory; image files are split
 * from their trailing chunk. Every path ends with validateSongImage at the requested rate:
 * inspectSongFile returns a failing check for the caller to describe, and loadSongFile raises it.
 */
#include "loader/SongFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "data/EmbeddedSong.h"
#include "synth/Synth.h"
#include "loader/ImageParts.h"
#include "loader/MidiSong.h"
#include "loader/ToolError.h"
#include "song/InputFile.h"
#include "song/SongCompiler.h"
#include "song/SourceError.h"

namespace q3 {

std::vector<uint8_t> readWholeFile(const std::string& path) {
    try {
        // A SourceError from the reader is raised again as a ToolError with the same message.
        return readInputFile(path, kMaxImageFileSize, "song images");
    } catch (const SourceError& e) {
        throw ToolError(e.what());
    }
}

void checkOutputFolder(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // A bare file name has an empty parent and passes; with the error code the checks give false
    // instead of throwing.
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
        throw ToolError(path + ": cannot write: the folder " + folder.string() +
                        (std::filesystem::exists(folder, ec) ? " is not a folder" : " does not exist"));
}

SongKind songKind(const std::vector<uint8_t>& bytes) {
    if (isMidiFile(bytes)) return SongKind::Midi;
    // A UTF-8 byte-order mark and leading whitespace are skipped; a first '{' or '[' marks a JSON
    // source, and anything else, empty bytes included, is taken as an image.
    size_t i = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;  // UTF-8 mark
    while (i < bytes.size() && std::isspace(bytes[i])) ++i;
    return i < bytes.size() && (bytes[i] == '{' || bytes[i] == '[') ? SongKind::Source : SongKind::Image;
}

SongFile inspectSongFile(const std::string& path, int32_t rate, const std::string& bank) {
    SongFile song;
    if (path.empty()) {
        song.name = "embedded song";
        // The embedded song is read from no file, so it lists no inputs.
        song.bytes.assign(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
    } else {
        song.name = path;
        song.bytes = readWholeFile(path);
        song.kind = songKind(song.bytes);
        song.inputs = {path};
        if (song.kind == SongKind::Midi || song.kind == SongKind::Source) {
            CompiledSong compiled =
                song.kind == SongKind::Midi ? compileMidiSong(path, bank, rate) : compileSong(path, readSourceFile, rate);
            song.bytes = std::move(compiled.image);
            song.warnings = std::move(compiled.warnings);
            song.patchNames = std::move(compiled.patchNames);
            // The files the compiler reports replace the path alone.
            if (!compiled.inputs.empty()) song.inputs = std::move(compiled.inputs);
            // The built-in bank is no file.
            std::erase(song.inputs, std::string(kBuiltInBankName));
        }
    }
    if (!bank.empty() && song.kind != SongKind::Midi)
        throw ToolError("--bank " + bank + ": a bank applies to MIDI files only");
    // Only image files carry a trailer to split; compiled images are validated as they are.
    if (song.kind == SongKind::Image) {
        splitImageFile(song, rate);
        return song;
    }
    song.fileBytes = song.bytes.size();
    song.check = validateSongImage(song.bytes.data(), song.bytes.size(), rate);
    return song;
}

SongFile loadSongFile(const std::string& path, int32_t rate, const std::string& bank) {
    SongFile song = inspectSongFile(path, rate, bank);
    if (!song.check.ok) throw ToolError(song.name + ": " + song.check.describe());
    return song;
}

}  // namespace q3
