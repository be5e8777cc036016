/*
 * Builds the sound `q3 live` plays from a bank, a song source, a patch file, a MIDI file or an
 * image, each ending as one image in sound.image. Banks and patch files become song data holding
 * only patches and globals, compiled with finishSong. findBlocks then has the player's own block
 * reader locate the patch, globals and speech blocks, and stores pointers into sound.image, so the
 * image must not be reallocated afterwards. finishSound fills the program table last, since it
 * needs the patch count those blocks give.
 */
#include "loader/LiveSoundFile.h"

#include <algorithm>
#include <mutex>

#include "base/LittleEndian.h"
#include "player/ImageBlocks.h"

#include "loader/ImageParts.h"
#include "loader/MidiSong.h"
#include "loader/SongFile.h"
#include "loader/ToolError.h"
#include "song/GeneralMidi.h"
#include "song/SongCompiler.h"
#include "song/SourceError.h"

namespace q3 {

namespace {

// A bank: the patches its programs and drums name, each once, in program order.
CompiledSong compileBank(const std::string& path, int32_t rate, GeneralMidiProgramMap& map,
                         const SourceReader& read = readSourceFile) {
    const GeneralMidiBank bank = loadGeneralMidiBank(path, read);
    SongData song;
    std::vector<std::string> names;
    // Deduplicates by name: the first program or drum naming a patch appends it and later ones
    // reuse its index; programs 0 and 1 both naming "piano" give one patch, index 0, for both.
    auto indexOf = [&](const std::string& name) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return uint8_t(i);
        names.push_back(name);
        song.patches.push_back(bank.patches.at(name));
        return uint8_t(names.size() - 1);
    };
    // Programs are indexed before the drum patch, so patches follow program order and the drum
    // patch comes last unless a program already named it.
    for (int p = 0; p < 128; ++p) map.programs[p] = indexOf(bank.programs[p]);
    map.drumProgram = indexOf(bank.drumPatch);
    // Program numbers are 7 bits: a live sound holds at most 128 patches.
    if (names.size() > 128)
        throw SourceError(path, "/programs", "the programs and the drums name " + std::to_string(names.size()) +
                                                 " different patches; a live sound holds at most 128");
    for (int n = 0; n < 128; ++n) {
        map.drumNotes[n] = bank.drumNotes[n];
        map.drumLevels[n] = bank.drumLevels[n];
    }
    map.bank = true;
    song.globals = bank.globals;
    CompiledSong out;
    finishSong(std::move(song), path, path, rate, out);
    out.inputs = bank.inputs;
    return out;
}

// A patch file: its "patches" in order, its "globals" if it has them.
CompiledSong compilePatchFile(const std::string& path, int32_t rate, const SourceReader& read) {
    SongSources sources(read);
    const Json& doc = sources.document(path);
    const auto patches = doc.find("patches");
    if (patches == doc.end() || !patches->is_array() || patches->empty() || patches->size() > 128)
        throw SourceError(path, "/patches", "expected an array of 1 to 128 patches");
    // Only patches and globals are filled in: the compiled song has no notes.
    SongData song;
    for (size_t i = 0; i < patches->size(); ++i)
        song.patches.push_back(sources.patchEntry((*patches)[i], JsonPlace{path, "/patches/" + std::to_string(i)}));
    const auto globals = doc.find("globals");
    // A file without "globals" is encoded as an empty globals object.
    song.globals = encodeGlobals(globals == doc.end() ? Json::object() : *globals, JsonPlace{path, "/globals"});
    CompiledSong out;
    finishSong(std::move(song), path, path, rate, out);
    out.inputs = sources.inputs;
    return out;
}

std::unique_ptr<LiveSoundFile> newSound(const std::string& name) {
    auto sound = std::make_unique<LiveSoundFile>();
    sound->name = name;
    // Identity tables to start: program p and drum note n map to themselves until a bank or
    // finishSound replaces them.
    for (int p = 0; p < 128; ++p) sound->programs.programs[p] = uint8_t(p);
    for (int n = 0; n < 128; ++n) sound->programs.drumNotes[n] = uint8_t(n);
    return sound;
}

// The player's own reading of the image finds the blocks.
void findBlocks(LiveSoundFile& sound) {
    ImageBlocks blocks;
    // An image the player's reader refuses is raised as a tool error naming the sound.
    if (!blocks.read(sound.image.data())) throw ToolError(sound.name + ": the player refused the image");
    sound.patchBlock = blocks.patchBlock;
    sound.globals = blocks.globalsBlock;
    for (uint32_t i = 0; i < kMaxTexts; ++i) sound.texts[i] = blocks.speechTexts[i];
    // The patch block's first word, divided by 4, gives the patch count that finishSound bounds
    // the program table with.
    sound.patchCount = readU32(sound.patchBlock) / 4;
}

}  // namespace

