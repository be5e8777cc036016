// Fuzz target: arbitrary text as song and patch JSON: the compiler and the patch codec's round trip.
#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return q3::fuzz::abortOnFault("fuzz_songjson", q3::fuzz::runSongJson(data, size));
}
