#pragma once
// The player program packed by the build (q3exepack), for the start-up stub that unpacks it into
// place: the initialised parts of its image one after the other, packed, and where each goes.
#include <cstddef>
#include <cstdint>

namespace q3 {

struct ProgramPart {
    uint32_t address;  // from the base; a part of length 0 ends the list
    uint32_t length;
};

extern const uint8_t kPackedProgram[];
extern const size_t kPackedProgramSize;
extern const uintptr_t kProgramBase;     // the fixed address the program was linked for
extern const uint32_t kProgramSize;      // its size in memory, zeroed data included
extern const uint32_t kProgramScratch;   // zeroed data that holds the parts unpacked until they are moved
extern const ProgramPart kProgramParts[];
extern const uint32_t kProgramEntry;     // offsets from the base
extern const uint32_t kProgramImports;

}  // namespace q3
