#pragma once
// The pushed sound backend on ALSA: a PCM opened without blocking, 16-bit interleaved frames,
// started on request; calls that may hang on a sound server are given up after a second.
#include <cstdint>

#include "output/PushBackend.h"

struct _snd_pcm;

namespace q3 {

class AlsaBackend final : public PushBackend {
public:
    static constexpr uint32_t kPeriodFrames = 1024;

    // `name` is the ALSA PCM to open; it must outlive the backend.
    explicit AlsaBackend(const char* name = "default") : name_(name) {}

    bool open() override;
    uint64_t configure(const PcmFormat& format, uint32_t frames) override;
    uint32_t write(const void* frames, uint32_t count) override;
    DeviceStatus room(uint64_t& frames) override;
    bool recover() override;
    bool start() override;
    void drop() override;
    void close() override;
    // SCHED_FIFO at a modest priority, or as much as the limits allow, for the calling thread.
    void favourFeedingThread() override;

private:
    const char* name_;
    _snd_pcm* pcm_ = nullptr;
    int lostError_ = 0;
};

}  // namespace q3
