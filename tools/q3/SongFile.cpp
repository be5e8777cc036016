/*
 * Turns a path into a song image and records the validator's verdict on it at the requested rate.
 * An empty path gives the embedded song. Any other path is read whole, and when its bytes are a
 * MIDI file they are replaced by the image compiled from it with the given bank and rate.
 * inspectSongFile keeps a failed check for the caller to report, while loadSongFile calls it and
 * turns a failed check into a ToolError naming the song.
 */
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
        // The size-limited reader raises SourceError, and rethrowing it as ToolError gives callers
        // of this file one error type for unreadable files.
        return readLimitedFile(path, kMaxImageFileSize, "song images");
    } catch (const SourceError& e) {
        throw ToolError(e.what());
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
        // MIDI is recognised by the bytes read, not by the file's extension.
        midi = isMidiFile(song.bytes);
        if (midi) {
            CompiledSong compiled = compileMidiSong(path, bank, rate);
            song.bytes = std::move(compiled.image);
            song.warnings = std::move(compiled.warnings);
        }
    }
    // Checked after loading, so a --bank given with the embedded song or with a song image is
    // refused even though nothing used it.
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
