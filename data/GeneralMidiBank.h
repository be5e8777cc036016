#pragma once
// The General MIDI bank (data/patches/general-midi.json) compiled into the tools.
#include <cstddef>
#include <cstdint>

namespace q3 {

extern const uint8_t kGeneralMidiBank[];
extern const size_t kGeneralMidiBankSize;

}  // namespace q3
