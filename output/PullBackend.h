#pragma once
// A sound backend that pulls: it calls back from its own real-time thread for every period, with
// a left and a right float buffer to fill and the MIDI input that arrived for that period. JACK is
// one; PullOutput drives one from a render callback.
#include <cstdint>

namespace q3 {

// A MIDI message of the period: `frame` is its offset in the period; `bytes` live as long as the
// period's call.
struct MidiInput {
    uint32_t frame;
    uint32_t size;
    const uint8_t* bytes;
};

// Messages of one period a backend keeps (MidiPeriodQueue says which go when more arrive).
inline constexpr uint32_t kMaxMidiPerPeriod = 512;

struct PullPeriod {
    uint32_t frames;
    float* left;
    float* right;
    uint32_t midiCount;
    const MidiInput* midi;  // in frame order
};

// Fills the period's buffers. Runs on the backend's real-time thread: it must not allocate, wait
// or do I/O.
using PullCallback = void (*)(void* parameter, const PullPeriod& period);

class PullBackend {
public:
    virtual ~PullBackend() = default;

    // Connects to the sound server; afterwards the rate and largest period are known. On failure
    // error() says why in one line.
    virtual bool open() = 0;
    virtual uint32_t sampleRate() const = 0;
    virtual uint32_t maxPeriodFrames() const = 0;
    // Starts the calls. False (nothing started) when the server refuses.
    virtual bool start(PullCallback callback, void* parameter) = 0;
    // Ends the calls: none runs after this returns. Safe when not started.
    virtual void stop() = 0;
    // Disconnects. Safe when not open.
    virtual void close() = 0;
    virtual const char* error() const = 0;
};

}  // namespace q3
