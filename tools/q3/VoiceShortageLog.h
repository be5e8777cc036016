#pragma once
// Notes that found no voice of their own while a song played: per channel, the notes stolen while
// sounding, the release tails cut and the note-ons dropped, and when each happened.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "synth/Synth.h"

namespace q3 {

class VoiceShortageLog {
public:
    enum Kind { kStolenHeld, kStolenReleasing, kDropped };
    struct Event {
        int channel;      // 0..15: the channel whose note was cut or dropped
        Kind kind;
        uint32_t count;   // how many within the pass that ended at `frame`
        uint64_t frame;   // frames from the render's start to the end of that pass
    };

    // Takes the synthesizer's counts as they stand (before the first pass).
    void start(const Synth& synth);
    // Logs what the counts gained since the last call, at the pass that ended `frame` frames in.
    void update(const Synth& synth, uint64_t frame);

    const std::vector<Event>& events() const { return log; }
    // Totals of one kind per channel.
    std::array<uint64_t, kChannelCount> totals(Kind kind) const;
    bool empty() const { return log.empty(); }

    // One line per channel that lost notes ("channel 4: 3 stolen while sounding, 1 release tail
    // cut, 0 dropped; at 0:12.345, 0:13.100, ..."), times from `startSeconds` at `rate`.
    std::vector<std::string> describe(int32_t rate, double startSeconds = 0.0) const;

private:
    VoiceShortage seen{};
    std::vector<Event> log;
};

// Plays `frames` frames of a song image at `rate` (fixed seed 0, silently) and logs the notes that
// found no voice of their own.
VoiceShortageLog checkVoices(const std::vector<uint8_t>& image, int32_t rate, uint64_t frames);

}  // namespace q3
