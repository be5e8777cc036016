// Fuzz target: arbitrary bytes as the patch names chunk after a song image.
#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return q3::fuzz::abortOnFault("fuzz_nameschunk", q3::fuzz::runNamesChunk(data, size));
}
