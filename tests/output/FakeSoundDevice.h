#pragma once
// A sound device for tests: the ring is plain memory, the play cursor moves only when the test
// moves it, every call is logged, and any call can be made to fail or report a lost ring.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "output/SoundDevice.h"

namespace q3::test {

class FakeSoundDevice final : public SoundDevice {
public:
    static constexpr uint32_t kBytes = 65536;

    // Set by the test (under the output's lock while the output runs).
    uint32_t cursor = 0;
    std::string failing;        // name of a call that fails
    int lostCursorReads = 0;    // this many cursor reads report a lost ring
    int lostLocks = 0;          // this many refill locks report a lost ring
    alignas(16) uint8_t ring[kBytes];
    std::atomic<uint64_t> cursorReads{0};

    FakeSoundDevice() { std::memset(ring, 0x55, sizeof ring); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    int16_t sample(uint32_t byteOffset) const {
        int16_t v;
        std::memcpy(&v, ring + byteOffset, 2);
        return v;
    }

    bool create(void*) override { return log("create"); }
    bool createRing(const PcmFormat& format, uint32_t bytes) override {
        const bool ok = log("createRing");
        format_ = format;
        bytes_ = bytes;
        return ok;
    }
    bool setFormat(const PcmFormat&) override { return log("setFormat"); }
    DeviceStatus lock(uint32_t offset, uint32_t bytes, bool entire, RingRegions& regions) override {
        regions = {};
        const std::string name = entire ? "lockEntire" : "lock " + std::to_string(offset) + " " + std::to_string(bytes);
        if (!log(entire ? "lockEntire" : "lock", name)) return DeviceStatus::Failed;
        if (!entire && lostLocks > 0) {
            --lostLocks;
            return DeviceStatus::Lost;
        }
        if (entire) offset = 0, bytes = kBytes;
        regions = splitRing(ring, kBytes, offset, bytes);
        return DeviceStatus::Ok;
    }
    bool unlock(const RingRegions& regions) override {
        return log("unlock", "unlock " + std::to_string(regions.firstBytes) + " " + std::to_string(regions.secondBytes));
    }
    bool play() override { return log("play"); }
    DeviceStatus playCursor(uint32_t& out) override {
        ++cursorReads;
        if (lostCursorReads > 0) {
            --lostCursorReads;
            return DeviceStatus::Lost;
        }
        out = cursor;
        return DeviceStatus::Ok;
    }
    bool restore() override { return log("restore"); }
    void releaseRing() override { log("releaseRing"); }
    void release() override { log("release"); }
    void favourFeedingThread() override { log("favour"); }

    PcmFormat format_{};
    uint32_t bytes_ = 0;

private:
    bool log(const std::string& call, const std::string& entry = {}) {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(entry.empty() ? call : entry);
        return failing != call;
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace q3::test
