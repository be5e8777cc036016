#pragma once
// The sound device on DirectSound: the looping ring is a secondary buffer of the default device,
// whose play cursor DirectSound reports; the primary buffer carries the device's mixing format.
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include "output/SoundDevice.h"

namespace q3 {

class DirectSoundDevice final : public SoundDevice {
public:
    // `window` is the window the device's cooperative level is tied to; without one the desktop
    // window stands in.
    bool create(void* window) override;
    bool createRing(const PcmFormat& format, uint32_t bytes) override;
    bool setFormat(const PcmFormat& format) override;
    DeviceStatus lock(uint32_t offset, uint32_t bytes, bool entire, RingRegions& regions) override;
    bool unlock(const RingRegions& regions) override;
    bool play() override;
    DeviceStatus playCursor(uint32_t& cursor) override;
    bool restore() override;
    // Releases the play buffer (its playback ends with it), then the primary buffer.
    void releaseRing() override;
    void release() override;
    // THREAD_PRIORITY_HIGHEST for the calling thread.
    void favourFeedingThread() override;

private:
    IDirectSound* device_ = nullptr;
    IDirectSoundBuffer* primaryBuffer_ = nullptr;
    IDirectSoundBuffer* playBuffer_ = nullptr;
    WAVEFORMATEX ringFormat_{};     // the play buffer's format, as its description points to it
    WAVEFORMATEX primaryFormat_{};  // the format handed to the primary buffer
};

}  // namespace q3
