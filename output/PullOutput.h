#pragma once
// The sound output over a pulling backend: each period the backend asks for is rendered from the
// callback into the backend's left and right buffers, in its own thread; a period that finds the
// output locked plays silence instead of waiting.
#include <atomic>
#include <cstdint>

#include "output/AudioOutput.h"
#include "output/PullBackend.h"
#include "output/Threads.h"
#include "base/StereoFrame.h"

namespace q3 {

class PullOutput final : public AudioOutput {
public:
    static constexpr uint32_t kChunkFrames = 1024;  // frames rendered per callback call at most

    // `backend` is opened by the caller (its rate serves the player) and must outlive the output.
    explicit PullOutput(PullBackend& backend) : backend_(backend) {}

    bool start(RenderCallback callback, void* parameter) override;
    // Ends the calls and closes the backend.
    void stop() override;
    void lock() override { lock_.lock(); }
    void unlock() override { lock_.unlock(); }

    void setVolume(float volume) { volume_.store(volume, std::memory_order_relaxed); }
    // Frames rendered from the callback since start, and periods that played silence because the
    // output was locked.
    uint64_t framesRendered() const { return rendered_.load(std::memory_order_relaxed); }
    uint64_t periodsSkipped() const { return skipped_.load(std::memory_order_relaxed); }

    // One period, as the backend calls it.
    static void process(void* self, const PullPeriod& period);

private:
    PullBackend& backend_;
    RenderCallback callback_ = nullptr;
    void* parameter_ = nullptr;
    bool started_ = false;
    RecursiveLock lock_;
    std::atomic<float> volume_{1.0f};
    std::atomic<uint64_t> rendered_{0};
    std::atomic<uint64_t> skipped_{0};
    StereoFrame buffer_[kChunkFrames];
};

}  // namespace q3
