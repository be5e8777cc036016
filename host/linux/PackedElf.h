#pragma once
// The Linux player program packed by the build (q3exepack --elf): the whole file, its calls' targets
// made absolute, packed; the start-up stub unpacks and executes it.
#include <cstddef>
#include <cstdint>

namespace q3 {

extern const uint8_t kPackedElf[];
extern const size_t kPackedElfSize;
extern const size_t kElfSize;
extern uint8_t elfBuffer[];  // kElfSize bytes of zeroed storage to unpack into

}  // namespace q3
