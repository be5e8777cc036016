/*
 * Renders each period the backend asks for from the render callback, in chunks of at most
 * kChunkFrames through the fixed buffer_, scaled by the volume into the backend's left and right
 * buffers. start() resets the counters and hands process to the backend, and stop() stops the
 * backend and then closes it. The recursive lock that lock() and unlock() take decides for each
 * period whether it is rendered or played as silence.
 */
#include "output/PullOutput.h"

#include <cstring>

namespace q3 {

bool PullOutput::start(RenderCallback callback, void* parameter) {
    callback_ = callback;
    parameter_ = parameter;
    rendered_.store(0, std::memory_order_relaxed);
    skipped_.store(0, std::memory_order_relaxed);
    started_ = backend_.start(process, this);
    // A refused start closes the backend, as stop() does, so the backend is closed whether or not
    // the start succeeds.
    if (!started_) backend_.close();
    return started_;
}

void PullOutput::stop() {
    backend_.stop();
    backend_.close();
    started_ = false;
}

void PullOutput::process(void* self, const PullPeriod& period) {
    auto& out = *static_cast<PullOutput*>(self);
    if (!out.lock_.tryLock()) {
        // The host is setting the player up: silence rather than a wait on the real-time thread.
        std::memset(period.left, 0, sizeof(float) * period.frames);
        std::memset(period.right, 0, sizeof(float) * period.frames);
        out.skipped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The volume is read once per period, so a change made during a period applies to all of the
    // next one.
    const float volume = out.volume_.load(std::memory_order_relaxed);
    for (uint32_t done = 0; done < period.frames;) {
        // Chunks are capped at buffer_'s size; for example, 2500 frames are rendered as 1024, 1024
        // and 452.
        const uint32_t n = period.frames - done < kChunkFrames ? period.frames - done : kChunkFrames;
        out.callback_(out.parameter_, out.buffer_, n);
        for (uint32_t i = 0; i < n; ++i) {
            period.left[done + i] = out.buffer_[i].left * volume;
            period.right[done + i] = out.buffer_[i].right * volume;
        }
        done += n;
    }
    // This counts only rendered periods; periods played as silence go to skipped_ instead.
    out.rendered_.fetch_add(period.frames, std::memory_order_relaxed);
    out.lock_.unlock();
}

}  // namespace q3
