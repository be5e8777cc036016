// Fuzz target: arbitrary bytes as a MIDI file: the reader, the writer's round trip and the compiler.
#include <cstdio>
#include <cstdlib>

#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const q3::fuzz::RunResult result = q3::fuzz::runMidi(data, size);
    if (!result.ok()) {
        std::fprintf(stderr, "fuzz_midi: %s\n", result.fault.c_str());
        std::abort();
    }
    return 0;
}
