// Fuzz target: arbitrary event streams into a synthesizer over fuzzed patch bytes.
#include <cstdio>
#include <cstdlib>

#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const q3::fuzz::RunResult result = q3::fuzz::runEvents(data, size);
    if (!result.ok()) {
        std::fprintf(stderr, "fuzz_events: %s\n", result.fault.c_str());
        std::abort();
    }
    return 0;
}
