// Fuzz target: arbitrary text as song and patch JSON: the compiler and the patch codec's round trip.
#include <cstdio>
#include <cstdlib>

#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const q3::fuzz::RunResult result = q3::fuzz::runSongJson(data, size);
    if (!result.ok()) {
        std::fprintf(stderr, "fuzz_songjson: %s\n", result.fault.c_str());
        std::abort();
    }
    return 0;
}
