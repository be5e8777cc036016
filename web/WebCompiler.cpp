// The MIDI compiler as a WebAssembly module of its own, which the page loads only when it is given
// a MIDI file: the file is compiled in memory with the built-in General MIDI bank, as `q3 compile`
// does, into an image the player module then checks and plays.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "data/GeneralMidiBank.h"
#include "loader/MidiSong.h"
#include "song/GeneralMidi.h"
#include "song/SourceError.h"

namespace {

constexpr uint32_t kMidiCapacity = 4u << 20;
uint8_t midi[kMidiCapacity];
char name[256];
std::vector<uint8_t> image;
std::string message;

}  // namespace

extern "C" {

uint8_t* q3c_midi_buffer() { return midi; }
uint32_t q3c_midi_capacity() { return kMidiCapacity; }
// Where the page writes the file's name (at most 255 bytes, zero-terminated) for messages.
char* q3c_name_buffer() { return name; }

// Compiles the `size` bytes in the MIDI buffer for `rate`. Returns 1 with the image in
// q3c_image() and the compiler's warnings, one a line, in q3c_message(); or 0 with the
// compiler's one-line error in q3c_message().
int32_t q3c_compile(uint32_t size, int32_t rate) {
    image.clear();
    message.clear();
    name[sizeof name - 1] = 0;
    const std::string midiName = name;
    const q3::SourceReader read = [&](const std::string& path) {
        if (path == q3::kBuiltInBankName)
            return std::vector<uint8_t>(q3::kGeneralMidiBank, q3::kGeneralMidiBank + q3::kGeneralMidiBankSize);
        if (path == midiName) return std::vector<uint8_t>(midi, midi + (size < kMidiCapacity ? size : kMidiCapacity));
        throw q3::SourceError(path, "", "the page has no such file");
    };
    try {
        q3::CompiledSong song = q3::compileMidiFile(midiName, q3::kBuiltInBankName, read, rate);
        image = std::move(song.image);
        for (const std::string& warning : song.warnings) message += warning + "\n";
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
