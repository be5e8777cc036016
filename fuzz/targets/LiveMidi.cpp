// Fuzz target: arbitrary MIDI messages, renders, sound hand-offs and resets into the live player.
#include "fuzz/LiveHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return q3::fuzz::abortOnFault("fuzz_livemidi", q3::fuzz::runLiveMidi(data, size));
}
