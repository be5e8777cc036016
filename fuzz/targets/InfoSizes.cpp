// Fuzz target: arbitrary bytes as an image file that q3 info --sizes describes.
#include "fuzz/Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return q3::fuzz::abortOnFault("fuzz_infosizes", q3::fuzz::runInfoSizes(data, size));
}