std::unique_ptr<LiveSoundFile> loadBuiltInBank(int32_t rate) {
    // The bank is the same for every load at a rate: compiled once per rate, then copied (a host
    // instantiates the plugin again and again).
    struct Compiled {
        int32_t rate;
        GeneralMidiProgramMap programs;
        CompiledSong song;
    };
    // Function-local statics: one cache for the process, guarded by the mutex, with one entry for
    // each rate ever asked for and none ever removed.
    static std::mutex lock;
    static std::vector<Compiled> compiled;
    auto sound = newSound(kBuiltInBankName);
    {
        const std::lock_guard<std::mutex> hold(lock);
        auto it = std::find_if(compiled.begin(), compiled.end(), [&](const Compiled& c) { return c.rate == rate; });
        if (it == compiled.end()) {
            // The entry starts from newSound's identity tables; compileBank overwrites its program
            // and drum tables in place.
            Compiled bank{rate, sound->programs, {}};
            bank.song = compileBank(kBuiltInBankName, rate, bank.programs, readSourceOrBuiltInBank);
            compiled.push_back(std::move(bank));
            it = compiled.end() - 1;
        }
        // Copied while the lock is held, since another thread's push_back may move the entries.
        sound->programs = it->programs;
        sound->image = it->song.image;
        sound->warnings = it->song.warnings;
    }
    sound->generalMidi = true;
    // Run on the sound's own copy of the image, so its block pointers do not point into the cache.
    findBlocks(*sound);
    return sound;
}

namespace {

// A JSON source (a bank, a song file or a patch file), every file read through `read`.
void compileSource(LiveSoundFile& sound, const std::string& path, int32_t rate, const SourceReader& read) {
    SongSources sources(read);
    const Json& doc = sources.document(path);
    CompiledSong compiled;
    // Told apart by top-level keys: "programs" marks a bank and "midi" a song file; anything else
    // is compiled as a patch file, whose own checks report a wrong shape.
    if (doc.is_object() && doc.contains("programs")) {
        compiled = compileBank(path, rate, sound.programs, read);
        sound.generalMidi = true;
    } else if (doc.is_object() && doc.contains("midi")) {
        compiled = compileSong(path, read, rate);
    } else {
        compiled = compilePatchFile(path, rate, read);
    }
    sound.image = std::move(compiled.image);
    sound.inputs = std::move(compiled.inputs);
    sound.warnings = std::move(compiled.warnings);
}

// Program p plays the p-th patch (a bank's programs are its own).
void finishSound(LiveSoundFile& sound) {
    findBlocks(sound);
    if (!sound.generalMidi)
        for (int p = 0; p < 128; ++p) sound.programs.programs[p] = p < int(sound.patchCount) ? uint8_t(p) : 0;
}

}  // namespace

std::unique_ptr<LiveSoundFile> loadLiveSound(const std::string& path, int32_t rate) {
    auto sound = newSound(path.empty() ? "embedded song" : path);
    // JSON sources are told by their content, as every other command tells them.
    if (!path.empty() && songKind(readWholeFile(path)) == SongKind::Source) {
        compileSource(*sound, path, rate, readSourceFile);
    } else {
        SongFile song = loadSongFile(path, rate);
        sound->image = std::move(song.bytes);
        sound->inputs = std::move(song.inputs);
        sound->warnings = std::move(song.warnings);
    }
    finishSound(*sound);
    return sound;
}

std::unique_ptr<LiveSoundFile> loadLiveSound(const std::string& path, int32_t rate, const SourceReader& read) {
    auto sound = newSound(path);
    SongFile song;
    song.name = path;
    // The kind comes from the bytes `read` returns, not from the file system.
    song.bytes = read(path);
    song.kind = songKind(song.bytes);
    if (song.kind == SongKind::Source) {
        compileSource(*sound, path, rate, read);
    } else if (song.kind == SongKind::Midi) {
        // The built-in bank is no file: it never goes through `read`.
        CompiledSong compiled = compileMidiFile(path, kBuiltInBankName, [&](const std::string& file) {
            return file == kBuiltInBankName ? readSourceOrBuiltInBank(file) : read(file);
        }, rate);
        sound->image = std::move(compiled.image);
        sound->inputs = std::move(compiled.inputs);
        // The built-in bank was served from memory, so it is no input to keep.
        std::erase(sound->inputs, std::string(kBuiltInBankName));
        sound->warnings = std::move(compiled.warnings);
    } else {
        splitImageFile(song, rate);
        // splitImageFile raises only for bytes that cannot be an image at all; an image that fails
        // its check is raised here, with the check's description.
        if (!song.check.ok) throw ToolError(song.name + ": " + song.check.describe());
        sound->image = std::move(song.bytes);
        sound->inputs = {path};
    }
    finishSound(*sound);
    return sound;
}

}  // namespace q3
