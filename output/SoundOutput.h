#pragma once
// The streaming sound output: a looping ring of 65536 bytes of 16-bit stereo at 44100 Hz on a
// sound device, kept filled from a high-priority feeding thread that pulls frames from a callback.
#include <atomic>
#include <cstdint>

#include "base/RateConstants.h"
#include "output/AudioOutput.h"
#include "output/SoundDevice.h"
#include "output/Threads.h"
#include "base/StereoFrame.h"

namespace q3 {

inline constexpr uint32_t kRingBytes = 65536;
inline constexpr uint32_t kRingFrames = kRingBytes / 4;
inline constexpr uint32_t kRefillAlign = 32;       // bytes: 8 frames
inline constexpr uint32_t kFeedIntervalMs = 21;
inline constexpr uint32_t kStopWaitMs = 1000;
inline constexpr PcmFormat kOutputFormat = {1, 2, kBaseRate, 4 * kBaseRate, 4, 16, 0};

// Frames the output pulls in its n-th pass (n from 0): what kFeedIntervalMs of playback yields, in
// whole kRefillAlign groups, the fractions carried to later passes. Offline renders pull the same.
inline uint32_t outputPullFrames(uint64_t pass, int32_t rate) {
    constexpr uint64_t align = kRefillAlign / 4;
    const uint64_t due = (pass + 1) * uint64_t(rate) * kFeedIntervalMs / 1000 / align * align;
    const uint64_t before = pass * uint64_t(rate) * kFeedIntervalMs / 1000 / align * align;
    return static_cast<uint32_t>(due - before);
}

struct SoundOutput final : AudioOutput {
    // Opens `device`, starts the ring playing and the feeding thread. On failure everything created
    // is released again and the result is false. Call on a stopped output only.
    bool start(SoundDevice* device, RenderCallback callback, void* parameter, void* window);
    // The device and window that start(callback, parameter) opens.
    void attach(SoundDevice* soundDevice, void* deviceWindow) { device = soundDevice, window = deviceWindow; }
    bool start(RenderCallback callback, void* parameter) override { return start(device, callback, parameter, window); }
    // Ends the feeding thread and releases the device. Safe after a failed start and when stopped.
    void stop() override;
    // Byte position, within the rendered 16-bit stream, of the sound being played now.
    int32_t position();
    void setVolume(float volume);
    // Makes the feeding thread refill at once.
    void wake();
    // Keep the feeding thread (and so the callback) out between lock and unlock. The lock may be
    // taken again by the thread that holds it.
    void lock() override;
    void unlock() override;

    SoundDevice* device = nullptr;
    void* window = nullptr;
    bool deviceCreated = false;
    bool ringCreated = false;
    RenderCallback callback = nullptr;
    void* callbackParameter = nullptr;
    std::atomic<float> scale{0.0f};
    std::atomic<bool> stopRequested{false};
    Thread thread;
    RingRegions regions{};
    uint32_t playCursor = 0;
    uint32_t writePosition = 0;   // bytes, a multiple of 32: the ring holds new audio up to here
    AutoResetEvent wakeEvent;
    RecursiveLock outputLock;
    uint32_t queryCursor = 0;
    int32_t bytesWritten = 0;     // new audio written since start, from -65536
    int32_t lastPosition = 0;
    PcmFormat format{};
    StereoFrame floatBuffer[kRingFrames];

private:
    void feedThread();
    // One pass of the feeding thread: refill the ring up to the play cursor.
    void refill();
    void convert(void* region, uint32_t bytes, const float* samples);
};

}  // namespace q3
