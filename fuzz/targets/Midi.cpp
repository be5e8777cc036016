// Fuzz target: arbitrary bytes as a MIDI file: the reader, the writer's round trip and the compiler.
#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return q3::fuzz::abortOnFault("fuzz_midi", q3::fuzz::runMidi(data, size));
}
