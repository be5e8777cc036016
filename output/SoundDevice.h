#pragma once
// The platform seam of the sound output: a device that plays a looping ring of PCM bytes and
// reports where in the ring it is playing. One implementation per platform, a fake for tests.
#include <cstdint>

namespace q3 {

// Linear PCM format, in the order the fields are usually handed to a device.
struct PcmFormat {
    uint16_t formatTag;              // 1: integer PCM
    uint16_t channels;
    uint32_t samplesPerSecond;
    uint32_t averageBytesPerSecond;
    uint16_t blockAlign;             // bytes per frame
    uint16_t bitsPerSample;
    uint16_t extraSize;              // no extra format bytes
};

// Up to two writable pieces of the ring that together cover a locked span in ring order.
// A piece whose pointer is null is absent.
struct RingRegions {
    void* first;
    uint32_t firstBytes;
    void* second;
    uint32_t secondBytes;
};

// The pieces of a ring of `ringBytes` bytes at `ring` that cover `bytes` bytes from `offset` on
// (offset below ringBytes, bytes at most ringBytes).
inline RingRegions splitRing(void* ring, uint32_t ringBytes, uint32_t offset, uint32_t bytes) {
    const uint32_t first = bytes < ringBytes - offset ? bytes : ringBytes - offset;
    return {static_cast<uint8_t*>(ring) + offset, first, bytes > first ? ring : nullptr, bytes - first};
}

enum class DeviceStatus {
    Ok,
    Lost,    // the ring's memory was lost; restore() makes it usable again
    Failed,  // any other failure
};

class SoundDevice {
public:
    virtual ~SoundDevice() = default;

    // Opens the default output. `window` serves platforms that tie the device to a window; it may
    // be null. Must give up rather than block for long.
    virtual bool create(void* window) = 0;
    // Creates the ring of `bytes` bytes in `format` that will play in a loop. On failure nothing of
    // the ring remains.
    virtual bool createRing(const PcmFormat& format, uint32_t bytes) = 0;
    // Hands the format to the device's own mixer, where the platform has one.
    virtual bool setFormat(const PcmFormat& format) = 0;
    // Locks `bytes` bytes of the ring from `offset` on (the whole ring when `entire` is set) and
    // returns the pieces to write. On anything but Ok the regions are left null.
    virtual DeviceStatus lock(uint32_t offset, uint32_t bytes, bool entire, RingRegions& regions) = 0;
    // Returns the pieces of the last lock; what was written into them will be played.
    virtual bool unlock(const RingRegions& regions) = 0;
    // Starts the ring playing from position 0, endlessly.
    virtual bool play() = 0;
    // The ring byte position being played now. Leaves `cursor` untouched unless Ok.
    virtual DeviceStatus playCursor(uint32_t& cursor) = 0;
    // Makes a lost ring usable again.
    virtual bool restore() = 0;
    // Releases the ring; its playback ends.
    virtual void releaseRing() = 0;
    // Releases the device.
    virtual void release() = 0;
    // Called by the feeding thread when it begins: favour it over ordinary threads, as far as the
    // platform allows.
    virtual void favourFeedingThread() = 0;
};

}  // namespace q3
