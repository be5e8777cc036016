#pragma once
// The error of a song source that cannot be compiled: it names the file, the place in the file
// (a JSON path or a MIDI byte offset) and what is wrong, on one line.
#include <stdexcept>
#include <string>

namespace q3 {

struct SourceError : std::runtime_error {
    // `where` may be empty; a JSON path such as "/patches/3/osc1/mode" or "offset 120".
    SourceError(const std::string& file, const std::string& where, const std::string& what)
        : std::runtime_error(file + ": " + (where.empty() ? "" : where + ": ") + what) {}
};

}  // namespace q3
