#pragma once
// A sound backend that is pushed: a stream that takes 16-bit frames as far as it has room, plays
// them in order and reports its room. ALSA is one; RingEmulation turns one into a looping ring.
#include <cstdint>

#include "output/SoundDevice.h"

namespace q3 {

class PushBackend {
public:
    virtual ~PushBackend() = default;

    // Opens the stream. Must give up rather than block for long.
    virtual bool open() = 0;
    // Sets the format and a buffer as near `frames` frames as the stream allows, to start only on
    // request. Returns the buffer's frames, or 0 when the stream cannot be set up so.
    virtual uint64_t configure(const PcmFormat& format, uint32_t frames) = 0;
    // Writes up to `count` frames without waiting; returns how many were taken (0: full for now,
    // or a fault that the next room() reports).
    virtual uint32_t write(const void* frames, uint32_t count) = 0;
    // Frames the buffer has room for. Lost after an underrun or suspension: recover() then.
    virtual DeviceStatus room(uint64_t& frames) = 0;
    // Makes a lost stream writable again, its queue empty and stopped.
    virtual bool recover() = 0;
    // Starts playing what was written.
    virtual bool start() = 0;
    // Stops at once, dropping what is queued.
    virtual void drop() = 0;
    virtual void close() = 0;
    // Called by the feeding thread when it begins: favour it over ordinary threads.
    virtual void favourFeedingThread() = 0;
};

}  // namespace q3
