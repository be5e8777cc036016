#include "output/RingEmulation.h"

#include <algorithm>
#include <cstring>

namespace q3 {

bool RingEmulation::create(void*) {
    broken_ = false;
    restoresInARow_ = 0;
    open_ = backend_.open();
    return open_;
}

bool RingEmulation::createRing(const PcmFormat& format, uint32_t bytes) {
    if (!open_ || format.formatTag != 1 || format.bitsPerSample != 16 || format.channels == 0 ||
        format.blockAlign != 2u * format.channels || bytes == 0 || bytes > kMaxRingBytes ||
        bytes % format.blockAlign != 0)
        return false;
    const uint32_t frames = bytes / format.blockAlign;
    const uint64_t buffer = backend_.configure(format, frames);
    if (buffer == 0) return false;
    bufferFrames_ = buffer;
    frameBytes_ = format.blockAlign;
    ringFrames_ = frames;
    ringBytes_ = bytes;
    committed_ = pushed_ = 0;
    std::memset(ring_, 0, sizeof ring_);
    return true;
}

bool RingEmulation::setFormat(const PcmFormat&) { return true; }

DeviceStatus RingEmulation::lock(uint32_t offset, uint32_t bytes, bool entire, RingRegions& regions) {
    regions = {};
    if (!open_ || ringBytes_ == 0) return DeviceStatus::Failed;
    if (entire) offset = 0, bytes = ringBytes_;
    if (offset >= ringBytes_ || bytes > ringBytes_) return DeviceStatus::Failed;
    regions = splitRing(ring_, ringBytes_, offset, bytes);
    return DeviceStatus::Ok;
}

bool RingEmulation::unlock(const RingRegions& regions) {
    if (!open_ || ringBytes_ == 0) return false;
    // The output writes the ring strictly in play order, so what it hands back continues the
    // committed frames.
    committed_ += (regions.firstBytes + regions.secondBytes) / frameBytes_;
    pump();
    return true;
}

bool RingEmulation::play() {
    if (!open_ || ringBytes_ == 0) return false;
    pump();
    return backend_.start();
}

DeviceStatus RingEmulation::playCursor(uint32_t& cursor) {
    if (!open_ || ringBytes_ == 0 || broken_) return DeviceStatus::Failed;
    uint64_t room = 0;
    const DeviceStatus status = backend_.room(room);
    if (status != DeviceStatus::Ok) return status;
    restoresInARow_ = 0;
    // Frames played: all handed over except those still queued in the stream's buffer.
    const uint64_t queued = bufferFrames_ - std::min(room, bufferFrames_);
    const uint64_t played = pushed_ > queued ? pushed_ - queued : 0;
    pump();
    cursor = uint32_t(played % ringFrames_) * frameBytes_;
    return DeviceStatus::Ok;
}

bool RingEmulation::restore() {
    if (!open_ || ringBytes_ == 0) return false;
    // The output retries a lost ring at once; a stream that is lost again after every recovery
    // would hold it there for good.
    if (++restoresInARow_ > kRestoresInARow || !backend_.recover()) {
        broken_ = true;
        return false;
    }
    // The stream's queue is gone (an underrun drained it). Resume with a whole ring of silence
    // that begins where the output's writing stands, so the cursor is back at its write position.
    pushed_ = committed_;
    std::memset(ring_, 0, ringBytes_);
    committed_ += ringFrames_;
    pump();
    if (!backend_.start()) {
        broken_ = true;
        return false;
    }
    return true;
}

void RingEmulation::releaseRing() {
    if (open_) backend_.drop();
    ringBytes_ = ringFrames_ = 0;
}

void RingEmulation::release() {
    if (open_) backend_.close();
    open_ = false;
}

void RingEmulation::pump() {
    while (pushed_ < committed_) {
        const uint32_t at = uint32_t(pushed_ % ringFrames_);
        const uint32_t wanted = uint32_t(std::min<uint64_t>(committed_ - pushed_, ringFrames_ - at));
        const uint32_t taken = backend_.write(ring_ + at * frameBytes_, wanted);
        // Full for now, or an error that the next cursor read reports.
        if (taken == 0) return;
        pushed_ += taken;
        if (taken < wanted) return;
    }
}

void RingEmulation::favourFeedingThread() { backend_.favourFeedingThread(); }

}  // namespace q3
