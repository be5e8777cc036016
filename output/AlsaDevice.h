#pragma once
// The sound device on ALSA: a looping ring kept in memory whose frames are streamed to the PCM in
// play order, so that the ring's play cursor advances as the PCM consumes audio.
#include <cstdint>

#include "output/SoundDevice.h"

struct _snd_pcm;

namespace q3 {

class AlsaDevice final : public SoundDevice {
public:
    static constexpr uint32_t kMaxRingBytes = 65536;
    static constexpr uint32_t kPeriodFrames = 1024;

    // `name` is the ALSA PCM to open; it must outlive the device.
    explicit AlsaDevice(const char* name = "default") : name_(name) {}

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
    // Hands committed frames to the PCM as far as it takes them now.
    void pump();

    const char* name_;
    _snd_pcm* pcm_ = nullptr;
    static constexpr int kRestoresInARow = 4;

    bool broken_ = false;         // a lost PCM could not be recovered: the cursor stands still
    int lostError_ = 0;
    int restoresInARow_ = 0;      // recoveries since the last good cursor read
    uint32_t ringBytes_ = 0;
    uint32_t ringFrames_ = 0;
    uint32_t frameBytes_ = 0;
    uint64_t bufferFrames_ = 0;   // the PCM's own buffer
    uint64_t committed_ = 0;      // frames of the ring released by unlock, counted in play order
    uint64_t pushed_ = 0;         // frames handed to the PCM
    alignas(16) uint8_t ring_[kMaxRingBytes];
};

}  // namespace q3
