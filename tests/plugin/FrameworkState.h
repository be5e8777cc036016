#pragma once
// The VST3 and CLAP plugins' state as the plugin framework writes it: keys and values, each ended
// by a NUL, between its begin and end marks, the whole ended by 0xFE.
#include <cstdint>
#include <string>
#include <vector>

namespace q3test {

// A VST3 or CLAP state in the plugin framework's form naming `patchFile` (what a host's file
// chooser would set).
inline std::vector<uint8_t> patchFileState(const std::string& path) {
    const std::string text = std::string("__dpf_state_begin__") + '\0' + "patchFile" + '\0' + path + '\0' +
                             "__dpf_state_end__" + '\0' + '\xfe';
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace q3test
