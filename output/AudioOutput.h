#pragma once
// What a host needs of any sound output, whether a device is pushed from a feeding thread or pulls
// from its own: start pulling frames from a callback, keep the pulls out while the player is set up.
#include <cstdint>

#include "base/StereoFrame.h"

namespace q3 {

// Writes exactly `frames` interleaved float frames (full scale +-1.0) into `buffer`.
using RenderCallback = void (*)(void* parameter, StereoFrame* buffer, uint32_t frames);

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Starts pulling from `callback`. On failure everything created is released again.
    virtual bool start(RenderCallback callback, void* parameter) = 0;
    // Ends the pulls and releases the device; no pull runs after this returns. Safe when stopped.
    virtual void stop() = 0;
    // Keep the pulls (and so the callback) out between lock and unlock; the holder may lock again.
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

}  // namespace q3
