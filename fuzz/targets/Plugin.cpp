// Fuzz target: the LV2 plugin's run() under arbitrary atom sequences, time stamps and worker behaviour.
#include "fuzz/LiveHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return q3::fuzz::abortOnFault("fuzz_plugin", q3::fuzz::runPlugin(data, size));
}
