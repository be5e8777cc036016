#pragma once
// The error of a song source that cannot be compiled: it names the file, the place in the file
// (a JSON path or a MIDI byte offset) and what is wrong, on one line.
#include <stdexcept>
#include <string>

namespace q3 {

// A piece of the input as a message shows it: whole up to `most` bytes, else its first bytes
// (never half a UTF-8 character) and its length, so that a key of a megabyte is not echoed whole.
inline std::string shownInput(const std::string& text, size_t most = 64) {
    if (text.size() <= most) return text;
    size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

struct SourceError : std::runtime_error {
    // `where` may be empty; a JSON path such as "/patches/3/osc1/mode" or "offset 120". Both parts
    // are cut short past a length no message of the tools' own reaches.
    SourceError(const std::string& file, const std::string& where, const std::string& what)
        : std::runtime_error(file + ": " + (where.empty() ? "" : shownInput(where, 240) + ": ") + shownInput(what, 2048)) {}
};

}  // namespace q3
