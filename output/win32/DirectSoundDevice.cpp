/*
 * Drives DirectSound for a looping ring of PCM audio. create opens the default device at priority
 * level, createRing makes the primary buffer and a looping secondary play buffer in the ring's
 * format, and setFormat gives the primary buffer the mixing format. A feeder then locks a span of
 * the ring, writes it, unlocks it and reads the play cursor. lock and playCursor report a lost
 * buffer apart from other failures, so the caller can restore it and write again. createRing needs
 * create first; the buffer calls need createRing.
 */
#include "output/win32/DirectSoundDevice.h"

namespace q3 {

namespace {

// GETCURRENTPOSITION2 makes the reported play cursor the accurate one, and GLOBALFOCUS keeps the
// ring audible while another window has focus.
constexpr DWORD kPlayBufferFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS;

// No field is checked here, so a format the device rejects fails later, in CreateSoundBuffer or
// SetFormat.
WAVEFORMATEX toWaveFormat(const PcmFormat& format) {
    WAVEFORMATEX wave{};
    wave.wFormatTag = format.formatTag;
    wave.nChannels = format.channels;
    wave.nSamplesPerSec = format.samplesPerSecond;
    wave.nAvgBytesPerSec = format.averageBytesPerSecond;
    wave.nBlockAlign = format.blockAlign;
    wave.wBitsPerSample = format.bitsPerSample;
    wave.cbSize = format.extraSize;
    return wave;
}

// Buffers are described in the short form, without the 3D algorithm field (20 bytes in a 32-bit
// program), which every DirectSound version takes.
IDirectSoundBuffer* createBuffer(IDirectSound* device, const DSBUFFERDESC1& description) {
    IDirectSoundBuffer* buffer = nullptr;
    const HRESULT result =
        device->CreateSoundBuffer(reinterpret_cast<LPCDSBUFFERDESC>(&description), &buffer, nullptr);
    // On failure the caller gets null and nothing to release.
    if (FAILED(result)) return nullptr;
    return buffer;
}

}  // namespace

bool DirectSoundDevice::create(void* window) {
    if (FAILED(DirectSoundCreate(nullptr, &device_, nullptr))) {
        // A null device makes createRing refuse and release do nothing.
        device_ = nullptr;
        return false;
    }
    // A console program whose console has no window of its own (or is not in front) has no
    // foreground window to offer.
    HWND owner = window ? static_cast<HWND>(window) : GetDesktopWindow();
    // Priority level is what lets setFormat change the primary buffer's format.
    if (FAILED(device_->SetCooperativeLevel(owner, DSSCL_PRIORITY))) {
        // A failed create leaves no device open.
        release();
        return false;
    }
    return true;
}

bool DirectSoundDevice::createRing(const PcmFormat& format, uint32_t bytes) {
    if (!device_) return false;
    // A primary buffer takes no size and no format in its description.
    const DSBUFFERDESC1 primary = {sizeof(DSBUFFERDESC1), DSBCAPS_PRIMARYBUFFER, 0, 0, nullptr};
    primaryBuffer_ = createBuffer(device_, primary);
    if (!primaryBuffer_) return false;
    // Kept in a member, which the ring's description points to.
    ringFormat_ = toWaveFormat(format);
    const DSBUFFERDESC1 ring = {sizeof(DSBUFFERDESC1), kPlayBufferFlags, bytes, 0, &ringFormat_};
    playBuffer_ = createBuffer(device_, ring);
    if (!playBuffer_) {
        // Frees the primary buffer already made, so a failed call leaves neither buffer.
        releaseRing();
        return false;
    }
    return true;
}

bool DirectSoundDevice::setFormat(const PcmFormat& format) {
    if (!primaryBuffer_) return false;
    primaryFormat_ = toWaveFormat(format);
    return SUCCEEDED(primaryBuffer_->SetFormat(&primaryFormat_));
}

DeviceStatus DirectSoundDevice::lock(uint32_t offset, uint32_t bytes, bool entire, RingRegions& regions) {
    // Cleared first, so every failure hands back empty regions.
    regions = {};
    if (!playBuffer_) return DeviceStatus::Failed;
    void* first = nullptr;
    void* second = nullptr;
    DWORD firstBytes = 0, secondBytes = 0;
    // A span past the ring's end comes back in two parts: in a 1000-byte ring, offset 900 and 200
    // bytes give 100 bytes at 900 and 100 at the start. With the entire flag, bytes is ignored.
    const HRESULT result = playBuffer_->Lock(offset, bytes, &first, &firstBytes, &second, &secondBytes,
                                             entire ? DSBLOCK_ENTIREBUFFER : 0);
    // Lost is reported apart, so the caller can call restore and rewrite the ring.
    if (result == DSERR_BUFFERLOST) return DeviceStatus::Lost;
    if (FAILED(result)) return DeviceStatus::Failed;
    regions = {first, uint32_t(firstBytes), second, uint32_t(secondBytes)};
    return DeviceStatus::Ok;
}

bool DirectSoundDevice::unlock(const RingRegions& regions) {
    if (!playBuffer_) return false;
    // Must be handed exactly the pointers and sizes lock returned.
    return SUCCEEDED(playBuffer_->Unlock(regions.first, regions.firstBytes, regions.second, regions.secondBytes));
}

bool DirectSoundDevice::play() {
    if (!playBuffer_) return false;
    return SUCCEEDED(playBuffer_->Play(0, 0, DSBPLAY_LOOPING));
}

DeviceStatus DirectSoundDevice::playCursor(uint32_t& cursor) {
    if (!playBuffer_) return DeviceStatus::Failed;
    DWORD position = 0;
    // Only the play cursor is asked for; the write cursor is not read.
    const HRESULT result = playBuffer_->GetCurrentPosition(&position, nullptr);
    if (result == DSERR_BUFFERLOST) return DeviceStatus::Lost;
    if (FAILED(result)) return DeviceStatus::Failed;
    cursor = uint32_t(position);
    return DeviceStatus::Ok;
}

bool DirectSoundDevice::restore() {
    if (!playBuffer_) return false;
    return SUCCEEDED(playBuffer_->Restore());
}

void DirectSoundDevice::releaseRing() {
    if (playBuffer_) playBuffer_->Release();
    playBuffer_ = nullptr;
    if (primaryBuffer_) primaryBuffer_->Release();
    primaryBuffer_ = nullptr;
}

void DirectSoundDevice::release() {
    if (device_) device_->Release();
    device_ = nullptr;
}

void DirectSoundDevice::favourFeedingThread() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST); }

}  // namespace q3
