#pragma once
// One instance of the q3play library: a song player, the sound output over the platform's device
// and the sync history its rendering feeds, all in the caller's storage (nothing on the heap).
#include <cstddef>
#include <cstdint>

#include "base/StereoFrame.h"
#include "libq3play/SyncHistory.h"
#include "output/SoundOutput.h"
#include "player/SongPlayer.h"
#ifdef _WIN32
#include "output/win32/DirectSoundDevice.h"
#else
#include "output/AlsaBackend.h"
#include "output/RingEmulation.h"
#endif

namespace q3 {

// Whether the image's header, event lists and blocks lie within its `bytes` bytes.
bool imageFits(const uint8_t* image, size_t bytes);

struct LibraryPlayer {
    // Reads the image and sets the player up at `rate`, stopped at the song's start.
    bool open(const uint8_t* image, int32_t rate);
    void close();
    // Pull mode: the song from `startMs` on.
    void play(int32_t startMs);
    // Renders `frames` frames of the song (or silence when stopped) and records what they hold.
    void pull(StereoFrame* out, uint32_t frames);
    void setLatency(uint32_t frames);
    // Device playback from `startMs` on.
    bool start(int32_t startMs, void* window);
    void stop();

    // The song frame heard now (never before the start that play or start set).
    int64_t heardFrame();
    double tickAt(int64_t frame);
    ChannelReading channelAt(int channel, int64_t frame);
    void lock() { output.lock(); }
    void unlock() { output.unlock(); }

    SongPlayer player;
    SoundOutput output;
#ifdef _WIN32
    DirectSoundDevice device;
#else
    AlsaBackend backend;
    RingEmulation device{backend};
#endif
    SyncHistory history;
    int64_t lengthFrames = 0;   // last event plus the tail
    int64_t renderedFrame = 0;  // song frame the next pull begins at
    int64_t startFrame = 0;     // song frame play or start began at
    int64_t stoppedFrame = -1;  // the heard frame frozen by stop, -1 while playing
    uint32_t latencyFrames = 0;
    bool devicePlaying = false;

private:
    void beginAt(int32_t startMs);
    // Records the note-ons of one event stream, sounding from `frame` on.
    void recordNotes(const uint8_t* stream, int64_t frame);
    static void renderCallback(void* self, StereoFrame* buffer, uint32_t frames);
};

}  // namespace q3
