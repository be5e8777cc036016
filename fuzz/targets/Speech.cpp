// Fuzz target: arbitrary phonetic texts and controller sequences into the speech synthesizer.
#include <cstdio>
#include <cstdlib>

#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const q3::fuzz::RunResult result = q3::fuzz::runSpeech(data, size);
    if (!result.ok()) {
        std::fprintf(stderr, "fuzz_speech: %s\n", result.fault.c_str());
        std::abort();
    }
    return 0;
}
