#pragma once
// A looping ring over a pushed stream: the ring is kept in memory and its frames are written to
// the stream in play order, so that the ring's play cursor advances as the stream plays.
#include <cstdint>

#include "output/PushBackend.h"
#include "output/SoundDevice.h"

namespace q3 {

class RingEmulation final : public SoundDevice {
public:
    static constexpr uint32_t kMaxRingBytes = 65536;

    // `backend` must outlive the ring.
    explicit RingEmulation(PushBackend& backend) : backend_(backend) {}

    bool create(void* window) override;
    bool createRing(const PcmFormat& format, uint32_t bytes) override;
    bool setFormat(const PcmFormat& format) override;
    DeviceStatus lock(uint32_t offset, uint32_t bytes, bool entire, RingRegions& regions) override;
    bool unlock(const RingRegions& regions) override;
    bool play() override;
    DeviceStatus playCursor(uint32_t& cursor) override;
    bool restore() override;
    void releaseRing() override;
    void release() override;
    void favourFeedingThread() override;

private:
    // Hands committed frames to the stream as far as it takes them now.
    void pump();

    static constexpr int kRestoresInARow = 4;

    PushBackend& backend_;
    bool open_ = false;
    bool broken_ = false;         // a lost stream could not be recovered: the cursor stands still
    int restoresInARow_ = 0;      // recoveries since the last good cursor read
    uint32_t ringBytes_ = 0;
    uint32_t ringFrames_ = 0;
    uint32_t frameBytes_ = 0;
    uint64_t bufferFrames_ = 0;   // the stream's own buffer
    uint64_t committed_ = 0;      // frames of the ring released by unlock, counted in play order
    uint64_t pushed_ = 0;         // frames handed to the stream
    alignas(16) uint8_t ring_[kMaxRingBytes];
};

}  // namespace q3
