// Fuzz target: arbitrary bytes as the sound file `q3 live` and the plugin load, then played.
#include "fuzz/LiveHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return q3::fuzz::abortOnFault("fuzz_livesound", q3::fuzz::runLiveSound(data, size));
}
