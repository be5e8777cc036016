// Fuzz target: arbitrary phonetic texts and controller sequences into the speech synthesizer.
#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return q3::fuzz::abortOnFault("fuzz_speech", q3::fuzz::runSpeech(data, size));
}
