#pragma once
// Checks an untrusted song image against everything the reader, the sequencer and the
// synthesizer will touch, and reports the first problem with its byte offset.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/RateConstants.h"

namespace q3 {

struct ImageCheck {
    bool ok = true;
    size_t offset = 0;     // byte offset of the offending field
    std::string message;   // what is wrong
    uint64_t lastEventFrame = 0;  // frame at which the last event falls, at the checked rate

    // "offset N: message", or "valid".
    std::string describe() const;
};

// `rate` is the sample rate the image will be rendered at: it decides how many frames lie
// between two events, which must fit in 32 bits.
ImageCheck validateSongImage(const uint8_t* data, size_t size, int32_t rate = kBaseRate);

// The one message for a sample rate the synthesizer does not play (rateSupported is false):
// "the sample rate N Hz lies outside 8000 to 96468 Hz".
std::string unsupportedRateMessage(int64_t rate);

}  // namespace q3
