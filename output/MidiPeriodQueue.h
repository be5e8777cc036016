#pragma once
// The MIDI messages of one period as a pulling backend hands them on, in a fixed list: messages the
// synthesizer ignores take no place, and when the list is full a release (note-off, pedal up, all
// notes off and its kin) is never lost, so that no note sticks however much arrives in a period.
#include <cstdint>

#include "output/PullBackend.h"

namespace q3 {

class MidiPeriodQueue {
public:
    // Starts a period.
    void clear() {
        count_ = played_ = 0;
        overflowed_ = 0;
    }
    // A message `frame` frames into the period (frames in order); `bytes` must live as long as the
    // period's call. With the list full a note, controller, program or bend is dropped; a release
    // takes the place of the latest of those, or, with releases alone in the list, ends the period
    // with an all-notes-off on its channel.
    void add(uint32_t frame, const uint8_t* bytes, uint32_t size);
    // Ends the period: the all-notes-offs owed go last.
    void finish();

    uint32_t count() const { return count_; }
    const MidiInput* messages() const { return messages_; }

private:
    MidiInput messages_[kMaxMidiPerPeriod + 16];
    uint32_t count_ = 0;
    uint32_t played_ = 0;  // of them, those a release may take the place of
    uint32_t lastFrame_ = 0;
    uint16_t overflowed_ = 0;  // channels owed an all-notes-off
};

}  // namespace q3
