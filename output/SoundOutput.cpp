#include "output/SoundOutput.h"

#include <bit>
#include <cstring>

#include "output/Pcm16.h"

namespace q3 {

static_assert(std::endian::native == std::endian::little, "the ring holds little-endian samples");

bool SoundOutput::start(SoundDevice* soundDevice, RenderCallback renderCallback, void* parameter, void* window) {
    device = soundDevice;
    deviceCreated = false;
    ringCreated = false;
    callback = renderCallback;
    callbackParameter = parameter;
    scale.store(0.0f, std::memory_order_relaxed);
    stopRequested.store(false, std::memory_order_relaxed);
    regions = {};
    playCursor = 0;
    writePosition = 0;
    queryCursor = 0;
    bytesWritten = 0;
    lastPosition = 0;
    format = {};
    std::memset(floatBuffer, 0, sizeof floatBuffer);

    auto fail = [this] {
        stop();
        return false;
    };
    if (!device->create(window)) return fail();
    deviceCreated = true;
    if (!device->createRing(kOutputFormat, kRingBytes)) return fail();
    ringCreated = true;
    format = kOutputFormat;
    device->setFormat(format);  // the ring's own format is fixed already; this may fail harmlessly

    // The ring starts out silent: it plays zeros until the cursor first comes round to 0.
    RingRegions whole{};
    if (device->lock(0, kRingBytes, true, whole) != DeviceStatus::Ok) return fail();
    if (whole.first) std::memset(whole.first, 0, whole.firstBytes);
    if (whole.second) std::memset(whole.second, 0, whole.secondBytes);
    if (!device->unlock(whole)) return fail();

    bytesWritten = lastPosition = -int32_t(kRingBytes);
    wakeEvent.clear();
    if (!device->play()) return fail();
    scale.store(32768.0f, std::memory_order_relaxed);
    if (!thread.start([](void* self) { static_cast<SoundOutput*>(self)->feedThread(); }, this)) return fail();
    return true;
}

void SoundOutput::stop() {
    stopRequested.store(true, std::memory_order_relaxed);
    // The thread notices the request after its current wait and pass. It is waited for however
    // long that takes: it must not outlive the lock, the ring or the callback's data.
    if (thread.running()) thread.join();
    if (ringCreated) device->releaseRing();
    ringCreated = false;
    if (deviceCreated) device->release();
    deviceCreated = false;
}

void SoundOutput::feedThread() {
    device->favourFeedingThread();
    while (!stopRequested.load(std::memory_order_relaxed)) {
        wakeEvent.wait(kFeedIntervalMs);
        refill();
    }
}

void SoundOutput::refill() {
    ScopedLock guard(outputLock);
    regions = {};
    uint32_t bytes;
    DeviceStatus locked;
    for (;;) {
        while (device->playCursor(playCursor) == DeviceStatus::Lost) device->restore();
        const uint32_t target = playCursor & ~(kRefillAlign - 1);
        int32_t distance = int32_t(target - writePosition);
        if (distance == 0) return;
        // Behind the write position: the cursor has wrapped past the end of the ring. A lapse of
        // more than a whole ring is not noticed; only the remainder is refilled.
        if (distance < 0) distance += int32_t(kRingBytes);
        bytes = uint32_t(distance);
        bytesWritten = int32_t(uint32_t(bytesWritten) + bytes);
        locked = device->lock(writePosition, bytes, false, regions);
        writePosition = target;
        if (locked != DeviceStatus::Lost) break;
        // The span just counted is skipped, not refilled.
        device->restore();
    }
    if (locked != DeviceStatus::Ok) regions = {};
    // The song advances by what the device played, whether or not the ring could be written.
    callback(callbackParameter, floatBuffer, bytes / 4);
    const float* samples = &floatBuffer[0].left;
    if (regions.first) convert(regions.first, regions.firstBytes, samples);
    if (regions.second) convert(regions.second, regions.secondBytes, samples + regions.firstBytes / 2);
    device->unlock(regions);
}

void SoundOutput::convert(void* region, uint32_t bytes, const float* samples) {
    floatToPcm16(samples, static_cast<int16_t*>(region), bytes / 2, scale.load(std::memory_order_relaxed));
}

int32_t SoundOutput::position() {
    uint32_t written;
    int32_t total;
    {
        ScopedLock guard(outputLock);
        // A lost ring is not restored here: the cursor then keeps its last value.
        if (ringCreated) device->playCursor(queryCursor);
        // Read as one pair, so that a refill cannot fall between the two reads.
        written = writePosition;
        total = bytesWritten;
    }
    int32_t distance = int32_t(queryCursor - written);
    if (distance < 0) distance += int32_t(kRingBytes);
    // A feeding thread a quarter ring or more behind: the position stands still.
    const int32_t result =
        distance >= int32_t(kRingBytes / 4) ? lastPosition : int32_t(uint32_t(total) + uint32_t(distance));
    lastPosition = result;
    return result;
}

void SoundOutput::setVolume(float volume) { scale.store(volume * 32768.0f, std::memory_order_relaxed); }

void SoundOutput::wake() { wakeEvent.signal(); }

void SoundOutput::lock() { outputLock.lock(); }

void SoundOutput::unlock() { outputLock.unlock(); }

}  // namespace q3
