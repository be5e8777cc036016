// The song compiler as a WebAssembly module of its own, which the page's worker loads only when it
// is given a MIDI file or a song file: the files the user gave are kept by their paths, and the one
// named is compiled in memory, as `q3 compile` does (MIDI files with the built-in General MIDI bank),
// into an image the player module then checks and plays.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "data/GeneralMidiBank.h"
#include "loader/MidiSong.h"
#include "song/GeneralMidi.h"
#include "song/SongCompiler.h"
#include "song/SourceError.h"

namespace {

// Where the page writes a path (at most 1023 bytes, zero-terminated).
char name[1024];
std::map<std::string, std::vector<uint8_t>> files;
std::vector<uint8_t> image;
std::string message;

std::string currentName() {
    name[sizeof name - 1] = 0;
    return name;
}

}  // namespace

extern "C" {

char* q3c_name_buffer() { return name; }
uint32_t q3c_name_capacity() { return sizeof name - 1; }

// Forgets the files given so far.
void q3c_clear() {
    files.clear();
    image.clear();
    image.shrink_to_fit();
}

// Makes room for a file of `size` bytes under the path in the name buffer and returns where the
// page writes its bytes (the memory may have grown: views on it are made afresh), or null when the
// file is larger than the tools read.
uint8_t* q3c_file(uint32_t size) {
    if (size > q3::kMaxSourceFileSize) return nullptr;
    std::vector<uint8_t>& bytes = files[currentName()];
    bytes.assign(size, 0);
    return bytes.data();
}

// Compiles the file at the path in the name buffer for `rate`: a MIDI file (`song` 0) with the
// built-in bank, or a song file (`song` 1) with the files it names. Returns 1 with the image in
// q3c_image() and the compiler's warnings, one a line, in q3c_message(); or 0 with the compiler's
// one-line error in q3c_message().
int32_t q3c_compile(int32_t song, int32_t rate) {
    image.clear();
    message.clear();
    const std::string path = currentName();
    const q3::SourceReader read = [](const std::string& wanted) {
        if (wanted == q3::kBuiltInBankName)
            return std::vector<uint8_t>(q3::kGeneralMidiBank, q3::kGeneralMidiBank + q3::kGeneralMidiBankSize);
        const auto found = files.find(wanted);
        if (found == files.end())
            throw q3::SourceError(wanted, "", "not among the files given: give the song's folder, or the song file "
                                              "with its MIDI and patch files together");
        return found->second;
    };
    try {
        q3::CompiledSong compiled = song ? q3::compileSong(path, read, rate)
                                         : q3::compileMidiFile(path, q3::kBuiltInBankName, read, rate);
        image = std::move(compiled.image);
        for (const std::string& warning : compiled.warnings) message += warning + "\n";
        return 1;
    } catch (const std::exception& e) {
        message = e.what();
        return 0;
    }
}

const uint8_t* q3c_image() { return image.data(); }
uint32_t q3c_image_size() { return static_cast<uint32_t>(image.size()); }
const char* q3c_message() { return message.c_str(); }

}  // extern "C"
