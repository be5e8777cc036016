// Fuzz target: arbitrary bytes as a song image; accepted images are played and rendered.
#include <cstdio>
#include <cstdlib>

#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const q3::fuzz::RunResult result = q3::fuzz::runImage(data, size);
    if (!result.ok()) {
        std::fprintf(stderr, "fuzz_image: %s\n", result.fault.c_str());
        std::abort();
    }
    return 0;
}
