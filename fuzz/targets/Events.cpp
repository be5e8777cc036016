// Fuzz target: arbitrary event streams into a synthesizer over fuzzed patch bytes.
#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return q3::fuzz::abortOnFault("fuzz_events", q3::fuzz::runEvents(data, size));
}
