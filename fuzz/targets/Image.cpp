// Fuzz target: arbitrary bytes as a song image; accepted images are played and rendered, and
// decompiled when their size is a multiple of 4.
#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return q3::fuzz::abortOnFault("fuzz_image", q3::fuzz::runImage(data, size, size % 4 == 0));
}
